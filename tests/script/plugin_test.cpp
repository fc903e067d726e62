// "#RUN": plug-in programs, their command line and working folder, the lines they hand
// back, and realtime cycles, all through a real server and real programs.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Capabilities.h"
#include "support/SystemLimits.h"
#include "support/TestServer.h"
#include "support/cases/script.h"
#include "util/Processes.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// A small shell program below the app folder, executable.
void WriteProgram(const TempAppDir& dir, const std::string& relative, const std::string& body) {
    // Puts the #! line in front, so the body must not bring its own.
    dir.Write(relative, "#!/bin/sh\n" + body);
    // Replaces the permissions as a whole. Tests that need a program that cannot start change them
    // again afterwards.
    fs::permissions(dir.path() / relative, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A separator at the very end adds no empty last piece: "a\rb\r" split at CR gives a and b, and an
// empty text gives no pieces.
std::vector<std::string> Lines(const std::string& text, char separator = '\n') {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line, separator)) lines.push_back(line);
    return lines;
}

// Names in a folder, sorted.
std::vector<std::string> FolderNames(const fs::path& folder) {
    // A directory is listed in no particular order, so the names are sorted to make them
    // comparable. A missing folder throws.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Children of this process that have ended and were never reaped.
int ZombieChildren() {
    int zombies = 0;
    const std::string self = std::to_string(::getpid());
    // Entries of /proc that are no process have no readable stat file of this form, and a process
    // may end between the listing and the open; both are passed over.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) continue;
        // The program name stands in parentheses and may itself hold blanks or parentheses, so the
        // fields are read from behind the last one. In "812 (a) b) Z 790" what remains is " Z
        // 790": the state, then the parent.
        std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state, parent;
        fields >> state >> parent;
        if (parent == self && state == "Z") ++zombies;
    }
    return zombies;
}

// Reads until the received bytes hold text or the server closes.
std::string ReadUntil(RawClient& client, std::string& received, const std::string& text) {
    // Everything read is kept in received, including bytes behind the text looked for, so a caller
    // can go on from there. The text may be missing on return if the reading ended first.
    while (received.find(text) == std::string::npos) {
        std::string more = client.ReadAtLeast(1);
        if (more.empty()) break;
        received += more;
    }
    return received;
}

// Records its arguments and working folder in AppDir/record.txt, hands back one line.
const char* kRecorder =
    "{\n"
    "  printf 'program=%s\\n' \"$0\"\n"
    "  for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done\n"
    "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
    "} > ../record.txt\n"
    "printf 'from plugin\\n' > \"$1\"\n";

TEST(PluginCommandLine, ProgramArgumentsAndWorkingFolder) {
    struct Case {
        const char* name;
        std::string program;  // the plug-in's file name below plugins
        std::string line;     // the #RUN line of the page
        std::string query;
        std::vector<std::string> arguments;  // after the output file name
    };
    // The first argument is always the output file's name; the table lists what follows it. With
    // nothing behind the name on the #RUN line, the name itself is passed as argument.
    const std::vector<Case> cases = {
        {"name alone: argument text is the name", "news", "#RUN news", "", {"news"}},
        {"argument text after the name", "news", "#RUN news today 5", "", {"today", "5"}},
        {"blank runs drop empty pieces", "news", "#RUN news  a   b ", "", {"a", "b"}},
        {"placeholder in the arguments", "weather", "#RUN weather #P1", "?city=Oslo", {"Oslo"}},
        {"shell characters stay literal", "news", "#RUN news #P1 * ~ 'a", "?q=a;touch${IFS}pwned|x`id`$(id)",
         {"a;touch${IFS}pwned|x`id`$(id)", "*", "~", "'a"}},
        {"#RUN alone names the program #RUN", "#RUN", "#RUN", "", {"#RUN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so run numbers start again and no record of an earlier
        // program is left.
        TestServer server;
        const TempAppDir& dir = server.dir();
        WriteProgram(dir, "plugins/" + c.program, kRecorder);
        // #ID on the first line tells the test which slot served the request; the name of the
        // output file contains it.
        dir.Write("HTML/p.velk", "#ID\n" + c.line + "\nafter\n");

        std::vector<std::string> body = Lines(BodyOf(server.Get("/p.velk" + c.query)), '\r');
        server.WaitIdle();
        // Must stop the test, because the three lines are indexed below.
        ASSERT_EQ(body.size(), 3u);
        EXPECT_EQ(body[1], "from plugin");
        EXPECT_EQ(body[2], "after");
        // A fresh server: its first run has the number 1.
        const std::string outputName = c.program + body[0] + "-1.velk";

        // The program is called by its full path but gets the output file as a bare name, which
        // works because it starts in the output folder. For news on slot 1 that name is
        // news1-1.velk.
        std::vector<std::string> expected = {"program=" + dir.AppDir() + "plugins/" + c.program,
                                             "arg=[" + outputName + "]"};
        for (const std::string& argument : c.arguments) expected.push_back("arg=[" + argument + "]");
        // The recorder prints its folder with links resolved, so the expected path is resolved as
        // well.
        expected.push_back("cwd=" + fs::canonical(dir.path() / "output").string());
        EXPECT_EQ(Lines(dir.Read("record.txt")), expected);
        // The output file is gone and nothing that a shell would have done happened.
        EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
        // A shell reading the argument text would have run "touch pwned".
        EXPECT_FALSE(dir.Exists("pwned"));
    }
}

TEST(PluginCommandLine, RefusedNamesStartNothing) {
    // Each decoy would record that it ran if the name reached it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"#RUN ..\\tool", "a name with a backslash"},
        {"#RUN ../tool", "a name that climbs out"},
        {"#RUN a/b", "a name with a slash"},
        {"#RUN ..", "the parent folder"},
        {"#RUN ..x", "any name holding two dots"},
        {"#RUN  x", "two blanks: an empty name, not x"},
        {std::string("#RUN x\0y", 8), "a NUL in the name: the system would read x"},
    };
    TestServer server;
    const TempAppDir& dir = server.dir();
    const std::string decoy = "echo \"$0\" >> " + dir.AppDir() + "ran.txt\nprintf 'decoy\\n' > \"$1\"\n";
    WriteProgram(dir, "tool", decoy);
    WriteProgram(dir, "plugins/a/b", decoy);
    WriteProgram(dir, "plugins/..x", decoy);
    WriteProgram(dir, "plugins/x", decoy);
    for (const auto& [line, name] : cases) {
        SCOPED_TRACE(name);
        dir.Write("HTML/p.velk", "#REALTIME\nbefore\n" + line + "\nafter\n");
        EXPECT_EQ(BodyOf(server.Get("/p.velk")), "before\rafter\r");
        server.WaitIdle();
        EXPECT_FALSE(dir.Exists("ran.txt"));
    }
}

TEST(PluginCommandLine, NulInTheArgumentsStartsNothingAndReadsNoOutput) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    WriteProgram(dir, "plugins/rec", kRecorder);
    // The slot is not known beforehand, so every possible one gets a leftover file. If one were
    // read, "stale" would show up in the body.
    for (int id = 1; id <= server.server().settings().MaxClients; ++id)
        dir.Write("output/rec" + std::to_string(id) + ".velk", "stale\n");
    dir.Write("HTML/p.velk", "before\n#RUN rec #P1\nafter\n");
    // Bytes keeps the NUL inside the request, so #P1 becomes three bytes, a, NUL and b. An
    // argument in a C string would end at the NUL, so the run is refused as a whole and not
    // started with a shortened argument.
    EXPECT_EQ(BodyOf(server.Request(Bytes("GET /p.velk?x=a\0b HTTP/1.1\r\n\r\n"))), "before\rafter\r");
    server.WaitIdle();
    EXPECT_FALSE(dir.Exists("record.txt"));
    // The leftovers are all still there: the refused run neither made a file nor removed one.
    EXPECT_EQ(FolderNames(dir.path() / "output").size(), std::size_t(server.server().settings().MaxClients));
}

