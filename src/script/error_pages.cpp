#include "script/error_pages.h"

#include <string>

#include "core/Server.h"
#include "core/connection.h"
#include "script/interpreter.h"
#include "util/beneath.h"

namespace velk {

namespace {

// Marks the connection as running an error page for as long as the page runs, also
// when the page finishes the connection: an abort inside it then runs no second one.
class ErrorPageGuard {
public:
    explicit ErrorPageGuard(ScriptState& script) : script_(script), previous_(script.InErrorPage) {
        script_.InErrorPage = true;
    }
    ~ErrorPageGuard() { script_.InErrorPage = previous_; }
    ErrorPageGuard(const ErrorPageGuard&) = delete;
    ErrorPageGuard& operator=(const ErrorPageGuard&) = delete;

private:
    ScriptState& script_;
    bool previous_;
};

}  // namespace

void RunErrorPage(Connection& client, int32_t code) {
    client.ResponseBody.Clear();
    std::string page;
    if (code == 404)
        page = "404.velk";
    else if (code == 403)
        page = "403.velk";
    if (page.empty()) return;
    // Opened beneath the system folder and read from that descriptor.
    const std::string system = client.server().AppDir() + "system";
    BeneathFile file = BeneathFolder(system).Open(page);
    if (!file.regular && !file.outside) {
        client.server().NoteForAuthor("system\\" + page, "no such file, so the " + std::to_string(code) +
                                                              " answer has an empty body; put the error page there");
        return;
    }
    if (file.outside) {
        client.server().NoteForAuthor("system\\" + page, "leads out of the system folder, so it is not run and the " +
                                                              std::to_string(code) + " answer has an empty body");
        return;
    }
    if (!file.regular) return;
    ErrorPageGuard guard(client.Script);
    RunScriptFile(client, file.file, system + "\\" + page, false);
}

}  // namespace velk
