// The script interpreter: the input is a page script, run for a GET with a query as
// ResolvePage runs a page in a folder after its folder script (through StepScriptLines
// and EndOfPage, as RunScriptFile runs them), with the error pages of a scratch app
// folder. The connection starts at the page: finding, opening and reading pages is
// fuzz_resolve's, the head and the answer fuzz_connection's. Plug-ins are absent,
// pauses are cut to nothing.
#include <cstdlib>
#include <string>

#include "core/connection.h"
#include "util/stream.h"
#include "support/StringStream.h"
#include "harness.h"
#include "script/error_pages.h"
#include "script/interpreter.h"
#include "script/placeholders.h"
#include "util/text.h"

namespace {

using velk::fuzz::ScratchApp;

constexpr std::string_view kTarget = "\\s\\page.velk?a=1&b=%23IP&c=#VAR:x#&d";

const ScratchApp& App() {
    return velk::fuzz::PlantedApp({
        {"system/404.velk", "missing #VAR:folder#\n#END 403\n"},
        {"system/403.velk", "refused #P1\n"},
    });
}

// What RunScriptFile does with a file's text.
void RunScriptText(velk::PageRun& page, std::string_view text) {
    velk::StartScriptFile(page.Script, velk::SplitTextLines(text), true);
    velk::EndOfPage(page, velk::StepScriptLines(page, page.Script.ScriptLines));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ScratchApp& app = App();
    const std::string_view script(reinterpret_cast<const char*>(data), size);
    // The server lives for the run; the record is new for each input, and what the input
    // leaves in the server (its variables) goes before the input ends.
    static velk::Server server(app.AppDir(), velk::fuzz::FuzzSettings());
    static const std::string root = app.AppDir() + "HTML";
    velk::StringStream stream;
    {
        velk::Connection client(server, stream, 1);
        client.PeerIP = "0.0.0.0";
        client.LocalIP = "0.0.0.0";
        client.Page.Target = kTarget;
        client.Page.DocumentRoot = root;
        // A script that ends the page (#END, an error page, a failed line) comes back with
        // its step, for a driver to carry out; one that fails throws as a step can.
        try {
            // What the folder script "#SET folder=#FILE" leaves behind: its one variable,
            // set directly, so that each execution spends its time on the input.
            static const std::string folder =
                "folder=" + velk::SubstitutePlaceholders(client.Page, "#FILE", server.settings().MaxLineBytes).value();
            server.variables().SetVariable(folder, client.PeerIP);
            RunScriptText(client.Page, script);
        } catch (const std::exception&) {
        }
        if (server.ClientCount() != 0) std::abort();
    }
    server.variables().RemoveVariablesOf("0.0.0.0");
    return 0;
}