TEST(PluginStart, ProgramThatCannotStartAddsNothingAndEndsItsRepetition) {
    struct Case {
        const char* name;
        std::string line;
        // Prepares the app folder for the case. The lambdas in the table capture nothing, so they
        // convert to this plain function pointer.
        void (*prepare)(const TempAppDir&);
    };
    const std::vector<Case> cases = {
        {"no such program", "#RUN nothing", [](const TempAppDir&) {}},
        {"not executable", "#RUN plain",
         [](const TempAppDir& dir) {
             dir.Write("plugins/plain", "#!/bin/sh\necho ran > " + dir.AppDir() + "ran.txt\n");
             fs::permissions(dir.path() / "plugins/plain", fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"no #! line", "#RUN bare",
         [](const TempAppDir& dir) {
             dir.Write("plugins/bare", "echo ran > " + dir.AppDir() + "ran.txt\n");
             fs::permissions(dir.path() / "plugins/bare", fs::perms::owner_all);
         }},
        {"a folder", "#RUN folder", [](const TempAppDir& dir) { fs::create_directory(dir.path() / "plugins/folder"); }},
        {"no working folder", "#RUN tool",
         [](const TempAppDir& dir) {
             WriteProgram(dir, "plugins/tool", "echo ran > " + dir.AppDir() + "ran.txt\n");
             // The program itself could start; only the folder it would be started in is missing.
             fs::remove_all(dir.path() / "output");
         }},
    };
    for (const Case& c : cases) {
        // Each case runs once as a plain page and once in realtime, where the failed start must
        // end the cycles or Get would not return.
        for (bool realtime : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (realtime ? ", realtime" : ""));
            TestServer server;
            const TempAppDir& dir = server.dir();
            c.prepare(dir);
            dir.Write("HTML/p.velk", std::string(realtime ? "#REALTIME\n" : "") + "before\n" + c.line + "\nafter\n");
            EXPECT_EQ(BodyOf(server.Get("/p.velk")), "before\rafter\r");
            server.WaitIdle();
            EXPECT_FALSE(dir.Exists("ran.txt"));
        }
    }
}

TEST(PluginStart, OutputLeftUnderTheRunsNameIsNeverRead) {
    // A file of a run's name can only be left by an earlier start of the server (run
    // numbers count from 1 again): it is removed before the program starts, never run.
    struct Case {
        const char* name;
        std::string program;  // written to plugins/ghost when not empty
        bool executable;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"a program that writes nothing", "true\n", true, "after\r"},
        {"a program that writes its own: only that is run", "printf 'fresh\\n' > \"$1\"\n", true, "fresh\rafter\r"},
        {"no program", "", false, "after\r"},
        {"a program that cannot start", "true\n", false, "after\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        const TempAppDir& dir = server.dir();
        if (!c.program.empty()) {
            WriteProgram(dir, "plugins/ghost", c.program);
            // Readable but not executable, so the program is found and still cannot start.
            if (!c.executable) fs::permissions(dir.path() / "plugins/ghost", fs::perms::owner_read);
        }
        // The slot is not known in advance: one stale output file for each, under the
        // first run's name and under the name without a run number.
        for (int id = 1; id <= server.server().settings().MaxClients; ++id) {
            // Two leftovers for each slot: one under the name the first run will use and one
            // without a run number.
            dir.Write("output/ghost" + std::to_string(id) + "-1.velk", "ghost\n");
            dir.Write("output/ghost" + std::to_string(id) + ".velk", "ghost\n");
        }
        // Cases whose program cannot start run in realtime, so they also show that the cycles end.
        dir.Write("HTML/p.velk", std::string(c.executable ? "" : "#REALTIME\n") + "#RUN ghost\nafter\n");
        EXPECT_EQ(BodyOf(server.Get("/p.velk")), c.body);
        server.WaitIdle();
        // Only the file with the run's own name is gone, whether or not the program started. With
        // 20 slots, 40 files are written and 39 remain; those of other slots and those without a
        // number are left alone.
        EXPECT_EQ(FolderNames(dir.path() / "output").size(), std::size_t(2 * server.server().settings().MaxClients - 1));
    }
}

TEST(PluginStart, ProgramRunsInACleanProcess) {
    // A worker may carry blocked signals and a raised priority; the program gets neither.
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // Blocked before the server is made, because new threads inherit the mask of the thread that
    // creates them. The test's own mask is put back once the server stands.
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    // An ignored signal stays ignored across exec, unlike one with a handler, so the server has to
    // reset it for the program.
    auto pipeBefore = ::signal(SIGPIPE, SIG_IGN);
    ::setenv("VELK_PLUGIN_TEST", "from the server", 1);
    TestServer server;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    const TempAppDir& dir = server.dir();
    // The probe writes each finding to a file beside the app's folders. What it prints must be
    // lost, so the body holds only the line from its output file.
    WriteProgram(dir, "plugins/probe",
                 "ls -l /proc/self/fd/ > ../fds.txt\n"
                 "grep '^SigIgn' /proc/self/status > ../ignored.txt\n"
                 "cut -d' ' -f19 /proc/$$/stat > ../nice.txt\n"
                 "printf '%s\\n' \"$VELK_PLUGIN_TEST\" > ../env.txt\n"
                 "echo 'to the void'\n"
                 "echo 'to the void' >&2\n"
                 "printf 'probed\\n' > \"$1\"\n");
    // A shell clears its blocked signals when it starts, so this probe is no shell.
    dir.Write("plugins/signals",
              "#!/usr/bin/perl\n"
              "open(my $in, '<', '/proc/self/status') or die; open(my $out, '>', '../signals.txt') or die;\n"
              "print $out grep { /^SigBlk/ } <$in>;\n");
    fs::permissions(dir.path() / "plugins/signals", fs::perms::owner_all);
    dir.Write("HTML/p.velk", "#RUN probe\n#RUN signals\n");
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), "probed\r");
    server.WaitIdle();
    ::unsetenv("VELK_PLUGIN_TEST");
    ::signal(SIGPIPE, pipeBefore);

    // Only /dev/null on standard input and output, the pipe the server reads for its
    // notes on standard error, the listing's own file and folder: no socket, pipe or file
    // of the server.
    const std::string record = dir.path().string() + "/fds.txt";
    // Each open descriptor is a line ending in "number -> target"; lines without an arrow, such as
    // the listing's total, are skipped.
    for (const std::string& line : Lines(dir.Read("fds.txt"))) {
        std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        std::string target = line.substr(arrow + 4);
        // The blank before the 2 matters: the text for descriptor 12 also ends in 2, but not in
        // blank and 2.
        const bool standardError = line.substr(0, arrow).ends_with(" 2");
        // The listing shows resolved paths, so the record file is resolved before comparing. A
        // target below /proc is the folder that the listing itself has open.
        EXPECT_TRUE(target == "/dev/null" || fs::path(target) == fs::canonical(record) ||
                    target.rfind("/proc/", 0) == 0 || (standardError && target.rfind("pipe:", 0) == 0))
            << line;
    }
    // No bit set: SIGTERM, blocked when the server was made, did not reach the program.
    EXPECT_EQ(dir.Read("signals.txt"), "SigBlk:\t0000000000000000\n");
    // The C library keeps its own two signals above 31 ignored; none of the usual ones is.
    std::string ignored = dir.Read("ignored.txt");
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
    // The hexadecimal mask begins after the 8 characters of the label. Signal n is bit n-1, so
    // 0x7fffffff covers signals 1 to 31; an ignored SIGPIPE, number 13, would show as 0x1000.
    EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & 0x7fffffffull, 0u) << ignored;
    errno = 0;
    int normal = getpriority(PRIO_PROCESS, id_t(::getpid()));
    // The probe's nice value must be that of the test process, so a priority raised for a worker
    // thread is not handed on.
    EXPECT_EQ(dir.Read("nice.txt"), std::to_string(normal) + "\n");
    EXPECT_EQ(dir.Read("env.txt"), "from the server\n");
}

// A server started at a raised priority runs its workers at it too, and its programs
// keep it: the process's own priority is the normal one, however high.
TEST(PluginStart, ProgramOfAServerStartedRaisedRunsAtItsPriority) {
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    if (errno != 0 || setpriority(PRIO_PROCESS, 0, -20) != 0) GTEST_SKIP() << "no right to raise the priority";
    {
        TestServer server;
        const TempAppDir& dir = server.dir();
        WriteProgram(dir, "plugins/probe", "cut -d' ' -f19 /proc/$$/stat > ../nice.txt\nprintf 'probed\\n' > \"$1\"\n");
        dir.Write("HTML/p.velk", "#RUN probe\n");
        EXPECT_EQ(BodyOf(server.Get("/p.velk")), "probed\r");
        server.WaitIdle();
        EXPECT_EQ(dir.Read("nice.txt"), "-20\n");
    }
    setpriority(PRIO_PROCESS, 0, before);
}

