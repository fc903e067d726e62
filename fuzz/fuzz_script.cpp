// The script interpreter: the input is a page script, run for a GET with a query as
// ResolvePage runs a page in a folder with a folder script (RunScriptFile for each, its
// lines through RunScriptLines), with the error pages of a scratch app folder. The
// scripts are read from nameless files and the connection starts at the page: finding
// and opening pages is fuzz_resolve's, the head and the answer fuzz_connection's.
// Plug-ins are absent, pauses are cut to nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/client.h"
#include "core/stream.h"
#include "harness.h"
#include "script/interpreter.h"

namespace {

using velk::fuzz::ScratchApp;

constexpr std::string_view kTarget = "\\s\\page.velk?a=1&b=%23IP&c=#VAR:x#&d";

const ScratchApp& App() {
    return velk::fuzz::PlantedApp({
        {"system/404.velk", "missing #VAR:folder#\n#END 403\n"},
        {"system/403.velk", "refused #P1\n"},
    });
}

// One nameless file for the whole run, given new content for each input.
const velk::UniqueFd& Rewritten(velk::UniqueFd& file, std::string_view text) {
    if (!file.Valid()) file.Reset(::memfd_create("velk-fuzz-script", MFD_CLOEXEC));
    if (!file.Valid() || ::ftruncate(file.Get(), 0) != 0) std::abort();
    if (::pwrite(file.Get(), text.data(), text.size(), 0) != ssize_t(text.size())) std::abort();
    if (::lseek(file.Get(), 0, SEEK_SET) != 0) std::abort();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ScratchApp& app = App();
    const std::string_view script(reinterpret_cast<const char*>(data), size);
    // The server lives for the run; the record is new for each input, and what the input
    // leaves in the server (its variables) goes before the input ends.
    static velk::Server server(app.AppDir(), velk::fuzz::FuzzSettings());
    static velk::UniqueFd folderFile;
    static velk::UniqueFd pageFile;
    velk::StringStream stream;
    {
        if (server.ReserveSlot() != 1) std::abort();
        velk::AClientThread client(server, stream, 1);
        client.PeerIP = "0.0.0.0";
        client.LocalIP = "0.0.0.0";
        client.MethodWord = "GET ";
        client.RequestPath = kTarget;
        client.DocumentRoot = app.AppDir() + "HTML";
        const std::string folder = client.DocumentRoot + "\\s";
        try {
            try {
                velk::RunScriptFile(client, Rewritten(folderFile, "#SET folder=#FILE\n"), folder + "\\_get.velk",
                                    false);
                velk::RunScriptFile(client, Rewritten(pageFile, script), folder + "\\page.velk", true);
                client.FinishConnection();
            } catch (const velk::ConnectionFinished&) {
                throw;
            } catch (const std::exception&) {
                // As Execute ends a connection that a step could not finish.
                client.AbortConnection(0);
            }
        } catch (const velk::ConnectionFinished&) {
        }
        if (server.Slots()[0].Busy) std::abort();
    }
    server.variables().RemoveVariablesOf("0.0.0.0");
    return 0;
}
