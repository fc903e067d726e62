// Names opened beneath a folder: links followed while they stay inside and never out of
// it, and every name that finds no file tells whether it led out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/AppFolder.h"
#include "support/Capabilities.h"
#include "support/SystemLimits.h"
#include "support/TestServer.h"
#include "util/beneath.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const UniqueFd& file) {
    std::string text;
    char piece[256];
    for (ssize_t n; (n = ::read(file.Get(), piece, sizeof piece)) > 0;) text.append(piece, std::size_t(n));
    return text;
}

TEST(Beneath, LinksAreFollowedInsideOnlyAndWithinTheirBound) {
    AppFolder dir;
    const fs::path root = dir.path() / "HTML";
    dir.Write("HTML/page.txt", "page");
    dir.Write("HTML/sub/deep.txt", "deep");
    dir.Write("secret.txt", "secret");
    fs::create_symlink("page.txt", root / "relative");
    fs::create_symlink(root / "sub/deep.txt", root / "absolute");
    fs::create_symlink("../HTML/page.txt", root / "out-and-back");
    fs::create_symlink("../secret.txt", root / "outside");
    fs::create_symlink(dir.path() / "secret.txt", root / "outside-absolute");
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    fs::create_symlink("nothing", root / "dangling");
    // chain-0 -> chain-1 -> ... -> chain-40 -> page.txt: 41 links from chain-0, 40 from chain-1.
    for (int i = 0; i <= 40; ++i)
        fs::create_symlink(i == 40 ? "page.txt" : "chain-" + std::to_string(i + 1), root / ("chain-" + std::to_string(i)));
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", root / "device");  // out, onto another file system
    // More steps up than the folder lies deep: the top is its own parent.
    const std::string pastTheTop = [&] {
        std::string up;
        for (int i = 0; i < 64; ++i) up += "../";
        return up + root.relative_path().string() + "/page.txt";
    }();

    struct Case {
        int line;
        std::string name;
        bool outside;
        bool regular;
        std::string text;  // what the opened file holds; "" when none is opened
    };
    const std::vector<Case> cases{
        {__LINE__, "page.txt", false, true, "page"},
        {__LINE__, "\\sub\\deep.txt", false, true, "deep"},
        {__LINE__, "/sub//deep.txt", false, true, "deep"},
        {__LINE__, "relative", false, true, "page"},
        {__LINE__, "absolute", false, true, "deep"},
        {__LINE__, "out-and-back", false, true, "page"},
        {__LINE__, "outside", true, true, ""},
        {__LINE__, "outside-absolute", true, true, ""},
        {__LINE__, "sub/../../secret.txt", true, true, ""},
        {__LINE__, "chain-1", false, true, "page"},
        {__LINE__, "chain-0", false, false, ""},
        {__LINE__, "loop-a", false, false, ""},
        {__LINE__, "dangling", false, false, ""},
        {__LINE__, "missing.txt", false, false, ""},
        {__LINE__, "page.txt/more", false, false, ""},
        {__LINE__, "sub", false, false, ""},
        {__LINE__, "fifo", false, false, ""},
        {__LINE__, std::string("page.txt\0x", 10), false, false, ""},
        // Names the kernel will not walk beneath the folder are walked piece by piece.
        {__LINE__, "../HTML/page.txt", false, true, "page"},
        {__LINE__, "../HTML/sub/./../sub/deep.txt", false, true, "deep"},
        {__LINE__, "../HTML/page.txt/more", false, false, ""},
        {__LINE__, "../HTML/sub", false, false, ""},
        {__LINE__, "../HTML/missing.txt", false, false, ""},
        {__LINE__, "..", true, false, ""},
        {__LINE__, "../secret.txt", true, true, ""},
        {__LINE__, "", false, false, ""},
        {__LINE__, "/", false, false, ""},
        {__LINE__, "device", true, false, ""},
        {__LINE__, pastTheTop, false, true, "page"},
        // A name too long for the system is never opened, even where it finds a file.
        {__LINE__, [] {
             std::string dots;
             for (int i = 0; i < 2100; ++i) dots += "./";
             return dots + "page.txt";
         }(), false, false, ""},
        {__LINE__, [] {
             std::string dots;
             for (int i = 0; i < 2100; ++i) dots += "./";
             return dots + "fifo";
         }(), false, false, ""},
    };
    BeneathFolder folder(root.string());
    ASSERT_TRUE(folder.Valid());
    for (const Case& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        BeneathFile file = folder.Open(c.name);
        EXPECT_EQ(file.outside, c.outside);
        EXPECT_EQ(file.regular, c.regular);
        EXPECT_EQ(file.file.Valid(), !c.text.empty());
        if (file.file.Valid()) {
            EXPECT_EQ(ReadAll(file.file), c.text);
            EXPECT_EQ(file.size, c.text.size());
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    EXPECT_TRUE(folder.SameAs(info.st_dev, info.st_ino));
    EXPECT_FALSE(folder.SameAs(info.st_dev, info.st_ino + 1));
    EXPECT_FALSE(folder.SameAs(info.st_dev + 1, info.st_ino));
}

TEST(Beneath, AFolderThatIsNotThereOpensNothing) {
    AppFolder dir;
    dir.Write("file.txt", "x");
    for (const std::string& path : {dir.AppDir() + "none", dir.AppDir() + "file.txt", dir.AppDir() + std::string("HT\0ML", 5)}) {
        BeneathFolder folder(path);
        EXPECT_FALSE(folder.Valid()) << path;
        BeneathFile file = folder.Open("file.txt");
        EXPECT_FALSE(file.regular);
        EXPECT_FALSE(file.outside);
        EXPECT_FALSE(file.file.Valid());
    }
}

// A file the server may not read is there and regular, but opens nothing; a file it may
// read beside it still opens, and the walk beneath the folder tells the same.
TEST(Beneath, AFileThatMayNotBeReadIsThereButNotOpened) {
    AppFolder dir;
    const fs::path root = dir.path() / "HTML";
    dir.Write("HTML/page.txt", "page");
    dir.Write("HTML/locked.txt", "locked");
    fs::permissions(root / "locked.txt", fs::perms::none);
    BeneathFolder folder(root.string());
    WithoutCapabilities modesHold(kFileCapabilities);
    ASSERT_TRUE(modesHold.Held());
    for (const std::string name : {"locked.txt", "../HTML/locked.txt"}) {
        SCOPED_TRACE(name);
        BeneathFile file = folder.Open(name);
        EXPECT_FALSE(file.outside);
        EXPECT_TRUE(file.regular);
        EXPECT_FALSE(file.file.Valid());
    }
    BeneathFile page = folder.Open("page.txt");
    ASSERT_TRUE(page.file.Valid());
    EXPECT_EQ(ReadAll(page.file), "page");
}

// A folder that is a file system of its own: a step up leaves it for the file system
// above, and a step back in is inside again.
TEST(Beneath, AFolderAtTheTopOfItsOwnFileSystemIsFoundAgainFromAbove) {
    const fs::path top = "/dev/shm";
    struct stat own {}, above {};
    if (::stat(top.c_str(), &own) != 0 || ::stat(top.parent_path().c_str(), &above) != 0 || own.st_dev == above.st_dev)
        GTEST_SKIP() << top << " is no file system of its own here";
    std::string name = (top / "velk-beneath-XXXXXX").string();
    UniqueFd made(::mkstemp(name.data()));
    ASSERT_TRUE(made.Valid());
    // Made outside any app folder of the test: removed however the test ends.
    struct Removed {
        const std::string& name;
        ~Removed() { ::unlink(name.c_str()); }
    } removed{name};
    ASSERT_EQ(::write(made.Get(), "page", 4), 4);
    const std::string file = fs::path(name).filename().string();
    BeneathFolder folder(top.string());
    BeneathFile inside = folder.Open("../" + top.filename().string() + "/" + file);
    BeneathFile outside = folder.Open("../" + top.filename().string() + "/../null");
    EXPECT_FALSE(inside.outside);
    ASSERT_TRUE(inside.file.Valid());
    EXPECT_EQ(ReadAll(inside.file), "page");
    EXPECT_TRUE(outside.outside);
    EXPECT_FALSE(outside.file.Valid());
}

// A server out of descriptors finds no file for a name, wherever its walk ran out, leaks
// none of those it held, and finds the file again once descriptors are free.
TEST(Beneath, OutOfDescriptorsANameFindsNothingAndKeepsNone) {
    AppFolder dir;
    const fs::path root = dir.path() / "HTML";
    dir.Write("HTML/page.txt", "page");
    fs::create_symlink(root / "page.txt", root / "absolute");
    BeneathFolder folder(root.string());
    ASSERT_TRUE(folder.Valid());
    struct Case {
        int line;
        std::string name;
        int left;  // descriptors that may still open
    };
    for (const Case& c : {
             Case{__LINE__, "page.txt", 0},          // the walk's own copy of the folder
             Case{__LINE__, "../HTML/page.txt", 1},  // the folder above
             Case{__LINE__, "absolute", 2},          // the top, where an absolute link starts
         }) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        const int before = OpenDescriptorCount();
        {
            DescriptorsLeft left(c.left);
            BeneathFile file = folder.Open(c.name);
            EXPECT_FALSE(file.outside);
            EXPECT_FALSE(file.regular);
            EXPECT_FALSE(file.file.Valid());
        }
        EXPECT_EQ(OpenDescriptorCount(), before);
        BeneathFile file = folder.Open(c.name);
        EXPECT_TRUE(file.regular);
        ASSERT_TRUE(file.file.Valid());
        EXPECT_EQ(ReadAll(file.file), "page");
    }
}

}  // namespace
}  // namespace velk::test