TEST(PluginOutput, LinesRunInPlaceOfTheRunLine) {
    for (const cases::PluginOutputCase& c : cases::kPluginOutputs) {
        SCOPED_TRACE(c.name);
        TestServer server;
        const TempAppDir& dir = server.dir();
        // The output is kept in a file and copied by the plug-in, so its bytes reach the server
        // without going through the shell's quoting.
        dir.Write("out.txt", c.output);
        WriteProgram(dir, "plugins/out", "cat ../out.txt > \"$1\"\n");
        // Prints its two arguments, so a #RUN line within plug-in output shows what was handed on.
        WriteProgram(dir, "plugins/inner", "printf 'inner [%s %s]\\n' \"$2\" \"$3\" > \"$1\"\n");
        // Keeps its count in a file, as every cycle starts a new process. The first run switches
        // realtime on from within the output and the third switches it off, so a page with it ends
        // after three runs.
        WriteProgram(dir, "plugins/counter",
                     "n=$(cat ../count.txt 2>/dev/null || echo 0); n=$((n+1)); echo $n > ../count.txt\n"
                     "case $n in 1) printf '#REALTIME\\nrun 1\\n' ;; 3) printf 'run 3\\n#NOREALTIME\\n' ;;"
                     " *) printf 'run %s\\n' $n ;; esac > \"$1\"\n");
        dir.Write("HTML/p.velk", c.page);
        EXPECT_EQ(BodyOf(server.Get("/p.velk?q=v")), c.body);
        server.WaitIdle();
        EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
    }
}

TEST(PluginOutput, EndInOutputFinishesTheRequestAndStillDeletesTheFile) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    dir.Write("system/404.velk", "not here\n");
    WriteProgram(dir, "plugins/out", "printf 'before\\n#END 404\\nnever\\n' > \"$1\"\n");
    dir.Write("HTML/p.velk", "page\n#RUN out\npage after\n");
    std::string response = server.Get("/p.velk");
    server.WaitIdle();
    // #END 404 in the output acts as it would in the page: the text collected so far is dropped
    // and the error page answers.
    EXPECT_NE(response.find("not here\r"), std::string::npos) << response;
    // "page" covers both lines of the page, the one before the #RUN and the one after it.
    for (const char* absent : {"before", "never", "page"}) EXPECT_EQ(response.find(absent), std::string::npos) << absent;
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
}

TEST(PluginOutput, OutputThatRunsItselfStopsAtTheDepthBound) {
    // The server's own bound, so the worker's stack is shown to hold it.
    TestServer server;
    const TempAppDir& dir = server.dir();
    const int depth = server.server().settings().MaxPluginDepth;
    // Every level prints one line and then runs itself, so the number of lines equals the number
    // of runs that took place.
    WriteProgram(dir, "plugins/self", "printf 'level\\n#RUN self\\n' > \"$1\"\n");
    std::string levels;
    // With a bound of 3 the body is three times "level" and then "end": the run beyond the bound
    // adds nothing and the page goes on.
    for (int i = 0; i < depth; ++i) levels += "level\r";
    dir.Write("HTML/p.velk", "#RUN self\nend\n");
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), levels + "end\r");
    server.WaitIdle();
    // The bound counts nesting only: the next run starts again from the page.
    dir.Write("HTML/p.velk", "#RUN self\n#RUN self\n");
    // The second #RUN reaches the full depth again, so the count has gone back to the page's level
    // after the first.
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), levels + levels);
    server.WaitIdle();
}

TEST(PluginOutput, ConnectionsRunningOnePluginKeepTheirOwnOutput) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    // The pause makes runs of different connections overlap. Each writes the number it was given,
    // so a mixed-up file shows as a wrong number.
    WriteProgram(dir, "plugins/echo", "sleep 0.05\nprintf 'got %s\\n' \"$2\" > \"$1\"\n");
    dir.Write("HTML/p.velk", "#RUN echo #ID\n#ID\n");
    constexpr int kClients = 6;
    // Sized before the threads start: each writes only its own element and the vector never moves,
    // so no lock is needed.
    std::vector<std::string> bodies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { bodies[std::size_t(i)] = BodyOf(server.Get("/p.velk")); });
    for (std::thread& client : clients) client.join();
    server.WaitIdle();
    for (const std::string& body : bodies) {
        std::vector<std::string> lines = Lines(body, '\r');
        ASSERT_EQ(lines.size(), 2u) << body;
        // The plug-in's line must carry the same number that the page prints for its own
        // connection.
        EXPECT_EQ(lines[0], "got " + lines[1]);
    }
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
}

TEST(PluginRealtime, StreamArrivesLineByLineUntilAnOutputEndsIt) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    // The second cycle waits until the test has seen the first line arrive, which shows
    // the line went out while the page was still running.
    WriteProgram(dir, "plugins/ticker",
                 "n=$(cat ticks 2>/dev/null || echo 0); n=$((n+1)); echo $n > ticks\n"
                 "if [ $n -eq 2 ]; then i=0; while [ ! -f go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; fi\n"
                 "if [ $n -ge 4 ]; then printf 'tick %s\\n#NOREALTIME\\n' $n > \"$1\";\n"
                 "else printf 'tick %s\\n#SENDBUFFER\\n#SLEEP 5\\n' $n > \"$1\"; fi\n");
    // The plug-in's output holds #SENDBUFFER, so each tick is sent in its own cycle. "done" is
    // reached only once an output has switched realtime off.
    dir.Write("HTML/clock.velk", "#REALTIME\n#RUN ticker\ndone\n");

    RawClient client(server.port());
    client.Send("GET /clock.velk HTTP/1.1\r\n\r\n");
    std::string received;
    ReadUntil(client, received, "tick 1\r");
    // Exactly the first tick and no head: the second cycle is still waiting for the file go, so
    // nothing more can have been sent.
    EXPECT_EQ(received, "tick 1\r");
    // Written to output because that is the folder the program looks in. Without it the wait ends
    // after about 30 seconds, 3000 pauses of 10 ms.
    dir.Write("output/go", "");
    received += client.ReadAll();
    server.WaitIdle();

    // The fourth tick has no #SENDBUFFER, so it stays in the buffer and is sent behind the final
    // head.
    const std::string streamed = "tick 1\rtick 2\rtick 3\r";
    ASSERT_EQ(received.substr(0, streamed.size()), streamed);
    std::string last = received.substr(streamed.size());
    EXPECT_EQ(BodyOf(last), "tick 4\rdone\r");
    // "tick 4" and its CR are 7 bytes, "done" and its CR are 5: together 12. The ticks already
    // sent are not counted.
    EXPECT_NE(HeadOf(last).find("Content-Length: 12\r\n"), std::string::npos) << last;
    // Only the test's own two files are left; the output file of each of the four runs has been
    // removed.
    EXPECT_EQ(FolderNames(dir.path() / "output"), (std::vector<std::string>{"go", "ticks"}));
    EXPECT_EQ(ZombieChildren(), 0);
}

TEST(PluginRealtime, ClientThatGoesAwayEndsTheCyclesThroughTheFailedSend) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    WriteProgram(dir, "plugins/forever", "printf 'tick\\n#SENDBUFFER\\n#SLEEP 2\\n' > \"$1\"\n");
    // No output ever ends the repetition, so nothing but the failing connection can finish this
    // page.
    dir.Write("HTML/clock.velk", "#SENDSMALLHEAD\n#REALTIME\n#RUN forever\nnever\n");

    auto client = std::make_unique<RawClient>(server.port());
    client->Send("GET /clock.velk HTTP/1.1\r\n\r\n");
    std::string received;
    // Two ticks show that the page is repeating before the client leaves.
    ReadUntil(*client, received, "tick\rtick\r");
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
    // Drops the connection while the page runs, so that a later send fails. WaitIdle would not see
    // an idle server if the cycles went on.
    client->Reset();
    server.WaitIdle();

    EXPECT_EQ(server.LastRow()[std::size_t(LogColumn::Status)], "aborted");
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
    EXPECT_EQ(ZombieChildren(), 0);
}

