#pragma once

#include <string>
#include <string_view>

namespace velk {

class AClientThread;

// The whole life of one request on a set-up connection. Never returns: it ends in
// FinishConnection or AbortConnection.
[[noreturn]] void HandleRequest(AClientThread& client);

// The content type for a request path ("\" separators, may carry a query).
std::string ResponseContentTypeFor(std::string_view requestPath);

// The head of a 200 answer: status line, Date and Server, then fields (each ending in
// CR LF), then the blank line. Without fields it is the head "#SENDSMALLHEAD" sends.
std::string OkResponseHead(std::string_view fields = {});

// The request head as the history keeps it: the values of the credential and cookie
// lines are masked.
std::string HeadForHistory(const std::string& head);

}  // namespace velk
