// Reading and replacing files: a failure names the file and leaves nothing half made.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/AppFolder.h"
#include "support/SystemLimits.h"
#include "util/fd.h"
#include "util/file_system.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The message of the system_error that replacing name throws, or "" when none is thrown.
std::string ReplaceError(const std::string& name, std::string_view text) {
    try {
        ReplaceFileAtomically(name, text);
    } catch (const std::system_error& error) {
        return error.what();
    }
    return "";
}

TEST(Files, ReplacingWritesTheWholeTextAndLeavesNothingBeside) {
    AppFolder dir;
    const std::string name = dir.AppDir() + "output/log.txt";
    ReplaceFileAtomically(name, "first");
    ReplaceFileAtomically(name, std::string("second\0line", 11));
    EXPECT_EQ(dir.Read("output/log.txt"), std::string("second\0line", 11));
    EXPECT_EQ(Names(dir.path() / "output"), std::set<std::string>{"log.txt"});

    // A file left where the first fresh name would be is passed by, and stays as it was.
    const std::string left = "log.txt." + std::to_string(::getpid()) + "-0.tmp";
    dir.Write("output/" + left, "left over");
    ReplaceFileAtomically(name, "third");
    EXPECT_EQ(dir.Read("output/log.txt"), "third");
    EXPECT_EQ(dir.Read("output/" + left), "left over");
    EXPECT_EQ(Names(dir.path() / "output"), (std::set<std::string>{"log.txt", left}));
}

TEST(Files, ReplacingThatCannotBeDoneSaysWhyAndLeavesNothing) {
    AppFolder dir;
    // No folder to write in.
    const std::string nowhere = dir.AppDir() + "missing/log.txt";
    EXPECT_EQ(ReplaceError(nowhere, "text"), "Cannot create file " + nowhere + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    // A folder stands where the file would be.
    fs::create_directory(dir.path() / "output/log.txt");
    const std::string folder = dir.AppDir() + "output/log.txt";
    EXPECT_EQ(ReplaceError(folder, "text"), "Cannot replace file " + folder + ": Is a directory");
    EXPECT_EQ(Names(dir.path() / "output"), std::set<std::string>{"log.txt"});
    EXPECT_TRUE(fs::is_directory(dir.path() / "output/log.txt"));
}

TEST(Files, ReadingNamesTheFileThatFailed) {
    AppFolder dir;
    dir.Write("HTML/a\\b.txt", "not this");
    dir.Write("HTML/a/b.txt", "this");
    // "\" is the path separator of page names.
    EXPECT_EQ(ReadWholeFile(dir.AppDir() + "HTML\\a\\b.txt"), "this");
    struct Case {
        int line;
        std::string name;
        std::string error;
    };
    const std::string html = dir.AppDir() + "HTML";
    for (const Case& c : {Case{__LINE__, html + "/none.txt", "cannot open " + html + "/none.txt"},
                          Case{__LINE__, html, "cannot read " + html},
                          Case{__LINE__, html + std::string("/a/b.txt\0x", 10), "cannot open " + html + "/a/b.txt"}}) {
        try {
            ReadWholeFile(c.name);
            ADD_FAILURE() << "line " << c.line << ": read";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()).substr(0, c.error.size()), c.error) << "line " << c.line;
        }
    }
    // A NUL byte names no file and no folder; a folder is no file.
    EXPECT_FALSE(FileExists(html + std::string("/a/b.txt\0", 9)));
    EXPECT_FALSE(FolderExists(html + std::string("\0", 1)));
    EXPECT_TRUE(FileExists(html + "\\a\\b.txt"));
    EXPECT_FALSE(FileExists(html + "/a"));
    EXPECT_TRUE(FolderExists(html + "\\a"));
    EXPECT_FALSE(FolderExists(html + "/a/b.txt"));  // and a file is no folder
    EXPECT_FALSE(FolderExists(html + "/none"));
}

// A folder of the server's own opens only when a real folder stands there; a link in
// its place opens nothing and says so, anything else opens nothing.
TEST(Files, AnOwnFolderIsNeverReachedThroughALink) {
    AppFolder dir;
    dir.Write("real/file.txt", "text");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    fs::create_symlink(dir.path() / "real/file.txt", dir.path() / "file-link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    struct Case {
        int line;
        std::string name;
        bool opens;
        bool link;
    };
    fs::create_symlink("loop", dir.path() / "loop");
    for (const Case& c : {Case{__LINE__, "real", true, false}, Case{__LINE__, "linked", false, true},
                          Case{__LINE__, "file-link", false, true}, Case{__LINE__, "dangling", false, true},
                          Case{__LINE__, "real/file.txt", false, false}, Case{__LINE__, "missing", false, false},
                          // A loop of links on the way: no folder there, and no link in its place.
                          Case{__LINE__, "loop/inner", false, false}}) {
        SCOPED_TRACE(c.line);
        OwnFolder folder = OpenOwnFolder(dir.AppDir() + c.name);
        EXPECT_EQ(folder.fd.Valid(), c.opens);
        EXPECT_EQ(folder.link, c.link);
    }
    // What opened is the folder itself.
    OwnFolder real = OpenOwnFolder(dir.AppDir() + "real");
    UniqueFd file(::openat(real.fd.Get(), "file.txt", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ReadWholeFile(file, "file.txt"), "text");
}

// The fresh name a replacement of name tries at this attempt.
std::string FreshName(const std::string& name, unsigned attempt) {
    return name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
}

TEST(Files, ANameWithoutAFolderIsReplacedInTheWorkingFolder) {
    AppFolder dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path() / "output");
    ReplaceFileAtomically("log.txt", "text");
    fs::current_path(before);
    EXPECT_EQ(dir.Read("output/log.txt"), "text");
    EXPECT_EQ(Names(dir.path() / "output"), std::set<std::string>{"log.txt"});
}