// "p" on connection 11 and "p1" on connection 1 would both write p11.velk.
TEST(PluginOutput, RunsWhoseOutputNamesWouldMeetGetNamesOfTheirOwn) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    // Holds a connection (and its slot) until the test lets it go.
    WriteProgram(dir, "plugins/hold",
                 "i=0; while [ ! -f go$2 ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n");
    // Hands back its private line at once, then stays running until let go.
    WriteProgram(dir, "plugins/p",
                 "printf 'private of %s\\n' \"$2\" > \"$1\"\necho \"$1\" > ../p-name.txt\n"
                 "i=0; while [ ! -f go-p ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n");
    // Writes nothing of its own.
    WriteProgram(dir, "plugins/p1", "echo \"$1\" > ../p1-name.txt\n");
    // Each page hands #ID to its plug-in, so a holder on slot 3 waits for a file named go3 and can
    // be released alone.
    dir.Write("HTML/hold.velk", "#RUN hold #ID\n");
    dir.Write("HTML/a.velk", "#ID\n#RUN p #ID\n");
    dir.Write("HTML/b.velk", "#ID\n#RUN p1 #ID\n");
    dir.Write("HTML/plain.htm", "plain");
    // Slot numbers count from 1, the list from 0. A socket other than 0 shows that the connection
    // has taken its slot.
    auto slotSocket = [&](int id) { return server.server().Slots()[std::size_t(id - 1)].Socket; };

    std::vector<std::unique_ptr<RawClient>> holders;
    // The holders connect one after another, each waiting until its slot is taken, so they fill
    // slots 1 to 10 in order and the next client gets 11.
    for (int id = 1; id <= 10; ++id) {
        holders.push_back(std::make_unique<RawClient>(server.port()));
        holders.back()->Send("GET /hold.velk HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(WaitFor([&] { return slotSocket(id) != 0; }));
    }
    RawClient a(server.port());
    a.Send("GET /a.velk HTTP/1.1\r\n\r\n");
    // The program writes its private line before this file, so once the file exists the line is
    // there to be read by mistake.
    ASSERT_TRUE(WaitFor([&] { return dir.Exists("p-name.txt"); }));
    // Slot 1 goes free; the listener already waits with slot 12, so a passing request
    // takes that and the next one gets slot 1.
    dir.Write("output/go1", "");
    ASSERT_TRUE(WaitFor([&] { return !server.server().Slots()[0].Busy; }));
    EXPECT_EQ(BodyOf(server.Get("/plain.htm")), "plain");
    // Runs p1 on slot 1 while p on slot 11 is still running. Plug-in name and slot number give p11
    // for both, and p1 writes nothing, so any line in this answer beyond the number would be the
    // other visitor's.
    std::string b = BodyOf(server.Get("/b.velk"));
    dir.Write("output/go-p", "");
    std::string aBody = BodyOf(a.ReadAll());
    // Lets the remaining holders go; their answers are read to the end before the server is
    // expected to be idle.
    for (int id = 2; id <= 10; ++id) dir.Write("output/go" + std::to_string(id), "");
    for (auto& holder : holders) holder->ReadAll();
    server.WaitIdle();

    EXPECT_EQ(aBody, "11\rprivate of 11\r");
    EXPECT_EQ(b, "1\r");
    // Each run has a number of its own behind the name.
    const std::string pName = dir.Read("p-name.txt"), p1Name = dir.Read("p1-name.txt");
    EXPECT_EQ(pName.rfind("p11-", 0), 0u) << pName;
    EXPECT_EQ(p1Name.rfind("p11-", 0), 0u) << p1Name;
    // The part up to the hyphen is the same for both; the run number behind it is what keeps them
    // apart.
    EXPECT_NE(pName, p1Name);
}

// A plug-in that starts a child and then never ends: one that ends on SIGTERM, one that
// ignores it and must be killed after the grace, one that ends on it while its child
// ignores it. It writes its own pid and its child's to pids.txt beside the app's folders
// (WaitForPluginPids).
struct HangingProgram {
    const char* name;
    std::string prologue;
    int graceMs;
    std::string afterChild = "";  // run once the child is started
};

const std::vector<HangingProgram>& HangingPrograms() {
    static const std::vector<HangingProgram> programs = {
        {"ends on SIGTERM", "", 60000},
        {"ignores SIGTERM: SIGKILL after the grace", "trap '' TERM\n", 50},
        {"ends on SIGTERM, its child ignores it: SIGKILL after the grace", "trap '' TERM\n", 50, "trap - TERM\n"},
    };
    return programs;
}

void WriteHangingProgram(const TempAppDir& dir, const HangingProgram& program) {
    WriteProgram(dir, "plugins/hang",
                 program.prologue + "sleep 600 &\n" + program.afterChild +
                     "echo \"$$ $!\" > ../pids.tmp && mv ../pids.tmp ../pids.txt\n"
                     "while :; do sleep 1; done\n");
}

TEST(PluginShutdown, StopEndsRunningProgramsAndWhatTheyStarted) {
    for (const HangingProgram& c : HangingPrograms()) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.PluginEndGraceMs = c.graceMs;
        TestServer server(settings);
        const TempAppDir& dir = server.dir();
        WriteHangingProgram(dir, c);
        dir.Write("HTML/p.velk", "#RUN hang\nafter\n");
        RawClient client(server.port());
        client.Send("GET /p.velk HTTP/1.1\r\n\r\n");
        auto [plugin, child] = WaitForPluginPids(dir);
        ASSERT_GT(plugin, 0);
        ASSERT_GT(child, 0);

        server.server().Stop();
        EXPECT_TRUE(WaitFor([plugin = plugin, child = child] { return ProcessGone(plugin) && ProcessGone(child); }));
        // A page without its plug-in's part would look complete: it ends unanswered.
        EXPECT_EQ(client.ReadAll(), "");
        server.WaitIdle();
        EXPECT_EQ(server.LastRow()[int(LogColumn::HTTP)], "aborted");
    }
}

// The system log's lines so far.
std::vector<std::string> SystemLog(Server& server) {
    MonitorModel& monitor = server.monitor();
    // Read once and used for both start and length, so the two fit together.
    int64_t base = monitor.SystemLogBase();
    return monitor.GetSystemLogLines(base, std::size_t(monitor.SystemLogEnd() - base));
}

// True only for exactly one such line, so a message logged twice fails as a missing one does.
bool Logged(Server& server, const std::string& line) {
    std::vector<std::string> lines = SystemLog(server);
    return std::count(lines.begin(), lines.end(), line) == 1;
}

TEST(PluginRuns, LateWriteOfAnEndedRunReachesNoLaterVisitor) {
    // One slot, so both visitors land on it.
    Settings settings = TestSettings();
    settings.MaxClients = 1;
    TestServer server(settings);
    const TempAppDir& dir = server.dir();
    // The first run leaves a child behind that writes the run's output file once let go;
    // the second writes nothing.
    WriteProgram(dir, "plugins/late",
                 "echo \"$1\" >> ../names.txt\n"
                 "[ -f ../second ] && exit 0\n"
                 "( i=0; while [ ! -f ../go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                 "  printf 'private of A\\n' > \"$1\"; echo $$ > ../written ) &\n"
                 "echo $! > ../child.txt\n");
    dir.Write("HTML/p.velk", "#ID\n#RUN late\nafter\n");
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), "1\rafter\r");
    server.WaitIdle();
    // Set between the two requests: it makes the second run write nothing, so any line from a
    // plug-in in the second answer could only come from the first run's child.
    dir.Write("second", "");
    dir.Write("go", "");
    // The child creates this file after its late write, so the write is known to have happened
    // before the second visitor comes.
    ASSERT_TRUE(WaitFor([&] { return dir.Exists("written"); }));
    // The same slot, the same plug-in: only the name tells the runs apart.
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), "1\rafter\r");
    server.WaitIdle();
    // Same plug-in and same slot: only the run number changes, from 1 to 2, so the late write went
    // to a name the second run never reads.
    EXPECT_EQ(Lines(dir.Read("names.txt")), (std::vector<std::string>{"late1-1.velk", "late1-2.velk"}));
    // The writer was the server's to reap, and its late file goes with its group.
    pid_t child = std::stoi(dir.Read("child.txt"));
    // Tick is called by hand on each try to let the server clean up. A dead process that was not
    // yet reaped still answers kill with signal 0, so a failure here means that it is gone
    // entirely.
    EXPECT_TRUE(WaitFor([&] {
        server.server().Tick();
        return ::kill(child, 0) != 0 && FolderNames(dir.path() / "output").empty();
    }));
    EXPECT_EQ(ZombieChildren(), 0);
}

