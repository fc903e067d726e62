// The script interpreter: the input is a page script in a scratch app folder with a
// folder script and error pages, run for a GET with a query as RunScriptFile runs it
// (its lines through RunScriptLines). Plug-ins are absent, pauses are cut to nothing.
#include <string>

#include "harness.h"

namespace {

using velk::fuzz::ScratchApp;

const ScratchApp& App() {
    return velk::fuzz::PlantedApp({
        {"HTML/s/_get.velk", "#SET folder=#FILE\n"},
        {"system/404.velk", "missing #VAR:folder#\n#END 403\n"},
        {"system/403.velk", "refused #P1\n"},
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ScratchApp& app = App();
    app.Write("HTML/s/page.velk", std::string_view(reinterpret_cast<const char*>(data), size));
    velk::Server server(app.AppDir(), velk::fuzz::FuzzSettings());
    velk::fuzz::RunConnection(server, "GET /s/page.velk?a=1&b=%23IP&c=#VAR:x#&d HTTP/1.1\r\nHost: x\r\n\r\n");
    return 0;
}
