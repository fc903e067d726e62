#include "script/error_pages.h"

#include <string>

#include "http/response.h"
#include "script/interpreter.h"
#include "script/page.h"
#include "script/site.h"
#include "util/beneath.h"

namespace velk {

namespace {

// Marks the page as running an error page for as long as it runs: an "#END" inside it
// then runs no second one.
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

ScriptStep RunErrorPage(PageRun& page, int32_t code) {
    page.response.Body.Clear();
    std::string name;
    if (code == 404)
        name = "404.velk";
    else if (code == 403)
        name = "403.velk";
    if (name.empty()) return ScriptStep::GoOn();
    // Opened beneath the system folder and read from that descriptor.
    const std::string system = page.site.AppDir() + "system";
    BeneathFile file = BeneathFolder(system).Open(name);
    if (!file.regular && !file.outside) {
        page.site.NoteForAuthor("system\\" + name, "no such file, so the " + std::to_string(code) +
                                                        " answer has an empty body; put the error page there");
        return ScriptStep::GoOn();
    }
    if (file.outside) {
        page.site.NoteForAuthor("system\\" + name, "leads out of the system folder, so it is not run and the " +
                                                        std::to_string(code) + " answer has an empty body");
        return ScriptStep::GoOn();
    }
    ErrorPageGuard guard(page.Script);
    return RunScriptFile(page, file.file, system + "\\" + name, false);
}

ScriptStep EndOfPage(PageRun& page, ScriptStep step) {
    if (step.kind != ScriptStep::Kind::Abort) return step;
    if (step.code <= 0) return ScriptStep::Ended(step.code);
    // An error page that ends with a code of its own gets no second error page.
    if (page.Script.InErrorPage) {
        page.response.Body.Clear();
        return ScriptStep::Ended(step.code);
    }
    const ScriptStep end = RunErrorPage(page, step.code);
    return end.GoesOn() ? ScriptStep::Ended(step.code) : end;
}

}  // namespace velk