// What ended runs left behind in sessions of their own comes to the server when it ends,
// and the timer reaps it; a child that is not a plug-in's (in the server's own group)
// is left to whoever started it, and a running run goes on undisturbed.
TEST(PluginRuns, TheTimerReapsOnlyWhatEndedRunsLeftBehind) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    // Leaves a child in a session of its own, which ends once let go ($2 names it).
    WriteProgram(dir, "plugins/leave",
                 "setsid sh -c 'echo $$ > ../$0.tmp && mv ../$0.tmp ../$0.txt\n"
                 "i=0; while [ ! -f ../go-$0 ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done' $2 &\n"
                 "printf 'left\\n' > \"$1\"\n");
    WriteProgram(dir, "plugins/hold",
                 "touch ../holding\ni=0; while [ ! -f ../go-hold ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                 "printf 'held\\n' > \"$1\"\n");
    dir.Write("HTML/first.velk", "#RUN leave first\n");
    dir.Write("HTML/second.velk", "#RUN leave second\n");
    dir.Write("HTML/hold.velk", "#RUN hold\n");
    auto orphan = [&](const std::string& name) {
        EXPECT_TRUE(WaitFor([&] { return dir.Exists(name + ".txt"); }));
        return dir.Exists(name + ".txt") ? pid_t(std::stoi(dir.Read(name + ".txt"))) : pid_t(0);
    };
    auto ended = [](pid_t pid) {
        return WaitFor([pid] {
            std::optional<ProcessInfo> info = ReadProcessInfo(pid);
            return info && info->Ended();
        });
    };

    EXPECT_EQ(BodyOf(server.Get("/first.velk")), "left\r");
    server.WaitIdle();
    const pid_t first = orphan("first");
    // A child of this process in its own group, ended and not reaped yet.
    const pid_t own = ::fork();
    if (own == 0) ::_exit(7);
    ASSERT_GT(own, 0);
    EXPECT_EQ(BodyOf(server.Get("/second.velk")), "left\r");
    server.WaitIdle();
    const pid_t second = orphan("second");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    RawClient holding(server.port());
    holding.Send("GET /hold.velk HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(WaitFor([&] { return dir.Exists("holding"); }));
    dir.Write("go-first", "");
    dir.Write("go-second", "");
    EXPECT_TRUE(ended(own));
    EXPECT_TRUE(ended(first));
    EXPECT_TRUE(ended(second));

    // A tick while a program is being started leaves the reaping to a later one.
    EXPECT_TRUE(WaitFor([&] {
        server.server().Tick();
        return !ReadProcessInfo(first) && !ReadProcessInfo(second);
    }));
    int status = 0;
    EXPECT_EQ(::waitpid(own, &status, WNOHANG), own);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    dir.Write("go-hold", "");
    EXPECT_EQ(BodyOf(holding.ReadAll()), "held\r");
    server.WaitIdle();
    EXPECT_EQ(ZombieChildren(), 0);
}

// Whether a thread of this process holds a process descriptor (a plug-in's worker does
// while it waits for its program).
bool HoldsAProcessDescriptor() {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() == "anon_inode:[pidfd]") return true;
    }
    return false;
}

// Descriptors that run out while a page runs its plug-ins. The first program holds the
// run while the rest are taken; what its own end frees is what the nested run it hands
// back finds. Without a pipe for standard error the program still runs and the page goes
// on (what it wrote there is lost); with no descriptor left to open its output file the
// page cannot be made.
TEST(PluginRuns, DescriptorsThatRunOutDuringANestedRun) {
    struct Case {
        const char* name;
        int left;  // free while the first program runs: its end frees two, and takes one
        bool made;
    };
    const std::vector<Case> cases = {
        {"none left for the error pipe nor the output file", 0, false},
        {"a pipe, but no copy above 2 of its reading end", 2, true},
        {"a pipe, but no copy above 2 of its writing end", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.PluginWatchMs = 5;  // a wait without a process descriptor looks this often
        TestServer server(settings);
        const TempAppDir& dir = server.dir();
        WriteProgram(dir, "plugins/first",
                     "trap 'go=1' USR1\nprintf '%s' \"$1\" > ../name.txt\n"
                     "echo $$ > ../first.tmp && mv ../first.tmp ../first.txt\n"
                     "i=0; while [ -z \"$go\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                     "printf '#RUN nested\\n' > \"$1\"\n");
        // Still running when its worker begins to wait, so that wait meets the shortage too.
        WriteProgram(dir, "plugins/nested", "sleep 0.05\necho lost >&2\nprintf 'nested\\n' > \"$1\"\nexit 1\n");
        dir.Write("HTML/p.velk", "before\n#RUN first\nafter\n");
        RawClient client(server.port());
        client.Send("GET /p.velk HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(WaitFor([&] { return dir.Exists("first.txt"); }));
        ASSERT_TRUE(WaitFor(HoldsAProcessDescriptor));
        const pid_t first = std::stoi(dir.Read("first.txt"));
        const std::string firstName = dir.Read("name.txt");  // "first" + ClientID + "-1.velk"
        std::string response;
        {
            DescriptorsLeft left(c.left);
            ::kill(first, SIGUSR1);
            response = client.ReadAll();
        }
        server.WaitIdle();
        if (c.made) {
            EXPECT_EQ(BodyOf(response), "before\rnested\rafter\r");
            EXPECT_TRUE(Logged(server.server(), "\\p.velk:2: #RUN nested: plugins/nested exited with status 1 "
                                                "and wrote nothing on standard error"));
        } else {
            EXPECT_EQ(WithoutDate(response), RefusalAnswer("500 Internal Server Error"));
            const std::string id = firstName.substr(5, firstName.size() - 5 - 7);
            EXPECT_TRUE(Logged(server.server(), "cannot open output/nested" + id + "-2.velk"));
        }
        EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
        EXPECT_EQ(ZombieChildren(), 0);
    }
}

// A late output file is removed from the output folder itself: once a link has taken
// the folder's place, nothing is removed through it.
TEST(PluginRuns, LateOutputIsNeverRemovedThroughALinkInTheFoldersPlace) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    WriteProgram(dir, "plugins/late",
                 "printf '%s' \"$1\" > ../name.txt\n"
                 "( i=0; while [ ! -f ../go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                 "  printf 'late\\n' > \"$1\"; echo $$ > ../written ) &\n"
                 "echo $! > ../child.txt\n");
    dir.Write("HTML/p.velk", "#RUN late\nafter\n");
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), "after\r");
    server.WaitIdle();
    const std::string name = dir.Read("name.txt");
    const pid_t child = std::stoi(dir.Read("child.txt"));
    // Still running: its group is kept.
    server.server().Tick();
    ASSERT_EQ(::kill(child, 0), 0);

    fs::rename(dir.path() / "output", dir.path() / "output-before");
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "output");
    dir.Write("elsewhere/" + name, "not the server's\n");
    dir.Write("go", "");
    ASSERT_TRUE(WaitFor([&] { return dir.Exists("written"); }));
    EXPECT_TRUE(WaitFor([&] {
        server.server().Tick();
        return ::kill(child, 0) != 0;
    }));
    EXPECT_EQ(dir.Read("elsewhere/" + name), "not the server's\n");
    EXPECT_EQ(ZombieChildren(), 0);
}

