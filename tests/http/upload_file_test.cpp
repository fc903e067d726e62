// Upload files: their bytes, names, folder and mode, and what an upload that breaks off
// leaves behind.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "form_fixture.h"
#include "support/Capabilities.h"
#include "support/FakeFileSystem.h"

namespace velk::test {
namespace {

using namespace std::string_literals;

struct ContentCase {
    const char* name;
    std::string content;
};

std::vector<ContentCase> ContentCases() {
    return {
        {"empty", ""},
        {"one line without break", "abc"},
        {"lines", "line1\r\nline2"},
        {"ends in CR LF", "ends with a break\r\n"},
        {"only CR LF", "\r\n"},
        {"two CR LFs", "\r\n\r\n"},
        {"bare LFs", "bare\nLF\n"},
        {"NUL bytes", "nul\0inside\0"s},
        {"ends in CR", "ends with CR\r"},
        {"lone CRs", "CR\rinside\r\rx"},
        {"dashes that are not the boundary", "--\r\n--" + kBoundary.substr(0, 10) + "\r\n"},
        {"binary, 200 KiB", BinaryContent(200 * 1024)},
        {"zeros, 150 KiB, no LF", std::string(150 * 1024, '\0')},
        // The CR LF in front of the boundary split across two pieces of 64 KiB.
        {"CR at the end of a full piece", std::string(65535, 'x')},
        {"content CR at the end of a full piece", std::string(65535, 'x') + "\r"},
        {"CR LF across a piece edge inside", std::string(65535, 'x') + "\r\nmore"},
    };
}

// Every content is stored byte for byte, whether the content goes out in large pieces or
// in pieces of a few bytes.
TEST(UploadFile, StoredBytesEqualThePartContent) {
    for (std::size_t piece : {std::size_t(64 * 1024), std::size_t(3)}) {
        Settings settings = TestSettings();
        settings.UploadPieceBytes = piece;
        TestServer server(settings);
        server.dir().Write("HTML/u.html", "page");
        ASSERT_FALSE(server.dir().Exists("Input"));
        for (const ContentCase& c : ContentCases()) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            std::filesystem::remove_all(server.dir().path() / "Input");
            server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n.bin", c.content).Body()));
            server.WaitIdle();
            EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "200");
            auto files = InputFiles(server.dir());
            ASSERT_EQ(files.size(), 1u);
            const auto& [name, stored] = *files.begin();
            EXPECT_TRUE(stored == c.content) << "stored " << stored.size() << " bytes of " << c.content.size();
            // The stored name is the server's own, and the query names it.
            EXPECT_TRUE(std::regex_match(name, std::regex("POST-[0-9]+-[0-9]+-[0-9]+"))) << name;
            EXPECT_EQ(LastParameter(server), "/u.html?f=\\" + name + "&OrgName=n%2Ebin");
        }
    }
}

// A content line that holds the boundary further on is a boundary line, however long:
// what was written of it is taken back and the part ends there.
TEST(UploadFile, BoundaryLateInALongLineEndsThePart) {
    for (std::size_t piece : {std::size_t(64 * 1024), std::size_t(3)}) {
        Settings settings = TestSettings();
        settings.UploadPieceBytes = piece;
        TestServer server(settings);
        server.dir().Write("HTML/u.html", "page");
        const std::string body = Multipart()
                                     .File("f", "n", "keep\r\n" + std::string(70000, 'y') + "--" + kBoundary + "tail")
                                     .Field("z", "zv")
                                     .Body();
        server.Request(Post("/u.html", MultipartType(), body));
        server.WaitIdle();
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(MaskUploads(LastParameter(server)), "/u.html?f=\\POST-*&OrgName=n&z=zv");
        auto files = InputFiles(server.dir());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->second, "keep");
    }
}

std::string StampAt(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char date[64];
    char time[64];
    std::string stamp = std::string(date, std::strftime(date, sizeof date, "%x", &local)) + "-" +
                        std::string(time, std::strftime(time, sizeof time, "%X", &local));
    std::erase_if(stamp, [](char c) { return c == ':' || c == '.' || c == '/'; });
    return stamp;
}