// Files left under every fresh name are passed by as far as the names go, and stay as
// they were; past them the folder refuses the replacement. So does a name with no room
// beside it for a fresh one.
TEST(Files, ReplacingThatFindsNoFreshNameIsRefused) {
    AppFolder dir;
    const std::string name = dir.AppDir() + "output/log.txt";
    ReplaceFileAtomically(name, "old");
    std::set<std::string> left{"log.txt"};
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        dir.Write("output/" + fs::path(FreshName(name, attempt)).filename().string(), "left");
        left.insert(fs::path(FreshName(name, attempt)).filename().string());
    }
    ReplaceFileAtomically(name, "new");
    EXPECT_EQ(dir.Read("output/log.txt"), "new");
    EXPECT_EQ(Names(dir.path() / "output"), left);
    EXPECT_EQ(dir.Read("output/" + fs::path(FreshName(name, 99)).filename().string()), "left");

    dir.Write("output/" + fs::path(FreshName(name, 100)).filename().string(), "left");
    left.insert(fs::path(FreshName(name, 100)).filename().string());
    EXPECT_EQ(ReplaceError(name, "newer"), "Cannot create file " + name + ": File exists");
    EXPECT_EQ(dir.Read("output/log.txt"), "new");
    EXPECT_EQ(Names(dir.path() / "output"), left);

    // 250 bytes are a name the folder takes; with ".<pid>-0.tmp" beside it they are not.
    const std::string longName = dir.AppDir() + "output/" + std::string(250, 'n');
    EXPECT_EQ(ReplaceError(longName, "text"), "Cannot create file " + longName + ": File name too long");
    EXPECT_EQ(Names(dir.path() / "output"), left);
}

// A file too large for the process: the write fails, the old text stays and nothing is
// left beside it.
TEST(Files, AReplacementTooLargeToWriteLeavesTheOldFile) {
    AppFolder dir;
    const std::string name = dir.AppDir() + "output/log.txt";
    ReplaceFileAtomically(name, "old");
    {
        FileSizeLimit limit(4);
        EXPECT_EQ(ReplaceError(name, "longer text"), "Cannot write file " + name + ": File too large");
    }
    EXPECT_EQ(dir.Read("output/log.txt"), "old");
    EXPECT_EQ(Names(dir.path() / "output"), std::set<std::string>{"log.txt"});
}

// Where the file system makes no nameless files, a replacement is written under a fresh
// name and renamed, and a nameless file is a fresh one whose name goes at once. The filter
// holds for the rest of the process: ctest runs this test in one of its own.
TEST(Files, WithoutNamelessFilesFreshNamesStandIn) {
    if (!WithoutNamelessFiles()) GTEST_SKIP() << "no system call filter here";
    AppFolder dir;
    const std::string name = dir.AppDir() + "output/log.txt";
    ReplaceFileAtomically(name, "first");
    EXPECT_EQ(dir.Read("output/log.txt"), "first");
    EXPECT_EQ(Names(dir.path() / "output"), std::set<std::string>{"log.txt"});
    const std::string left = fs::path(FreshName(name, 0)).filename().string();
    dir.Write("output/" + left, "left over");
    ReplaceFileAtomically(name, "second");
    EXPECT_EQ(dir.Read("output/log.txt"), "second");
    EXPECT_EQ(dir.Read("output/" + left), "left over");
    {
        FileSizeLimit limit(4);
        EXPECT_EQ(ReplaceError(name, "longer text"), "Cannot write file " + name + ": File too large");
    }
    EXPECT_EQ(dir.Read("output/log.txt"), "second");
    EXPECT_EQ(Names(dir.path() / "output"), (std::set<std::string>{"log.txt", left}));

    DiskFileSystem disk;
    dir.Empty("output");
    UniqueFd file = disk.MakeNamelessFile(dir.AppDir() + "output/");
    ASSERT_TRUE(file.Valid());
    EXPECT_TRUE(Names(dir.path() / "output").empty());
    EXPECT_EQ(disk.WriteAt(file.Get(), "body", 4, 0), 4);
    char back[4] = {};
    EXPECT_EQ(disk.ReadAt(file.Get(), back, 4, 0), 4);
    EXPECT_EQ(std::string(back, 4), "body");
    EXPECT_EQ(::fcntl(file.Get(), F_GETFD), FD_CLOEXEC);
    EXPECT_FALSE(disk.MakeNamelessFile(dir.AppDir() + "missing/").Valid());
}

}  // namespace
}  // namespace velk::test