TEST(PluginRuns, RunWhoseClientHasGoneEndsWithItsGroupUnanswered) {
    for (const HangingProgram& c : HangingPrograms()) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.PluginEndGraceMs = c.graceMs;
        TestServer server(settings);
        const TempAppDir& dir = server.dir();
        WriteHangingProgram(dir, c);
        dir.Write("HTML/p.velk", "#SENDSMALLHEAD\n#RUN hang\nafter\n");
        auto client = std::make_unique<RawClient>(server.port());
        client->Send("GET /p.velk HTTP/1.1\r\n\r\n");
        auto [plugin, child] = WaitForPluginPids(dir);
        ASSERT_GT(plugin, 0);
        ASSERT_GT(child, 0);
        client.reset();
        EXPECT_TRUE(WaitFor([plugin = plugin, child = child] { return ProcessGone(plugin) && ProcessGone(child); }));
        server.WaitIdle();
        EXPECT_EQ(server.LastRow()[std::size_t(LogColumn::Status)], "aborted");
        EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
        // The run reaps all that SIGTERM ends. Members that SIGKILL ends only after the
        // grace after it (a loaded machine) come to the server later: its tick reaps them.
        if (c.graceMs >= 1000)
            EXPECT_EQ(ZombieChildren(), 0);
        else
            EXPECT_TRUE(WaitFor([&] {
                server.server().Tick();
                return ZombieChildren() == 0;
            }));
    }
}

TEST(PluginRuns, RunPastItsTimeOrOutputBoundIsEnded) {
    // The output cases get a time limit that a slow machine cannot reach before the
    // output bound: the bound, not the clock, must be what ends them.
    struct Case {
        const char* name;
        std::string program;
        int timeLimitMs;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"still running at the time limit", "sleep 600 &\nwhile :; do sleep 1; done\n", 300,
         "Plug-in p ran past 300 ms: ended"},
        {"more output than the bound, then ended", "head -c 5000 /dev/zero | tr '\\0' 'x' > \"$1\"\n", 60000,
         "Plug-in p wrote more than 4096 bytes: ended"},
        {"more output than the bound while still running",
         "head -c 5000 /dev/zero | tr '\\0' 'x' > \"$1\"\nwhile :; do sleep 1; done\n", 60000,
         "Plug-in p wrote more than 4096 bytes: ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.PluginTimeLimitMs = c.timeLimitMs;
        settings.PluginOutputLimitBytes = 4096;
        settings.PluginWatchMs = 5;
        TestServer server(settings);
        const TempAppDir& dir = server.dir();
        WriteProgram(dir, "plugins/p", c.program);
        // Nothing sent yet: a server error. A head already sent: the connection ends there.
        for (bool headSent : {false, true}) {
            dir.Write("HTML/p.velk", std::string(headSent ? "#SENDSMALLHEAD\n" : "") + "before\n#RUN p\nafter\n");
            std::string response = server.Get("/p.velk");
            server.WaitIdle();
            if (headSent) {
                EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
                EXPECT_EQ(BodyOf(response), "") << response;
            } else {
                EXPECT_EQ(WithoutDate(response), RefusalAnswer("500 Internal Server Error")) << response;
            }
            EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
            EXPECT_EQ(ZombieChildren(), 0);
        }
        // One line for each run ended.
        std::vector<std::string> lines = SystemLog(server.server());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.logged), 2) << ::testing::PrintToString(lines);
    }
}

// A program may move itself out of the process group it was started in (into the
// server's own group, which it shares a session with): ending the group does not reach
// it, yet the run still ends at its time limit, and at shut-down. What it left in the
// group is ended too.
TEST(PluginRuns, ProgramThatLeftItsGroupIsStillEnded) {
    struct Case {
        const char* name;
        bool childStays;  // a child started before the move stays in the run's group
        bool stop;        // the server stops while it runs; else its time limit passes
    };
    const std::vector<Case> cases = {{"alone, time limit", false, false},
                                     {"its child stays in the group, time limit", true, false},
                                     {"alone, stop", false, true},
                                     {"its child stays in the group, stop", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        if (!c.stop) settings.PluginTimeLimitMs = 300;
        settings.PluginEndGraceMs = 50;
        settings.PluginWatchMs = 5;
        TestServer server(settings);
        const TempAppDir& dir = server.dir();
        // Ends on its own only after 30 s, and says so.
        dir.Write("plugins/p",
                  std::string("#!/usr/bin/perl\nuse POSIX ();\n") +
                      (c.childStays ? "if (fork() == 0) { exec('sleep', '600'); }\n" : "") +
                      "POSIX::setpgid(0, getpgrp(getppid())) or die \"setpgid: $!\";\n"
                      "open(my $p, '>', '../pid.tmp') or die; print $p \"$$\"; close $p; rename('../pid.tmp', '../pid.txt');\n"
                      "for (1 .. 3000) { select(undef, undef, undef, 0.01); }\n"
                      "open(my $f, '>', '../ended-itself'); close $f;\n",
                  true);
        dir.Write("HTML/p.velk", "before\n#RUN p\nafter\n");
        RawClient client(server.port());
        client.Send("GET /p.velk HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(WaitFor([&] { return dir.Exists("pid.txt"); }));
        const pid_t program = std::stoi(dir.Read("pid.txt"));
        if (c.stop) {
            server.server().Stop();
            EXPECT_EQ(client.ReadAll(), "");
        } else {
            EXPECT_EQ(WithoutDate(client.ReadAll()), RefusalAnswer("500 Internal Server Error"));
            EXPECT_TRUE(Logged(server.server(), "Plug-in p ran past 300 ms: ended"));
        }
        server.WaitIdle();
        EXPECT_TRUE(ProcessGone(program));
        EXPECT_FALSE(dir.Exists("ended-itself"));
        EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
        EXPECT_TRUE(WaitFor([&] {
            server.server().Tick();
            return ZombieChildren() == 0;
        }));
    }
}

// A zombie that stays in the run's group, the child of a process that moved to a group
// of its own and never reaps it, does not hold the run's end: the server cannot reap it
// and does not wait for it. Shut-down ends what is left, and nothing stays behind.
TEST(PluginRuns, RunEndsThoughItsGroupKeepsAZombieOfAnotherParent) {
    Settings settings = TestSettings();
    settings.PluginEndGraceMs = 50;
    TestServer server(settings);
    const TempAppDir& dir = server.dir();
    dir.Write("plugins/p",
              "#!/usr/bin/perl\nuse POSIX ();\n"
              "if (fork() == 0) {\n"
              "  my $zombie = fork();\n"
              "  POSIX::_exit(0) if $zombie == 0;\n"
              "  POSIX::setpgid(0, 0) or die \"setpgid: $!\";\n"
              "  open(my $f, '>', '../pids.tmp') or die; print $f \"$$ $zombie\"; close $f;\n"
              "  rename('../pids.tmp', '../pids.txt');\n"
              "  for (1 .. 3000) { select(undef, undef, undef, 0.01); }\n"
              "  POSIX::_exit(0);\n"
              "}\n"
              "for (1 .. 3000) { select(undef, undef, undef, 0.01); }\n",
              true);
    dir.Write("HTML/p.velk", "#SENDSMALLHEAD\n#RUN p\nafter\n");
    auto client = std::make_unique<RawClient>(server.port());
    client->Send("GET /p.velk HTTP/1.1\r\n\r\n");
    auto [parent, zombie] = WaitForPluginPids(dir);
    ASSERT_GT(parent, 0);
    ASSERT_GT(zombie, 0);
    ASSERT_TRUE(WaitFor([zombie = zombie] {
        std::optional<ProcessInfo> info = ReadProcessInfo(zombie);
        return info && info->Ended();
    }));
    client.reset();
    server.WaitIdle();
    EXPECT_EQ(server.LastRow()[std::size_t(LogColumn::Status)], "aborted");
    // The zombie's parent is a plug-in's leftover now, in a group of its own.
    EXPECT_FALSE(ProcessGone(parent));
    server.server().Stop();
    EXPECT_TRUE(WaitFor([parent = parent, zombie = zombie] { return ProcessGone(parent) && ProcessGone(zombie); }));
    EXPECT_TRUE(WaitFor([&] { return ZombieChildren() == 0; }));
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
}

TEST(PluginRuns, OutputAtTheBoundRunsReadPieceByPiece) {
    // A CR LF split by the read pieces (64 KiB) still ends one line.
    Settings settings = TestSettings();
    // Exactly the size of the output, 131074 bytes, so a bound that refused its own value would
    // fail here.
    settings.PluginOutputLimitBytes = 65535 + 2 + 65534 + 3;
    TestServer server(settings);
    const TempAppDir& dir = server.dir();
    // The lengths put both line ends across a 65536-byte edge. The first CR is byte 65535, the
    // last of piece one, and its LF opens piece two; the second CR is byte 131071, again with its
    // LF in the next piece.
    const std::string a(65535, 'a'), b(65534, 'b');
    dir.Write("out.txt", a + "\r\n" + b + "\r\nc");
    WriteProgram(dir, "plugins/out", "cat ../out.txt > \"$1\"\n");
    dir.Write("HTML/p.velk", "#RUN out\nend\n");
    // An LF taken as a line end of its own would add an empty line after the a's or the b's. The
    // last line, c, has no line end and still counts as one.
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), a + "\r" + b + "\rc\rend\r");
    server.WaitIdle();
}

