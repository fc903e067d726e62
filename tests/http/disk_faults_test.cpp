// What a client is answered when the disk fails beneath its request, each failure made on
// purpose by a fake disk: the answer, the connection's row, the operator's line and the
// upload file left behind. (A disk that reaches the upload floor: UploadFile tests.)

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "form_fixture.h"
#include "support/FakeFileSystem.h"

namespace velk::test {
namespace {

TEST(DiskFaults, EachIsAnsweredAndLeavesWhatWasWritten) {
    const std::string upload = BinaryContent(1 << 20);
    const std::string uploadRequest = Post("/u.html", MultipartType(), Multipart().File("f", "n", upload).Body());
    const std::string page = BinaryContent(300 << 10, 2);
    std::string script;  // 5000 bytes of output
    for (int i = 0; i < 50; ++i) script += std::string(99, 'x') + "\n";
    const std::string refused507 = RefusalAnswer("507 Insufficient Storage");
    struct Case {
        int line;
        const char* name;
        std::function<void(FakeFileSystem&, Settings&)> fault;
        std::string request;
        std::string head;    // the answer's head, or the whole answer when it has no body
        std::string httpCell;
        std::vector<std::string> systemLog;
        // The upload file's size: at least, at most (0, 0: no file).
        uint64_t storedAtLeast = 0;
        uint64_t storedAtMost = 0;
    };
    const std::vector<Case> cases = {
        {__LINE__, "an upload write fails",
         [](FakeFileSystem& files, Settings&) { files.FailWritesAfter(100 << 10); }, uploadRequest, refused507,
         "507", {}, 100 << 10, 100 << 10},
        // The head has gone out with the file's size: the connection ends short of it.
        {__LINE__, "the page file shrinks while it is sent",
         [](FakeFileSystem& files, Settings&) { files.ShrinkFile("big.bin", 100 << 10); },
         "GET /big.bin HTTP/1.1\r\n\r\n", PageHead("200 OK", page.size(), "application/octet-stream"), "aborted",
         {"\\big.bin", "cannot read the page file"}},
        {__LINE__, "the overflow file of a long answer cannot be made",
         [](FakeFileSystem& files, Settings& settings) {
             settings.MaxBodyMemoryBytes = 1024;
             files.RefuseNamelessFiles();
         },
         "GET /big.velk HTTP/1.1\r\n\r\n", RefusalAnswer("500 Internal Server Error"), "500",
         {"\\big.velk", "cannot make a file for the response body"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (line " + std::to_string(c.line) + ")");
        FakeFileSystem files;
        Settings settings = TestSettings();
        c.fault(files, settings);
        TestServer server(settings, files);
        server.dir().Write("HTML/u.html", "page");
        server.dir().Write("HTML/big.bin", page);
        server.dir().Write("HTML/big.velk", script);

        const std::string response = server.Request(c.request);
        server.WaitIdle();
        EXPECT_EQ(HeadOf(WithoutDate(response)), c.head);
        const std::string body = BodyOf(response);
        if (c.head.find("Content-Length: 0\r\n") == std::string::npos) {
            EXPECT_LT(body.size(), page.size());
            EXPECT_EQ(body, page.substr(0, body.size()));
        } else {
            EXPECT_EQ(body, "");
        }
        EXPECT_EQ(server.LastRow()[int(LogColumn::Status)], "aborted");
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], c.httpCell);
        MonitorModel& monitor = server.server().monitor();
        EXPECT_EQ(monitor.GetSystemLogLines(monitor.SystemLogBase(), 10), c.systemLog);

        auto stored = InputFiles(server.dir());
        if (c.storedAtMost == 0) {
            EXPECT_TRUE(stored.empty());
            continue;
        }
        ASSERT_EQ(stored.size(), 1u);
        const std::string& kept = stored.begin()->second;
        EXPECT_GE(kept.size(), c.storedAtLeast);
        EXPECT_LE(kept.size(), c.storedAtMost);
        EXPECT_EQ(kept, upload.substr(0, kept.size()));
    }
}

// A disk that cannot say how full it is, refuses the overflow file in the app's own
// folder, or fails a write of the overflow file: the disk itself otherwise.
class UnsayingDisk final : public FileSystem {
public:
    bool cannotSay = false;
    bool onlyTmp = false;  // nameless files only in /tmp/
    bool failWriteAt = false;

    long Write(int fd, const char* bytes, std::size_t count) override { return disk_.Write(fd, bytes, count); }
    long WriteAt(int fd, const char* bytes, std::size_t count, uint64_t offset) override {
        if (failWriteAt) {
            errno = EIO;
            return -1;
        }
        return disk_.WriteAt(fd, bytes, count, offset);
    }
    long ReadAt(int fd, char* into, std::size_t count, uint64_t offset) override {
        return disk_.ReadAt(fd, into, count, offset);
    }
    bool SpaceOf(int fd, struct statvfs& disk) override { return !cannotSay && disk_.SpaceOf(fd, disk); }
    UniqueFd MakeNamelessFile(const std::string& folder) override {
        if (onlyTmp && folder != "/tmp/") return UniqueFd();
        ++nameless;
        return disk_.MakeNamelessFile(folder);
    }
    BeneathFile Open(const BeneathFolder& folder, std::string_view name) override { return disk_.Open(folder, name); }

