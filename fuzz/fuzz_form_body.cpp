// DecodeFormBody with its multipart state machine and the upload files. The first byte
// chooses the content type and how far Content-Length falls short of the body or goes
// past it; the rest is the body. A page prints the decoded fields, so the query text goes back out.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"
#include "support/cases/form.h"

namespace {

using velk::fuzz::ScratchApp;

const ScratchApp& App() {
    return velk::fuzz::PlantedApp({
        {"HTML/show.velk", "#P1|#P2|#P3|#P4|#P5|#P6\n"},
        {"system/404.velk", "missing"},
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ScratchApp& app = App();
    const uint8_t choice = data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string type = velk::cases::kFormBodyTypes[choice & 7];
    const long delta = long(choice >> 3) - 16;  // -16 to 15
    const long claimed = long(body.size()) + delta;
    const std::size_t length = claimed > 0 ? std::size_t(claimed) : 0;

    std::string request = "POST /show.velk HTTP/1.1\r\nHost: x\r\n";
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    request += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    request += body;
    {
        velk::Server server(app.AppDir(), velk::fuzz::FuzzSettings());
        velk::fuzz::Outcome outcome = velk::fuzz::RunConnection(server, request);
        // Every stored upload lies in Input and is named by the server alone.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(app.path() / "Input", ignored)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("POST-1-", 0) != 0) {
                std::fprintf(stderr, "fuzz_form_body: an upload file named %s\n", name.c_str());
                std::abort();
            }
        }
        (void)outcome;
    }
    app.Empty("Input");
    return 0;
}
