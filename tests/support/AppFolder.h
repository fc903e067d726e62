#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velk::test {

// A temporary app folder with HTML, system, plugins and output, removed afterwards.
// Free of any test framework, so the fuzz targets and the soak use it too.
class AppFolder {
public:
    explicit AppFolder(const char* prefix = "velk-test");
    ~AppFolder();
    AppFolder(const AppFolder&) = delete;
    AppFolder& operator=(const AppFolder&) = delete;

    // Absolute: plug-ins start from their own working folder.
    const std::filesystem::path& path() const { return path_; }
    // The app folder as the server takes it, ending in "/".
    std::string AppDir() const { return path_.string() + "/"; }
    // Writes a file below the app folder ("HTML/a/b.velk"), making its folders.
    void Write(const std::string& relative, std::string_view content, bool executable = false) const;
    std::string Read(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    // Removes every entry of a folder below the app folder.
    void Empty(const std::string& relative) const;

private:
    std::filesystem::path path_;
};

}  // namespace velk::test
