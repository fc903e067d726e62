#pragma once

// Status lines, and the one way a request is refused with a status.
//
// Refusing: a step returns its outcome with the status to the connection's driver, or
// throws RequestRefused(status, reason) where it cannot return one (the response body),
// which the driver takes the same way. Either way the client gets the status line, Date,
// Server, "Content-Length: 0" and "Connection: close", no body, and the lingering close;
// the row's HTTP cell and the access line show the status. When bytes of the answer have
// gone out already, no status can be said any more: the connection then ends unanswered,
// as a failure does. Time-outs, closed peers and failed sends are no refusals: nobody
// listens to an answer there (they end the connection unanswered, "aborted").

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk {

// Statuses the server itself refuses with.
namespace Status {
inline constexpr int32_t Ok = 200;
inline constexpr int32_t Forbidden = 403;
inline constexpr int32_t NotFound = 404;
inline constexpr int32_t ContentTooLarge = 413;
inline constexpr int32_t HeadTooLarge = 431;
inline constexpr int32_t InternalError = 500;
inline constexpr int32_t NotImplemented = 501;
inline constexpr int32_t InsufficientStorage = 507;
}  // namespace Status

// Thrown by a step that refuses the request and cannot return its outcome. reason, when
// not empty, goes to the system log as one line.
struct RequestRefused : std::runtime_error {
    RequestRefused(int32_t status, const std::string& reason) : std::runtime_error(reason), status(status) {}
    int32_t status;
};

// The registered reason phrase of a code; empty for a code that has none.
std::string_view ReasonPhrase(int32_t code);

// The code a status line can carry: one below 200 or above 599 is sent as 500.
int32_t SendableStatus(int32_t code);

// The head of an answer: "HTTP/1.1 <code> <phrase>", Date and Server, then fields (each
// ending in CR LF), then the blank line. code must be sendable.
std::string ResponseHeadFor(int32_t code, std::string_view fields = {});

// 204 and 304 carry no body and no Content-Length.
inline bool StatusHasBody(int32_t code) { return code != 204 && code != 304; }

}  // namespace velk
