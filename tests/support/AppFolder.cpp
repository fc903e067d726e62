/*
 * Makes a uniquely named folder under the system's temporary directory and deletes it, contents
 * and all, with the object. Write, Read, Exists and Empty join their argument to that root, so it
 * must not start with "/": an absolute path would replace the root instead of going below it.
 */
#include "support/AppFolder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velk::test {

namespace fs = std::filesystem;

AppFolder::AppFolder(const char* prefix) {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string;
    // afterwards it holds the real name.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::absolute(pattern);
    for (const char* folder : {"HTML", "system", "plugins", "output"}) fs::create_directories(path_ / folder);
}

AppFolder::~AppFolder() {
    // A destructor must not throw, so a failed removal is dropped.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void AppFolder::Write(const std::string& relative, std::string_view content, bool executable) const {
    fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), std::streamsize(content.size()));
        if (!out) throw std::runtime_error("cannot write " + file.string());
    }
    if (executable)
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
}

// A missing file gives an empty string, just as an empty file does.
std::string AppFolder::Read(const std::string& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool AppFolder::Exists(const std::string& relative) const { return fs::exists(path_ / relative); }

void AppFolder::Empty(const std::string& relative) const {
    std::error_code ignored;
    // A missing folder gives an end iterator, so nothing is removed.
    for (const auto& entry : fs::directory_iterator(path_ / relative, ignored)) fs::remove_all(entry.path(), ignored);
}

}  // namespace velk::test