TEST(PluginRuns, ACrThatEndsAReadPieceEndsItsLineWhateverFollows) {
    // The CR is the last byte of the first 64 KiB piece; the next piece starts a line.
    TestServer server;
    const TempAppDir& dir = server.dir();
    const std::string a(65535, 'a');
    dir.Write("out.txt", a + "\rb\r\nc");
    WriteProgram(dir, "plugins/out", "cat ../out.txt > \"$1\"\n");
    dir.Write("HTML/p.velk", "#RUN out\nend\n");
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), a + "\rb\rc\rend\r");
    server.WaitIdle();
}

// Once the server is stopping, a page that goes on starts no further program: it ends
// unanswered at its next #RUN. The page's worker is held in a send that the client does
// not read (far more than the socket buffers hold) until the server has begun to stop.
TEST(PluginShutdown, APageThatGoesOnAfterStopStartsNoProgram) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    WriteProgram(dir, "plugins/after", "touch ../ran\nprintf 'late\\n' > \"$1\"\n");
    const std::string line(999, 'x');
    std::string page;
    for (int i = 0; i < 8000; ++i) page += line + "\n";
    dir.Write("HTML/p.velk", page + "#SENDBUFFER\n#RUN after\nend\n");
    RawClient client(server.port(), SmallReceiveBufferSocket());
    client.Send("GET /p.velk HTTP/1.1\r\n\r\n");
    std::string received = client.ReadAtLeast(1);
    ASSERT_FALSE(received.empty());
    server.server().Stop();
    received += client.ReadAll();
    server.WaitIdle();
    EXPECT_FALSE(dir.Exists("ran"));
    // What the page made before: its text lines, sent as they are, and nothing after.
    std::string text;
    for (int i = 0; i < 8000; ++i) text += line + "\r";
    EXPECT_TRUE(received == text) << received.size() << " bytes";
    EXPECT_EQ(server.LastRow()[std::size_t(LogColumn::Status)], "aborted");
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
}

// With no descriptor left, /proc cannot be read for the programs' descendants; the
// signal to each run's process group still ends what runs there. The plug-ins' part of
// Stop alone: the listener's end, which Stop begins with, would free a descriptor.
TEST(PluginShutdown, EndingThemWithNoDescriptorLeftStillEndsTheRunsGroups) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    WriteHangingProgram(dir, HangingPrograms()[0]);
    dir.Write("HTML/p.velk", "#RUN hang\nafter\n");
    RawClient client(server.port());
    client.Send("GET /p.velk HTTP/1.1\r\n\r\n");
    auto [plugin, child] = WaitForPluginPids(dir);
    ASSERT_GT(plugin, 0);
    ASSERT_GT(child, 0);
    {
        DescriptorsLeft left(0);
        server.server().plugins().EndAll(std::chrono::milliseconds(server.server().settings().PluginEndGraceMs));
    }
    EXPECT_TRUE(WaitFor([plugin = plugin, child = child] { return ProcessGone(plugin) && ProcessGone(child); }));
    EXPECT_EQ(client.ReadAll(), "");
    server.WaitIdle();
    EXPECT_EQ(server.LastRow()[std::size_t(LogColumn::Status)], "aborted");
    EXPECT_TRUE(WaitFor([&] { return ZombieChildren() == 0; }));
}

TEST(PluginShutdown, StopEndsWhatEndedRunsLeftBehind) {
    struct Case {
        const char* name;
        std::string prologue;
        int graceMs;
    };
    const std::vector<Case> cases = {
        {"they end on SIGTERM", "", TestSettings().PluginEndGraceMs},
        {"they ignore SIGTERM: SIGKILL after the grace", "trap '' TERM\n", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = TestSettings();
        settings.PluginEndGraceMs = c.graceMs;
        TestServer server(settings);
        const TempAppDir& dir = server.dir();
        // An orphan in the run's group and one in a session of its own, both still running
        // when the run has ended.
        WriteProgram(dir, "plugins/leave",
                     c.prologue +
                         "sleep 600 &\na=$!\nsetsid sleep 600 &\necho \"$a $!\" > ../pids.tmp && mv ../pids.tmp ../pids.txt\n"
                         "printf 'left\\n' > \"$1\"\n");
        dir.Write("HTML/p.velk", "#RUN leave\n");
        EXPECT_EQ(BodyOf(server.Get("/p.velk")), "left\r");
        server.WaitIdle();
        auto [orphan, session] = WaitForPluginPids(dir);
        ASSERT_GT(orphan, 0);
        ASSERT_GT(session, 0);
        ASSERT_FALSE(ProcessGone(orphan));
        ASSERT_FALSE(ProcessGone(session));

        server.server().Stop();
        EXPECT_TRUE(WaitFor([orphan = orphan, session = session] { return ProcessGone(orphan) && ProcessGone(session); }));
        EXPECT_TRUE(WaitFor([&] {
            // Killed as the last grace ends (a slow look through /proc can take it all),
            // they are reaped by the next tick.
            if (!c.prologue.empty()) server.server().Tick();
            return ZombieChildren() == 0;
        }));
    }
}

TEST(PluginStart, WorkingFolderThatIsALinkIsRefused) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    WriteProgram(dir, "plugins/p", "echo ran > ../ran.txt\nprintf 'ran\\n' > \"$1\"\n");
    fs::remove_all(dir.path() / "output");
    // The link leads to a real, usable folder, so the refusal is due to the link and not to a
    // missing target.
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "output");
    dir.Write("HTML/p.velk", "#RUN p\nafter\n");
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), "after\r");
    server.WaitIdle();
    EXPECT_FALSE(dir.Exists("ran.txt"));
    // The operator is told once why the plug-in did not run; the visitor only sees a page without
    // its part.
    EXPECT_TRUE(Logged(server.server(), dir.AppDir() + "output is a link: not followed"));
}

// What a program leaves under its output name is read only when it is a regular file:
// a link is refused in the system log, and neither its target nor anything else
// reaches the page; both are taken out of the folder.
TEST(PluginOutput, OutputThatIsNoRegularFileIsNeverRead) {
    TestServer server;
    const TempAppDir& dir = server.dir();
    dir.Write("secret.txt", "#SET stolen=1\nsecret\n");
    WriteProgram(dir, "plugins/link", "printf '%s' \"$1\" > ../name.txt\nln -s ../secret.txt \"$1\"\n");
    WriteProgram(dir, "plugins/fifo", "mkfifo \"$1\"\n");
    dir.Write("HTML/link.velk", "before\n#RUN link\nafter\n");
    dir.Write("HTML/fifo.velk", "before\n#RUN fifo\nafter\n");
    EXPECT_EQ(BodyOf(server.Get("/link.velk")), "before\rafter\r");
    server.WaitIdle();
    EXPECT_TRUE(Logged(server.server(), "output/" + dir.Read("name.txt") + " is a link: not followed"));
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
    EXPECT_EQ(BodyOf(server.Get("/fifo.velk")), "before\rafter\r");
    server.WaitIdle();
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
    EXPECT_EQ(server.server().variables().Rows().size(), 0u);
}

// An output file that the server may not read leaves the page unfinished: a server
// error, the file named in the system log, and the file taken out of the folder.
TEST(PluginOutput, OutputTheServerCannotOpenIsAServerError) {
    WithoutCapabilities unprivileged(kEveryCapability);  // file modes bind root too
    TestServer server;
    const TempAppDir& dir = server.dir();
    WriteProgram(dir, "plugins/locked", "printf '%s' \"$1\" > ../name.txt\nprintf 'secret\\n' > \"$1\"\nchmod 000 \"$1\"\n");
    dir.Write("HTML/p.velk", "before\n#RUN locked\nafter\n");
    EXPECT_EQ(WithoutDate(server.Get("/p.velk")), RefusalAnswer("500 Internal Server Error"));
    server.WaitIdle();
    EXPECT_TRUE(Logged(server.server(), "cannot open output/" + dir.Read("name.txt")));
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
}