// Names are made from the slot and the time; a name that is taken gets "_2", "_3", ...,
// and no earlier file is ever replaced, neither another's nor one of the same request.
TEST(UploadFile, TakenNamesAreNeverReplaced) {
    TestServer server;
    server.dir().Write("HTML/u.html", "page");
    // Earlier uploads of slot 1 for the seconds to come: the name and _2 and _3 are taken.
    std::time_t now = std::time(nullptr);
    for (int second = 0; second < 10; ++second)
        for (const char* suffix : {"", "_2", "_3"})
            server.dir().Write("Input/POST-1-" + StampAt(now + second) + suffix, "old");
    server.Request(Post("/u.html", MultipartType(),
                        Multipart().File("f", "a", "first").File("g", "b", "second").Body()));
    server.WaitIdle();
    std::smatch match;
    const std::string parameter = LastParameter(server);
    const std::regex expected(R"(/u\.html\?f=\\(POST-1-[0-9-]+_4)&OrgName=a&g=\\(POST-1-[0-9-]+_5)&OrgName=b)");
    ASSERT_TRUE(std::regex_match(parameter, match, expected)) << parameter;
    EXPECT_EQ(server.dir().Read("Input/" + match[1].str()), "first");
    EXPECT_EQ(server.dir().Read("Input/" + match[2].str()), "second");
    auto files = InputFiles(server.dir());
    EXPECT_EQ(files.size(), 32u);
    int old = 0;
    for (const auto& [name, content] : files) old += content == "old";
    EXPECT_EQ(old, 30);

    // Others may read an upload file, only its owner may write it.
    struct stat st {};
    ASSERT_EQ(::stat((server.dir().path() / "Input" / match[1].str()).c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_TRUE(st.st_mode & S_IROTH);
}

// The descriptor of the upload file open in this process, or -1.
int OpenUploadDescriptor(const std::filesystem::path& input) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == input) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// A client that leaves in the middle of an upload: the file keeps every byte that arrived,
// the row shows "aborted" and the slot is free for the next client.
TEST(UploadFile, ClientLeavingMidUploadKeepsWhatArrived) {
    TestServer server;
    server.dir().Write("HTML/u.html", "page");
    const std::filesystem::path input = std::filesystem::canonical(server.dir().path()) / "Input";
    struct Case {
        const char* name;
        std::string sent;  // the content that arrives before the client leaves
        bool reset;
    };
    const std::vector<Case> cases = {
        {"lines and a part of one", "line1\r\nline2\r\npartial", false},
        {"300 KiB without a line break", std::string(300 * 1024, 'z'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(input);
        const std::string open = Multipart().File("f", "n", "").Open();
        const std::string head = open.substr(0, open.size() - 2);  // up to the blank line
        RawClient client(server.port());
        ASSERT_TRUE(client.Send(PostHead("/u.html", MultipartType(), 1000000) + head + c.sent));
        auto stored = [&] {
            auto files = InputFiles(server.dir());
            return files.size() == 1 && files.begin()->second == c.sent;
        };
        ASSERT_TRUE(Eventually(stored));
        EXPECT_TRUE(Eventually([&] {
            return server.LastRow()[int(LogColumn::HTTP)] ==
                   std::to_string((head.size() + c.sent.size()) / 1024) + "KB / 976KB";
        })) << server.LastRow()[int(LogColumn::HTTP)];

        // The open upload file would not leak into a plug-in program.
        int fd = OpenUploadDescriptor(input);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

        if (c.reset)
            client.Reset();
        else
            client.Close();
        server.WaitIdle();
        LogRowCells row = server.LastRow();
        EXPECT_EQ(row[int(LogColumn::Status)], "aborted");
        EXPECT_EQ(row[int(LogColumn::HTTP)], "aborted");
        EXPECT_TRUE(stored());
        EXPECT_EQ(OpenUploadDescriptor(input), -1);
        EXPECT_EQ(server.server().ClientCount(), 0);
        EXPECT_EQ(ConnectionSlots(server.server()), 0);
    }
    server.Request(Post("/u.html", "text/plain", "a=1\r\n"));
    server.WaitIdle();
    EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "200");
}

// Progress shows the whole body in kilobytes, rounded down.
TEST(UploadFile, ProgressOfASmallBody) {
    TestServer server;
    const std::string open = Multipart().File("f", "n", "").Open();
    const std::string head = open.substr(0, open.size() - 2);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(PostHead("/u.html", MultipartType(), 1000) + head + "abc\r\n" + "de"));
    EXPECT_TRUE(Eventually([&] { return server.LastRow()[int(LogColumn::HTTP)] == "0KB / 0KB"; }));
    client.Close();
    server.WaitIdle();
}

// An upload folder that cannot be made is an error no step handles: answered 500.
TEST(UploadFile, NoUploadFolderIsAnswered500) {
    TestServer server;
    server.dir().Write("Input", "a file where the folder should be");
    std::string response =
        server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n", "x").Body()));
    server.WaitIdle();
    EXPECT_EQ(WithoutDate(response), RefusalAnswer("500 Internal Server Error"));
    EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "500");
    EXPECT_EQ(server.dir().Read("Input"), "a file where the folder should be");
}

