#pragma once

// POST requests as the form tests build them, and the form body cases of the tests: the
// tests send them to a server, and velk-seeds writes them as seeds of the request and the
// form body fuzz targets. Free of any test framework.

#include <optional>
#include <string>
#include <vector>

namespace velk::cases {

inline const std::string kBoundary = "----VelkFormBoundary7MA4YWxk";

// A POST head for target; no Content-Type line when type is empty.
inline std::string PostHead(const std::string& target, std::optional<std::string> type, std::size_t contentLength) {
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (type) head += "Content-Type: " + *type + "\r\n";
    return head + "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

inline std::string Post(const std::string& target, std::optional<std::string> type, const std::string& body) {
    return PostHead(target, std::move(type), body.size()) + body;
}

inline std::string MultipartType(const std::string& boundary = kBoundary) {
    return "multipart/form-data; boundary=" + boundary;
}

// A multipart body as a browser writes it.
class Multipart {
public:
    explicit Multipart(std::string boundary = kBoundary) : boundary_(std::move(boundary)) {}
    Multipart& Field(const std::string& name, const std::string& value) {
        body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
                 "\r\n";
        return *this;
    }
    Multipart& File(const std::string& name, const std::string& fileName, const std::string& content,
                    const std::string& type = "application/octet-stream") {
        body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
                 fileName + "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
        return *this;
    }
    // Any text, for parts a browser would not write.
    Multipart& Raw(const std::string& text) {
        body_ += text;
        return *this;
    }
    std::string Body() const { return body_ + "--" + boundary_ + "--\r\n"; }
    std::string Open() const { return body_; }  // without the closing boundary

private:
    std::string boundary_;
    std::string body_;
};

struct DecodeCase {
    const char* name;
    std::string target;
    std::optional<std::string> type;  // the Content-Type value; none: no such line
    std::string body;
    std::string parameter;  // the path with the query, upload names masked
};

inline const std::string kUrl = "application/x-www-form-urlencoded";

// With the boundary given, the multipart cases keep their shape under another boundary.
inline std::vector<DecodeCase> DecodeCases(const std::string& b = kBoundary) {
    const std::string mp = MultipartType(b);
    return {
        {"url-encoded body taken as it is", "/f.html", kUrl, "a=1&b=x+y", "/f.html?a=1&b=x+y"},
        {"url-encoded pairs follow a query", "/f.html?z=0", kUrl, "a=1&b=x+y", "/f.html?z=0&a=1&b=x+y"},
        {"no content type means url-encoded", "/f.html", std::nullopt, "a=1&b=x+y", "/f.html?a=1&b=x+y"},
        {"url-encoded type in any case", "/f.html", "Application/X-WWW-Form-URLencoded", "q=%41", "/f.html?q=%41"},
        {"url-encoded with a charset is not decoded", "/f.html", kUrl + "; charset=UTF-8", "a=1", "/f.html"},
        // A form with no named field: the body is empty and the path is served at once.
        {"empty url-encoded body", "/f.html", kUrl, "", "/f.html"},
        {"empty body without a content type", "/f.html?z=0", std::nullopt, "", "/f.html?z=0"},
        {"empty plain text body", "/f.html", "text/plain", "", "/f.html"},
        {"empty multipart body", "/f.html", mp, "", "/f.html"},
        {"plain text lines", "/f.html", "text/plain", "a=hello world\r\nb=x=y\r\n", "/f.html?a=hello+world&b=x%3Dy"},
        {"plain text type in capitals", "/f.html", "TEXT/PLAIN", "a=hello world\r\nb=x=y\r\n",
         "/f.html?a=hello+world&b=x%3Dy"},
        {"plain text with a charset is not decoded", "/f.html", "text/plain; charset=UTF-8", "a=1\r\n", "/f.html"},
        {"plain text with a boundary is not decoded", "/f.html", "text/plain boundary=x", "a=1\r\n", "/f.html"},
        {"plain line without an equals sign has no name", "/f.html", "text/plain", "hello\r\n", "/f.html?=hello"},
        {"plain values are encoded byte by byte", "/f.html", "text/plain", "v=a&b.c~_-\xE4\t\r\n",
         "/f.html?v=a%26b%2Ec%7E%5F%2D%E4%09"},
        {"a bare LF does not end a plain line", "/f.html", "text/plain", "a=1\nb=2\r\n", "/f.html?a=1%0Ab%3D2"},
        {"an unknown type reads nothing", "/f.html", "application/json", "{}", "/f.html"},
        {"multipart type in capitals is not recognised", "/f.html", "Multipart/Form-Data; boundary=" + b,
         Multipart(b).Field("a", "1").Body(), "/f.html"},
        {"multipart without a boundary is not decoded", "/f.html", "multipart/form-data",
         Multipart(b).Field("a", "1").Body(), "/f.html"},
        {"text field and file with a folder in its name", "/f.html", mp,
         Multipart(b).Field("a", "x y").File("f", "C:\\tmp\\r 1.txt", "data").Body(),
         "/f.html?a=x+y&f=\\POST-*&OrgName=C%3A%5Ctmp%5Cr+1%2Etxt"},
        {"a field gives its first line only", "/f.html", mp, Multipart(b).Field("a", "first\r\nsecond").Body(),
         "/f.html?a=first"},
        {"an empty field value", "/f.html", mp, Multipart(b).Field("a", "").Field("b", "2").Body(), "/f.html?a=&b=2"},
        {"field values are encoded", "/f.html", mp, Multipart(b).Field("a", "x&y=z.\xE4").Body(),
         "/f.html?a=x%26y%3Dz%2E%E4"},
        {"field names stay as sent", "/f.html", mp, Multipart(b).Field("a b&c", "1").Body(), "/f.html?a b&c=1"},
        {"multipart pairs follow a query", "/f.html?z=0", mp, Multipart(b).Field("a", "1").Body(), "/f.html?z=0&a=1"},
        {"a quoted boundary keeps its quotes and never matches", "/f.html",
         "multipart/form-data; boundary=\"" + b + "\"", Multipart(b).Field("a", "1").Body(), "/f.html"},
        {"a body without its boundary gives nothing", "/f.html", "multipart/form-data; boundary=NotInTheBody",
         Multipart(b).Field("a", "1").Body(), "/f.html"},
        {"a part with a header line is a file even without a file name", "/f.html", mp,
         Multipart(b)
             .Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"g\"\r\nContent-Type: text/plain\r\n\r\nx\r\n")
             .Body(),
         "/f.html?g=\\POST-*"},
        {"a file name without a header line is a plain field", "/f.html", mp,
         Multipart(b)
             .Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"h\"; filename=\"x.txt\"\r\n\r\ndata\r\n")
             .Body(),
         "/f.html?h=data"},
        {"a file name without its closing quote is empty", "/f.html", mp,
         Multipart(b)
             .Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\r\n"
                  "Content-Type: text/plain\r\n\r\ndata\r\n")
             .Body(),
         "/f.html?f=\\POST-*&OrgName="},
        {"name= without a quote gives an empty name", "/f.html", mp,
         Multipart(b).Raw("--" + b + "\r\nContent-Disposition: form-data; name=abc\r\n\r\nv\r\n").Body(), "/f.html?=v"},
        {"a part that ends before its value leaves no pair", "/f.html", mp,
         Multipart(b).Raw("--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n").Field("b", "2").Body(),
         "/f.html?b=2"},
        {"preamble and epilogue are ignored", "/f.html", mp,
         "preamble name=\"p\"\r\n" + Multipart(b).Field("a", "1").Body() + "epilogue\r\n", "/f.html?a=1"},
        {"an empty file field", "/f.html", mp, Multipart(b).File("f", "", "").Body(), "/f.html?f=\\POST-*&OrgName="},
        {"two files give two pairs each", "/f.html", mp,
         Multipart(b).File("f", "a.txt", "one").File("g", "b.bin", "two").Body(),
         "/f.html?f=\\POST-*&OrgName=a%2Etxt&g=\\POST-*&OrgName=b%2Ebin"},
    };
}

// The form body fuzz target's input: the first byte chooses the content type (its low three
// bits, an index into kFormBodyTypes; an empty type sends no Content-Type line) and how far
// Content-Length falls short of the body or passes it (the other five bits, 16 for neither);
// the body follows.
inline constexpr const char* kFuzzBoundary = "----VelkFuzz";
inline constexpr const char* kFormBodyTypes[] = {
    "multipart/form-data; boundary=----VelkFuzz",
    "application/x-www-form-urlencoded",
    "text/plain",
    "multipart/form-data; boundary=\"----VelkFuzz\"",
    "TEXT/PLAIN",
    "multipart/form-data; boundary=a",
    "text/plain; charset=utf-8",
    "",  // no Content-Type line: the URL-encoded default
};

}  // namespace velk::cases
