/*
 * Turns an opened page file into the response body and picks a content type from the request
 * path's extension. The two functions share no state and neither calls the other; the type is
 * looked up from the path alone, whether or not a file was opened.
 */
#include "http/static_file.h"

#include <utility>

#include "http/response_body.h"
#include "util/text.h"

namespace velk {

namespace {

// By the extension in upper case; any other extension, none, ".HTM", ".HTML" and the
// script extension ".VELK" answer "text/html".
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {".JPG", "image/jpeg"},
    {".JPEG", "image/jpeg"},
    {".GIF", "image/gif"},
    {".EXE", "application/octet-stream"},
    {".COM", "application/octet-stream"},
    {".CLASS", "application/octet-stream"},
    {".BIN", "application/octet-stream"},
    {".DLL", "application/octet-stream"},
    {".ZIP", "application/octet-stream"},
    {".PDF", "application/pdf"},
    {".JS", "text/javascript"},
    // What today's browsers need to apply a stylesheet, show an image or play a file.
    {".CSS", "text/css"},
    {".TXT", "text/plain"},
    {".PNG", "image/png"},
    {".SVG", "image/svg+xml"},
    {".ICO", "image/x-icon"},
    {".WEBP", "image/webp"},
    {".AVIF", "image/avif"},
    {".BMP", "image/bmp"},
    {".JSON", "application/json"},
    {".MJS", "text/javascript"},
    {".XML", "application/xml"},
    {".CSV", "text/csv"},
    {".WASM", "application/wasm"},
    {".WOFF", "font/woff"},
    {".WOFF2", "font/woff2"},
    {".TTF", "font/ttf"},
    {".OTF", "font/otf"},
    {".MP3", "audio/mpeg"},
    {".OGG", "audio/ogg"},
    {".WAV", "audio/wav"},
    {".MP4", "video/mp4"},
    {".WEBM", "video/webm"},
    {".GZ", "application/gzip"},
    {".TAR", "application/x-tar"},
};

}  // namespace

void ServeStaticFile(ResponseBody& body, BeneathFile page, const std::string& fileName) {
    // Checked first because ReplaceWithFile clears the body: on a throw the body still holds what
    // it held.
    if (!page.file.Valid()) throw FileError("cannot open " + fileName);
    // The body takes over the descriptor, and size fixes where the file's bytes end and later
    // appended ones begin.
    body.ReplaceWithFile(std::move(page.file), page.size);
}

std::string ResponseContentTypeFor(std::string_view requestPath) {
    std::string_view p = requestPath.substr(0, requestPath.find('?'));
    std::string extension;
    if (Contains(p, ".")) {
        // Only the last component counts, so "\v1.2\readme" has no extension, while
        // "\img\Logo.png?v=1.2" gives ".PNG" and "image/png".
        std::size_t separator = p.find_last_of("\\:");
        std::string_view component = separator == std::string_view::npos ? p : p.substr(separator + 1);
        // The last dot decides: "a.tar.gz" is looked up as ".GZ".
        std::size_t dot = component.rfind('.');
        if (dot != std::string_view::npos) extension = AsciiUpperCase(component.substr(dot));
    }
    // An empty extension matches no row and falls through to the default.
    for (const auto& [ext, type] : kContentTypes)
        if (extension == ext) return std::string(type);
    return "text/html";
}

}  // namespace velk
