#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/form_body.h"

namespace velk {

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

// One request as its connection reads it: the head, what the body decoder keeps of the
// body, and a POST's fields as its body decoded them.
struct Request {
    RequestHead Head;
    FormBody Body;
    std::string Boundary;  // the multipart boundary from the content type
    // A POST's fields: empty, or pairs each made of "&", a name, "=" and a value.
    std::string Query;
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

// The request head as the history keeps it: the values of the credential and cookie
// lines are masked.
std::string HeadForHistory(const std::string& head);

}  // namespace velk
