#pragma once

// The request cases of the tests, as plain data: the tests send them to a server, and
// velk-seeds writes them as seeds of the request fuzz target.

#include <string_view>

namespace velk::cases {

// Bytes a client sends (with HTML/a.txt there) that get no answer: whether the client
// then resets the connection, and the row's status cell (nullptr: not checked) and HTTP cell.
struct UnansweredCase {
    const char* name;
    std::string_view bytes;
    bool reset;
    const char* status;
    const char* http;
};

inline constexpr UnansweredCase kUnanswered[] = {
    {"closes at once", "", false, "aborted", "aborted"},
    {"vanishes mid-head", "GET /a.txt HTTP/1.1\r\nHost:", true, "aborted", "aborted"},
    {"lone NUL byte", std::string_view("\0", 1), false, "aborted", "aborted"},
    {"HEAD is not answered", "HEAD /a.txt HTTP/1.1\r\n\r\n", false, nullptr, "???"},
    {"lower-case get", "get /a.txt HTTP/1.1\r\n\r\n", false, nullptr, "???"},
    {"empty first line", "\r\n", false, nullptr, "unknown"},
    {"no protocol word", "GET /a.txt\r\n\r\n", false, nullptr, "unknown"},
    {"two blanks after the method", "GET  /a.txt HTTP/1.1\r\n\r\n", false, nullptr, "unknown"},
};

// A GET target and the Content-Type of its answer.
struct ContentTypeCase {
    const char* target;
    const char* type;
};

inline constexpr ContentTypeCase kContentTypes[] = {
    {"/a.JPG?x=1", "image/jpeg"},   {"/a.jpeg", "image/jpeg"},
    {"/p.gif", "image/gif"},        {"/t.exe", "application/octet-stream"},
    {"/t.com", "application/octet-stream"}, {"/t.class", "application/octet-stream"},
    {"/t.bin", "application/octet-stream"}, {"/t.dll", "application/octet-stream"},
    {"/t.zip", "application/octet-stream"}, {"/d.pdf", "application/pdf"},
    {"/s.Js", "text/javascript"},   {"/a.png", "text/html"},
    {"/a.css", "text/html"},        {"/", "text/html"},
    {"/my.site/readme", "text/html"}, {"/page.velk", "text/html"},
    {"/x.html?f=a.jpg", "text/html"}, {"/q?u=a/b.gif", "text/html"}, {"/a.b/file", "text/html"}, {"/x.jpg.txt", "text/html"},
};

}  // namespace velk::cases
