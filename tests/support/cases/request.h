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
    {"empty first line", "\r\n", false, nullptr, "unknown"},
    {"no protocol word", "GET /a.txt\r\n\r\n", false, nullptr, "unknown"},
    {"two blanks after the method", "GET  /a.txt HTTP/1.1\r\n\r\n", false, nullptr, "unknown"},
};

// Bytes a client sends (with HTML/a.txt there) that are refused: the status line it gets
// with an empty body, and the row's HTTP cell.
struct RefusedCase {
    const char* name;
    std::string_view bytes;
    const char* status;
    const char* http;
};

inline constexpr RefusedCase kRefused[] = {
    {"HEAD", "HEAD /a.txt HTTP/1.1\r\n\r\n", "501 Not Implemented", "???"},
    {"lower-case get", "get /a.txt HTTP/1.1\r\n\r\n", "501 Not Implemented", "???"},
    {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", "501 Not Implemented", "???"},
};

// A GET target and the Content-Type of its answer when the page is there.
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
    {"/s.Js", "text/javascript"},   {"/a.png", "image/png"},
    {"/a.css", "text/css"},         {"/a.txt", "text/plain"},
    {"/i.svg", "image/svg+xml"},    {"/favicon.ico", "image/x-icon"},
    {"/i.webp", "image/webp"},      {"/i.avif", "image/avif"},
    {"/i.BMP", "image/bmp"},        {"/d.json", "application/json"},
    {"/m.mjs", "text/javascript"},  {"/d.xml", "application/xml"},
    {"/d.csv", "text/csv"},         {"/m.wasm", "application/wasm"},
    {"/f.woff", "font/woff"},       {"/f.woff2", "font/woff2"},
    {"/f.ttf", "font/ttf"},         {"/f.otf", "font/otf"},
    {"/s.mp3", "audio/mpeg"},       {"/s.ogg", "audio/ogg"},
    {"/s.wav", "audio/wav"},        {"/v.mp4", "video/mp4"},
    {"/v.webm", "video/webm"},      {"/a.tar.gz", "application/gzip"},
    {"/a.tar", "application/x-tar"}, {"/a.htm", "text/html"},
    {"/a.html", "text/html"},       {"/a.unknown", "text/html"},
    {"/", "text/html"},             {"/my.site/readme", "text/html"},
    {"/page.velk", "text/html"},    {"/x.html?f=a.jpg", "text/html"},
    {"/q?u=a/b.gif", "text/html"},  {"/a.b/file", "text/html"},
    {"/x.jpg.htm", "text/html"},
};

}  // namespace velk::cases