// The sample site's plug-ins and pages, as the build lays them beside the server.
class SamplePlugins : public ::testing::Test {
protected:
    void SetUp() override {
        // Three steps up from tests/script/plugin_test.cpp is the source folder. The path comes
        // from the compiler, so the sources must still be there when the test runs.
        const fs::path site = fs::path(__FILE__).parent_path().parent_path().parent_path() / "site";
        for (const char* folder : {"plugins", "HTML/plugins"})
            fs::copy(site / folder, server.dir().path() / folder,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    // Made before SetUp runs, so the sample files are copied into the folder of a server that
    // already stands.
    TestServer server;
};

TEST_F(SamplePlugins, FilesListsTheInputFolderWithNamesMadeHarmless) {
    const TempAppDir& dir = server.dir();
    EXPECT_NE(server.Get("/plugins/files.velk").find("No files yet."), std::string::npos);
    server.WaitIdle();

    dir.Write("Input/a.txt", "abc");
    // Unescaped, this name would be harmful only at the start of a line, but the one with #IP
    // further down would be replaced anywhere; the expected rows have every # written as &#35;.
    dir.Write("Input/#END 0", "");
    dir.Write("Input/x<b>&\"#IP", "12");
    // The line end in the name would let "#RUN files" begin a line of the output and start the
    // plug-in again. It is shown as a question mark.
    dir.Write("Input/two\n#RUN files", "");
    std::string body = BodyOf(server.Get("/plugins/files.velk"));
    server.WaitIdle();
    // The sizes are 3, 0, 2 and 0 bytes, which gives the 5 bytes in all.
    for (const char* row : {"<tr><td>&#35;END 0</td><td>0</td></tr>\r", "<tr><td>a.txt</td><td>3</td></tr>\r",
                            "<tr><td>two?&#35;RUN files</td><td>0</td></tr>\r",
                            "<tr><td>x&lt;b&gt;&amp;&quot;&#35;IP</td><td>2</td></tr>\r",
                            "4 files, 5 bytes in all."})
        EXPECT_NE(body.find(row), std::string::npos) << row << "\n" << body;
    // The end of the page is there, so no file name cut the output short.
    EXPECT_NE(body.find("</html>"), std::string::npos) << body;
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
}

TEST_F(SamplePlugins, FilesShowsTheNewestOfAFullFolder) {
    const TempAppDir& dir = server.dir();
    // 205 files, each a second newer than the one before.
    const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 205; ++i) {
        const std::string name = "Input/f" + std::to_string(1000 + i);
        dir.Write(name, "ab");
        // Times are set explicitly, because files written in quick succession could share one and
        // leave their order open.
        fs::last_write_time(dir.path() / name, start + std::chrono::seconds(i));
    }
    std::string body = BodyOf(server.Get("/plugins/files.velk"));
    server.WaitIdle();
    // Count and size cover the whole folder, 205 files of 2 bytes, although only 200 are listed.
    EXPECT_NE(body.find("The newest 200 of 205 files, 410 bytes in all."), std::string::npos) << body;
    // The newest 200 are f1005 to f1204; the five oldest, f1000 to f1004, are left out. Both edges
    // are tested.
    for (int i : {1005, 1100, 1204}) EXPECT_NE(body.find("<td>f" + std::to_string(i) + "</td>"), std::string::npos) << i;
    for (int i : {1000, 1004}) EXPECT_EQ(body.find("<td>f" + std::to_string(i) + "</td>"), std::string::npos) << i;
    // Newest first.
    EXPECT_LT(body.find("<td>f1204</td>"), body.find("<td>f1203</td>"));
}

TEST_F(SamplePlugins, RefuseArgumentsTheirPagesNeverGive) {
    const TempAppDir& dir = server.dir();
    dir.Write("Input/a.txt", "abc");
    const std::string form = "x=files ../..";  // blanks kept raw: two more arguments
    struct Case {
        const char* name;
        std::string page;
        std::string request;
    };
    // The announced length is that of the form, 13 bytes, plus 2 for the line end sent behind it.
    // The clock case must also end its repetition, or the request would not come back.
    const std::vector<Case> cases = {
        {"files with a query value", "#RUN files #P1\nend\n", "GET /t.velk?x=other HTTP/1.1\r\n\r\n"},
        {"files with blanks from a hand-made form body", "#RUN files #P1\nend\n",
         "POST /t.velk HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(form.size() + 2) + "\r\n\r\n" + form + "\r\n"},
        {"clock in realtime: the stream ends", "#REALTIME\n#RUN clock #P1\nend\n",
         "GET /t.velk?x=a HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("HTML/t.velk", c.page);
        EXPECT_EQ(BodyOf(server.Request(c.request)), "end\r");
        server.WaitIdle();
        EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
    }
}

TEST_F(SamplePlugins, ClockStreamsTicksUntilTheBrowserGoesAway) {
    const TempAppDir& dir = server.dir();
    // The same clock with a shorter pause, so the test need not wait seconds.
    std::string clock = dir.Read("plugins/clock");
    // Fails clearly if the sample's pause is ever changed, since replace would otherwise be given
    // a position that does not exist.
    std::size_t pause = clock.find("#SLEEP 1000");
    ASSERT_NE(pause, std::string::npos);
    // 11 is the length of "#SLEEP 1000".
    clock.replace(pause, 11, "#SLEEP 10");
    // WriteProgram puts its own #! line in front, so the first line of the original is cut off.
    WriteProgram(dir, "plugins/clock", clock.substr(clock.find('\n') + 1));

    RawClient client(server.port());
    client.Send("GET /plugins/clock.velk HTTP/1.1\r\n\r\n");
    std::string received;
    // The text ends with the opening of another tick, so at least one tick is complete and a
    // further one has followed it.
    ReadUntil(client, received, "</div>\r<div class=\"tick\">");
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
    std::size_t tick = received.find("<div class=\"tick\">");
    ASSERT_NE(tick, std::string::npos) << received;
    // HH:MM:SS
    std::string time = received.substr(tick + 18, 8);
    EXPECT_TRUE(time.size() == 8 && time[2] == ':' && time[5] == ':') << time;
    client.Reset();
    server.WaitIdle();
    EXPECT_EQ(server.LastRow()[std::size_t(LogColumn::Status)], "aborted");
    EXPECT_EQ(FolderNames(dir.path() / "output"), std::vector<std::string>{});
}

}  // namespace
}  // namespace velk::test

namespace velk::test {
namespace {

// Every run is counted, and each that failed a second time: one that did not start, one
// that exited with a status of failure, one that passed its time limit.
TEST(PluginRuns, CountedWithTheirFailures) {
    Settings settings = TestSettings();
    settings.PluginTimeLimitMs = 200;
    TestServer server(settings);
    const TempAppDir& dir = server.dir();
    WriteProgram(dir, "plugins/ok", "echo fine > \"$1\"\n");
    WriteProgram(dir, "plugins/fails", "echo broken >&2\nexit 3\n");
    // exec replaces the shell, so the process that passes the limit is the sleep itself.
    WriteProgram(dir, "plugins/hangs", "exec sleep 600\n");
    dir.Write("HTML/p.velk", "#RUN ok\n#RUN fails\n#RUN missing\nend\n");
    dir.Write("HTML/slow.velk", "#RUN hangs\n");
    // The failing and the missing plug-in add nothing to the page and do not stop it.
    EXPECT_EQ(BodyOf(server.Get("/p.velk")), "fine\rend\r");
    // The answer does not matter here; the request is made so that a run passes its 200 ms limit.
    server.Get("/slow.velk");
    // Waits for both requests, so that the counters are final when they are read.
    server.WaitIdle(2);
    const ServerCounters& counters = server.server().counters();
    // Three runs from p.velk and one from slow.velk make 4. Only ok succeeds, so 3 are failures:
    // exit status 3, no such program, and the time limit.
    EXPECT_EQ(counters.PluginRuns(), 4u);
    EXPECT_EQ(counters.PluginFailures(), 3u);
}

}  // namespace
}  // namespace velk::test