    int nameless = 0;  // made

private:
    DiskFileSystem disk_;
};

// A disk that cannot tell its free space does not stop an upload or a long answer; an
// overflow file that cannot be made beside the app is made in /tmp; one whose write
// fails ends the answer 500.
TEST(DiskFaults, ADiskThatCannotSayOrFailsTheOverflow) {
    const std::string upload = BinaryContent(300 << 10);
    std::string script;  // 5000 bytes of output
    std::string answer;  // its lines as the page sends them
    for (int i = 0; i < 50; ++i) {
        script += std::string(99, 'x') + "\n";
        answer += std::string(99, 'x') + "\r";
    }
    struct Case {
        int line;
        std::function<void(UnsayingDisk&)> fault;
        bool failed;
        std::vector<std::string> systemLog;
    };
    const std::vector<Case> cases = {
        {__LINE__, [](UnsayingDisk& disk) { disk.cannotSay = true; }, false, {"\\big.velk"}},
        {__LINE__, [](UnsayingDisk& disk) { disk.onlyTmp = true; }, false, {"\\big.velk"}},
        {__LINE__, [](UnsayingDisk& disk) { disk.failWriteAt = true; }, true,
         {"\\big.velk", "cannot write the response body"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        UnsayingDisk disk;
        c.fault(disk);
        Settings settings = TestSettings();
        settings.MaxBodyMemoryBytes = 1024;
        TestServer server(settings, disk);
        server.dir().Write("HTML/u.html", "page");
        server.dir().Write("HTML/big.velk", script);

        const std::string response = server.Get("/big.velk");
        server.WaitIdle();
        MonitorModel& monitor = server.server().monitor();
        EXPECT_EQ(monitor.GetSystemLogLines(monitor.SystemLogBase(), 10), c.systemLog);
        if (c.failed) {
            EXPECT_EQ(WithoutDate(response), RefusalAnswer("500 Internal Server Error"));
            EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "500");
            continue;
        }
        EXPECT_EQ(BodyOf(response), answer);
        EXPECT_EQ(disk.nameless, 1);
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "200");

        EXPECT_EQ(BodyOf(server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n", upload).Body()))),
                  "page");
        server.WaitIdle();
        auto stored = InputFiles(server.dir());
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.begin()->second, upload);
    }
}

// A write that fails ends the upload 507 wherever in the part it falls: within a line
// longer than a piece, at the end of a small file, or when the body ends inside a file.
// The file keeps what was written before.
TEST(DiskFaults, AFailedUploadWriteAnywhereInAPartIsAnswered507) {
    const std::string longLine(300 << 10, 'a');
    struct Case {
        int line;
        std::string body;
        uint64_t failAfter;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {__LINE__, Multipart().File("f", "n", longLine).Body(), 100 << 10, longLine.substr(0, 100 << 10)},
        {__LINE__, Multipart().File("f", "n", "five!").Body(), 0, ""},
        {__LINE__, Multipart().File("f", "n", "five!").Field("a", "1").Body(), 0, ""},
        {__LINE__, Multipart().File("f", "n", "five!").Open(), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeFileSystem files;
        files.FailWritesAfter(c.failAfter);
        TestServer server(TestSettings(), files);
        server.dir().Write("HTML/u.html", "page");
        const std::string response = server.Request(Post("/u.html", MultipartType(), c.body));
        server.WaitIdle();
        EXPECT_EQ(WithoutDate(response), RefusalAnswer("507 Insufficient Storage"));
        EXPECT_EQ(server.LastRow()[int(LogColumn::Status)], "aborted");
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "507");
        auto stored = InputFiles(server.dir());
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.begin()->second, c.stored);
    }
}

// A line break or a CR is held back until what follows shows whether it belongs to the
// content; when the write it goes out with fails, the upload ends 507 as any other. The
// pieces are 3 bytes, so that write is the one that fills a piece.
TEST(DiskFaults, AFailedWriteOfAHeldBackBreakIsAnswered507) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"the line break before the next line", "a\r\nbcd"},
        {"the line break before a line of one piece", "a\r\nb"},
        {"a CR before the rest of its line", "ab\rxyz"},
        {"a CR before the last piece of its line", "ab\rx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.UploadPieceBytes = 3;
        FakeFileSystem files;
        files.FailWritesAfter(0);
        TestServer server(settings, files);
        server.dir().Write("HTML/u.html", "page");
        const std::string response =
            server.Request(Post("/u.html", MultipartType(), Multipart().File("f", "n", c.content).Body()));
        server.WaitIdle();
        EXPECT_EQ(WithoutDate(response), RefusalAnswer("507 Insufficient Storage"));
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "507");
        auto stored = InputFiles(server.dir());
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.begin()->second, "");
    }
}

}  // namespace
}  // namespace velk::test
