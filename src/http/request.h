#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

class Connection;
struct ByteSource;
struct Settings;

// The request head as it is read, and what is parsed from it.
struct RequestHead {
    std::string HeadText;     // its lines, each with CR LF, without the empty line that ends it
    std::string MethodWord;   // the request line up to its first blank, with it ("GET ")
    std::string RequestPath;  // the request line's second word; empty when it has no third
    std::string RequestContentType;
    int32_t ContentLength = 0;
    std::string PendingLine;  // the line being read
    bool HeadEnded = false;   // the empty line that ends the head has been read

    void ClearHead();
};

enum class HeadStep {
    GoOn,        // the head is whole and names a target
    FirstLine,   // the request line is in (its cells may show); read on
    ByteAlone,   // one byte came on its own: the client is sending; read on
    Unanswered,  // the head is whole and names no target: the connection ends unanswered
    Abort,       // the connection ends, aborted without an answer (code 0)
    TooLarge,    // the head passed its limit: the request is refused (431)
};

// Reads the head from source into head, up to the empty line that ends it, and says what
// happened. Called again after FirstLine and ByteAlone, it goes on where it stopped.
HeadStep ReadHead(ByteSource& source, const Settings& settings, RequestHead& head);

// The whole life of one request on a set-up connection. Returns when the request has
// been served to its end (or ends without an answer as it should: no target, another
// method), and the caller then ends the connection; every failure and script end has
// ended it already through FinishConnection or AbortConnection, which do not return.
void HandleRequest(Connection& client);

// The request head as the history keeps it: the values of the credential and cookie
// lines are masked.
std::string HeadForHistory(const std::string& head);

}  // namespace velk