// An error that no step handles is told to the operator: its reason stands in the system
// log, while the row shows the code sent.
TEST(UploadFile, FailureReasonGoesToTheSystemLog) {
    TestServer server;
    server.dir().Write("Input", "a file where the folder should be");
    server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n", "x").Body()));
    server.WaitIdle();
    const LogRowCells row = server.LastRow();
    EXPECT_EQ(row[int(LogColumn::Status)], "aborted");
    EXPECT_EQ(row[int(LogColumn::HTTP)], "500");
    MonitorModel& monitor = server.server().monitor();
    EXPECT_EQ(monitor.GetSystemLogLines(monitor.SystemLogBase(), 10),
              std::vector<std::string>{"cannot make the upload folder " + server.server().AppDir() + "Input"});
}

// An upload folder the server may not write in, or not even look into, is answered 500
// and told to the operator; nothing is left in it. Its modes hold for root too here.
TEST(UploadFile, UploadFolderWithoutRightsIsAnswered500) {
    struct Case {
        std::filesystem::perms mode;
        std::string reason;
        bool namesFolder;  // the reason ends with the folder's path
    };
    using std::filesystem::perms;
    const std::vector<Case> cases = {
        {perms::owner_read | perms::owner_exec, "cannot create an upload file in ", true},
        {perms::owner_read, "no free name for an upload file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        WithoutCapabilities modesHold(kFileCapabilities);
        ASSERT_TRUE(modesHold.Held());
        TestServer server;
        const std::filesystem::path input = server.dir().path() / "Input";
        std::filesystem::create_directory(input);
        std::filesystem::permissions(input, c.mode);
        EXPECT_EQ(WithoutDate(server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n", "x").Body()))),
                  RefusalAnswer("500 Internal Server Error"));
        server.WaitIdle();
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "500");
        MonitorModel& monitor = server.server().monitor();
        const std::string reason = c.reason + (c.namesFolder ? server.server().AppDir() + "Input" : "");
        EXPECT_EQ(monitor.GetSystemLogLines(monitor.SystemLogBase(), 10), std::vector<std::string>{reason});
        std::filesystem::permissions(input, perms::owner_all);
        EXPECT_TRUE(std::filesystem::is_empty(input));
    }
}

// An upload never fills the disk: creating the file, or a write, that would leave less
// free than the thresholds is answered 507, and the file keeps what was written.
TEST(UploadFile, StopsBeforeTheDiskIsFull) {
    const std::string content = BinaryContent(1 << 20);
    constexpr uint64_t kMinBytes = 1 << 20;
    constexpr uint64_t kMinInodes = 1000;
    constexpr uint64_t kRoom = 256 << 10;  // free above the floor, where a write stops it
    struct Case {
        const char* name;
        uint64_t freeBytes;
        uint64_t inodes;  // 0: the disk keeps no count of them
        uint64_t freeInodes;
        bool created;  // the file is made and a write stops it
    };
    const std::vector<Case> cases = {
        {"too few bytes for the file", kMinBytes - 1, 0, 0, false},
        {"too few bytes for the content", kMinBytes + kRoom, 0, 0, true},
        {"too few inodes", uint64_t(1) << 40, 1000000, kMinInodes - 1, false},
        {"no inode above the floor", uint64_t(1) << 40, 1000000, kMinInodes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileSystem disk;
        disk.SetDisk(uint64_t(1) << 42, c.freeBytes, c.inodes, c.freeInodes);
        Settings settings = TestSettings();
        settings.UploadMinFreeBytes = kMinBytes;
        settings.UploadMinFreeInodes = kMinInodes;
        settings.UploadMinFreePercent = 100;  // the thresholds alone count
        TestServer server(settings, disk);
        server.dir().Write("HTML/u.html", "page");
        std::string response =
            server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n", content).Body()));
        server.WaitIdle();
        EXPECT_EQ(WithoutDate(response), RefusalAnswer("507 Insufficient Storage"));
        EXPECT_EQ(server.LastRow()[int(LogColumn::Status)], "aborted");
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "507");
        auto files = InputFiles(server.dir());
        if (!c.created) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        const std::string& stored = files.begin()->second;
        EXPECT_GT(stored.size(), 0u);
        EXPECT_LE(stored.size(), kRoom);
        EXPECT_EQ(stored, content.substr(0, stored.size()));
    }
}

// A request makes at most its number of files (past it, 413), a folder holds at most its
// number (507); what was stored stays.
TEST(UploadFile, PartsAndFilesAreCounted) {
    struct Case {
        const char* name;
        int parts;          // file parts in the request
        int filesBefore;    // already in Input
        const char* refusal;  // nullptr: the page answers
        std::size_t stored;   // files in Input afterwards
    };
    // Three parts a request, five files a folder.
    const std::vector<Case> cases = {
        {"parts up to the bound", 3, 0, nullptr, 3},
        {"one part past the bound", 4, 0, "413 Content Too Large", 3},
        {"many empty parts", 200, 0, "413 Content Too Large", 3},
        {"the folder fills up", 3, 3, "507 Insufficient Storage", 5},
        {"a full folder takes nothing", 1, 5, "507 Insufficient Storage", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.MaxUploadFilesPerRequest = 3;
        settings.MaxInputFiles = 5;
        TestServer server(settings);
        server.dir().Write("HTML/u.velk", "#P1\n");
        for (int i = 0; i < c.filesBefore; ++i) server.dir().Write("Input/old" + std::to_string(i), "");
        Multipart form;
        for (int i = 0; i < c.parts; ++i) form.File("f" + std::to_string(i), "n", "");
        std::string response = server.Request(Post("/u.velk", MultipartType(), form.Body()));
        server.WaitIdle();
        if (c.refusal)
            EXPECT_EQ(WithoutDate(response), RefusalAnswer(c.refusal));
        else
            EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
        EXPECT_EQ(InputFiles(server.dir()).size(), c.stored);
    }
}

// Files removed from a full folder give their places back.
TEST(UploadFile, RemovedFilesMakeRoomAgain) {
    Settings settings = TestSettings();
    settings.MaxInputFiles = 2;
    TestServer server(settings);
    server.dir().Write("HTML/u.velk", "#P1\n");
    const std::string body = Multipart().File("f", "n", "x").Body();
    for (int i = 0; i < 2; ++i) EXPECT_NE(server.Request(Post("/u.velk", MultipartType(), body)), "");
    EXPECT_EQ(WithoutDate(server.Request(Post("/u.velk", MultipartType(), body))),
              RefusalAnswer("507 Insufficient Storage"));
    server.WaitIdle();
    std::filesystem::remove(server.dir().path() / "Input" / InputFiles(server.dir()).begin()->first);
    EXPECT_NE(server.Request(Post("/u.velk", MultipartType(), body)), "");
    server.WaitIdle();
    EXPECT_EQ(InputFiles(server.dir()).size(), 2u);
}

// An upload folder that is a link is not followed: nothing is written where it points,
// and the operator reads why in one line.
TEST(UploadFile, UploadFolderThatIsALinkIsRefused) {
    TestServer server;
    std::filesystem::create_directory(server.dir().path() / "elsewhere");
    std::filesystem::create_directory_symlink(server.dir().path() / "elsewhere", server.dir().path() / "Input");
    EXPECT_EQ(WithoutDate(server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n", "x").Body()))),
              RefusalAnswer("500 Internal Server Error"));
    server.WaitIdle();
    EXPECT_TRUE(std::filesystem::is_empty(server.dir().path() / "elsewhere"));
    MonitorModel& monitor = server.server().monitor();
    EXPECT_EQ(monitor.GetSystemLogLines(monitor.SystemLogBase(), 10),
              std::vector<std::string>{server.server().AppDir() + "Input is a link: not followed"});
}

// The overflow file of a long answer keeps the upload floor too: past it, 507.
TEST(ResponseOverflow, AnswerThatWouldPassTheDiskFloorIsRefused) {
    struct Case {
        const char* name;
        std::size_t lines;  // of 100 bytes each
        bool answered;
    };
    const std::vector<Case> cases = {
        {"held in memory", 5, true},
        {"past memory, onto the disk", 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.MaxBodyMemoryBytes = 1024;
        settings.UploadMinFreeBytes = uint64_t(1) << 62;  // more than any disk has free
        settings.UploadMinFreePercent = 100;
        TestServer server(settings);
        std::string page;
        for (std::size_t i = 0; i < c.lines; ++i) page += std::string(99, 'x') + "\n";
        server.dir().Write("HTML/big.velk", page);
        std::string response = server.Get("/big.velk");
        server.WaitIdle();
        if (c.answered)
            EXPECT_EQ(BodyOf(response).size(), c.lines * 100);
        else
            EXPECT_EQ(WithoutDate(response), RefusalAnswer("507 Insufficient Storage"));
    }
}

// The overflow file takes an inode: it is refused where none is left above the floor,
// and made where the disk keeps no count of them.
TEST(ResponseOverflow, AnOverflowFileNeedsAnInodeAboveTheFloor) {
    struct Case {
        const char* name;
        uint64_t inodes;  // 0: the disk keeps no count of them
        uint64_t freeInodes;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"inodes to spare", 1000000, 1001, true},
        {"none above the floor", 1000000, 1000, false},
        {"no count kept", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileSystem disk;
        disk.SetDisk(uint64_t(1) << 42, uint64_t(1) << 40, c.inodes, c.freeInodes);
        Settings settings = TestSettings();
        settings.MaxBodyMemoryBytes = 1024;
        settings.UploadMinFreeInodes = 1000;
        settings.UploadMinFreePercent = 100;
        TestServer server(settings, disk);
        std::string page;
        for (int i = 0; i < 50; ++i) page += std::string(99, 'x') + "\n";
        server.dir().Write("HTML/big.velk", page);
        std::string response = server.Get("/big.velk");
        server.WaitIdle();
        if (c.answered) {
            EXPECT_EQ(BodyOf(response).size(), 50u * 100);
            EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "200");
        } else {
            EXPECT_EQ(WithoutDate(response), RefusalAnswer("507 Insufficient Storage"));
            EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "507");
        }
    }
}

// On a disk smaller than the thresholds would need, the floor is 5% of its size: an
// upload is stored while more than that is free, where thresholds beyond the free space
// alone would refuse every upload.
TEST(UploadFile, FloorIsAShareOfASmallDisk) {
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(std::filesystem::temp_directory_path().c_str(), &disk), 0);
    const uint64_t freeBytes = uint64_t(disk.f_bavail) * disk.f_frsize;
    const uint64_t size = uint64_t(disk.f_blocks) * disk.f_frsize;
    if (freeBytes < size / 10 || (disk.f_files != 0 && disk.f_favail < disk.f_files / 10))
        GTEST_SKIP() << "the temporary folder's disk is nearly full";
    Settings settings = TestSettings();
    settings.UploadMinFreeBytes = freeBytes + (uint64_t(1) << 30);
    settings.UploadMinFreeInodes = uint64_t(disk.f_favail) + 1000000;
    TestServer server(settings);
    server.dir().Write("HTML/u.html", "page");
    std::string response = server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n", "five!").Body()));
    EXPECT_EQ(BodyOf(response), "page");
    auto files = InputFiles(server.dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, "five!");
}

}  // namespace
}  // namespace velk::test
