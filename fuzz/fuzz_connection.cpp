// A whole connection: raw bytes as a client sends them, through the head reader, the
// form body and the answer the head leads to. A response, when there is one, is a
// well-formed head with a status the server means, whose Content-Length counts exactly
// the bytes of the body after it.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

namespace {

using velk::fuzz::ScratchApp;

const ScratchApp& App() {
    return velk::fuzz::PlantedApp({
        {"HTML/index.html", "<p>home</p>"},
        {"HTML/page.velk", "p1=#P1 p2=#P2\n#IF x=1\nset\n#IFEND\n"},
        {"HTML/docs/_get.velk", "#SET seen=1\n"},
        {"HTML/docs/a.JPG", "jpeg"},
        {"system/404.velk", "missing #FILE"},
        {"system/403.velk", "refused"},
    });
}

[[noreturn]] void Fail(const char* what, const std::string& response) {
    std::fprintf(stderr, "fuzz_connection: %s\n--- response (%zu bytes) ---\n%.2000s\n", what, response.size(),
                 response.c_str());
    std::abort();
}

void CheckResponse(const std::string& response) {
    if (response.empty()) return;
    // The page, an error page, or a refusal: never a status the connection does not mean.
    static constexpr const char* kStatusLines[] = {
        "HTTP/1.1 200 OK\r\n", "HTTP/1.1 403 Forbidden\r\n", "HTTP/1.1 404 Not Found\r\n",
        "HTTP/1.1 413 Content Too Large\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n",
        "HTTP/1.1 500 Internal Server Error\r\n", "HTTP/1.1 501 Not Implemented\r\n",
        "HTTP/1.1 507 Insufficient Storage\r\n"};
    bool known = false;
    for (const char* line : kStatusLines) known = known || response.rfind(line, 0) == 0;
    if (!known) Fail("the response does not start with a status line it means", response);
    std::size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) Fail("the head has no end", response);
    std::size_t length = response.find("\r\nContent-Length: ");
    if (length == std::string::npos || length > end) Fail("the head has no Content-Length", response);
    unsigned long long declared = std::strtoull(response.c_str() + length + 18, nullptr, 10);
    if (declared != response.size() - end - 4) Fail("Content-Length does not count the body", response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ScratchApp& app = App();
    velk::Server server(app.AppDir(), velk::fuzz::FuzzSettings());
    velk::fuzz::Outcome outcome =
        velk::fuzz::RunConnection(server, std::string_view(reinterpret_cast<const char*>(data), size));
    CheckResponse(outcome.response);
    app.Empty("Input");
    return 0;
}
