#pragma once

#include <memory>
#include <string>

namespace velk {

struct Settings;
class BeneathFolder;
class FileSystem;
class MonitorModel;
class PluginRuns;
class ServerCounters;
class VariableStore;
class VisitorTable;

// What the page steps reach of the server: its folders, its fixed values and the
// tables every connection shares.
class Site {
public:
    virtual const Settings& settings() const = 0;
    // The folder of the executable, ending in "/".
    virtual const std::string& AppDir() const = 0;
    // The HTML folder, kept open; HtmlPath is where it is.
    virtual std::shared_ptr<const BeneathFolder> HtmlFolder() = 0;
    virtual const std::string& HtmlPath() const = 0;
    // Where the file work of requests goes: the disk, or a test's.
    virtual FileSystem& files() = 0;
    virtual MonitorModel& monitor() = 0;
    virtual VisitorTable& visitors() = 0;
    virtual VariableStore& variables() = 0;
    virtual PluginRuns& plugins() = 0;
    virtual ServerCounters& counters() = 0;
    // Tells the page author what went wrong at a place ("\\page.velk:3").
    virtual void NoteForAuthor(const std::string& place, const std::string& text) = 0;

protected:
    ~Site() = default;
};

}  // namespace velk
