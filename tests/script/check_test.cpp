// `velk-server --check`: a folder of small broken pages, one finding each, and the pages
// that must pass clean: the whole sample site and every page of the author's guide.

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script/check.h"
#include "support/AppFolder.h"
#include "support/Capabilities.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// What one run of the check left behind. The status starts at -1, a value the tests below never
// expect, since they compare with 0, 1 or 2; Check replaces it with what the command returned.
struct CheckRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the command inside the test process, with a string stream for each of its two outputs, so a
// test can tell findings (out) from complaints about the arguments (err). appDir stands for the
// server's own folder: it supplies the default folders when no path is given, and the plug-ins of
// pages that lie outside any site.
CheckRun Check(const std::vector<std::string>& arguments, const std::string& appDir) {
    std::ostringstream out, err;
    CheckRun run;
    run.status = RunCheckCommand(arguments, appDir, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// The output with the app folder taken out of every file name.
std::string Relative(std::string text, const AppFolder& dir) {
    // The prefix must not be empty: find would then match at 0 each time, erase nothing and never
    // end. It ends in a separator, so "<app folder>/HTML/a.velk:1" comes out as "HTML/a.velk:1".
    const std::string prefix = dir.AppDir();
    // Each round shortens the text and searches from the start again, so a line that names the
    // folder more than once is cleaned as well.
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
}

// Reads a file of the source tree byte for byte. A file that cannot be opened gives an empty
// string and no error, so a caller has to notice by itself that nothing came; the guide test does
// so with its minimum number of pages.
std::string ReadSource(const std::string& relative) {
    std::ifstream in(fs::path(VELK_SOURCE_DIR) / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// All the pages go into one folder and are checked in a single run. Each expected line must occur
// once and the total must be one line per case plus the summary, which together rule out any
// finding that no case expects.
TEST(Check, EachBrokenPageGivesItsFinding) {
    struct Case {
        const char* page;     // below HTML/
        std::string content;
        std::string finding;  // the line printed, file name relative to the app folder
    };
    const std::vector<Case> cases{
        {"set.velk", "#SETT x=1", "HTML/set.velk:1: #SETT: no directive; did you mean #SET?"},
        {"endif.velk", "#IF a=1\nyes\n#ENDIF\n#IFEND",
         "HTML/endif.velk:3: #ENDIF: no directive; did you mean #IFEND?"},
        {"css.velk", "<style>\n#menu { color: red }",
         "HTML/css.velk:2: #menu: no directive, so the line is dropped; for text that begins with #, put "
         "#NOSCRIPT before it and #SCRIPT after it"},
        {"else.velk", "#IF a=1\nA\n#ELSE\nB\n#IFEND",
         "HTML/else.velk:3: #ELSE: no directive; there is no else: end the block with #IFEND and test the opposite "
         "with #IFNOT"},
        {"open.velk", "text\n#IFNOT user=ann\nhidden\n#IF b=2\nmore",
         "HTML/open.velk:2: #IFNOT user=ann: not closed before the end of the file; put #IFEND after the lines it "
         "guards"},
        {"extra-end.velk", "#IF a=1\n#IFEND\n#IFEND",
         "HTML/extra-end.velk:3: #IFEND: no #IF or #IFNOT is open, so it does nothing; remove it"},
        {"if.velk", "#IF user\n#IFEND", "HTML/if.velk:1: #IF user: no name=value, so the test always fails; write #IF "
                                        "user=value"},
        {"ifnot.velk", "#IFNOT\n#IFEND",
         "HTML/ifnot.velk:1: #IFNOT: no name=value, so the test always holds; write #IFNOT name=value"},
        {"setnone.velk", "#SET count",
         "HTML/setnone.velk:1: #SET count: no name=value, so nothing is set; write #SET count=value"},
        {"setbare.velk", "#SET", "HTML/setbare.velk:1: #SET: no name=value, so nothing is set; write #SET name=value"},
        {"end.velk", "#END abc",
         "HTML/end.velk:1: #END abc: \"abc\" is no number, so the page ends with 404; write the status code, such as "
         "#END 403"},
        {"sleep.velk", "#SLEEP 2s",
         "HTML/sleep.velk:1: #SLEEP 2s: \"2s\" is no number, so it pauses 1 s; write the pause in milliseconds, such "
         "as #SLEEP 500"},
        {"var.velk", "Hello #VAR:name, welcome",
         "HTML/var.velk:1: #VAR:name,: no closing #, so it reads another variable than meant; write #VAR:name,#"},
        {"missing.velk", "#RUN nosuch",
         "HTML/missing.velk:1: #RUN nosuch: plugins/nosuch does not exist; put the program there or correct the name"},
        {"noexec.velk", "#RUN noexec",
         "HTML/noexec.velk:1: #RUN noexec: plugins/noexec is not executable; chmod +x plugins/noexec"},
        {"noshebang.velk", "#RUN noshebang",
         "HTML/noshebang.velk:1: #RUN noshebang: plugins/noshebang has no #! line and is no program, so it cannot "
         "start; begin it with #!/bin/sh"},
        {"crlf.velk", "#RUN crlf",
         "HTML/crlf.velk:1: #RUN crlf: the #! line of plugins/crlf ends in CR (saved with CR LF line ends), so it "
         "cannot start; save it with LF line ends"},
        {"interpreter.velk", "#RUN python",
         "HTML/interpreter.velk:1: #RUN python: the #! line of plugins/python names /usr/bin/no-such-python, which is "
         "no program here, so it cannot start; write the path of one that is installed"},
        {"link.velk", "#RUN outside",
         "HTML/link.velk:1: #RUN outside: plugins/outside is a link to /bin/sh, outside plugins; copy the program "
         "into plugins"},
        {"name.velk", "#RUN ../tool", "HTML/name.velk:1: #RUN ../tool: a plug-in name holds no \\, / or .., so nothing "
                                      "runs; put the program into plugins and name it alone"},
        {"bare.velk", "#RUN", "HTML/bare.velk:1: #RUN: no plug-in name, so nothing runs; write #RUN name"},
        {"backslash.velk", "#RUN a\\b", "HTML/backslash.velk:1: #RUN a\\b: a plug-in name holds no \\, / or .., so "
                                        "nothing runs; put the program into plugins and name it alone"},
        {"dots.velk", "#RUN a..b", "HTML/dots.velk:1: #RUN a..b: a plug-in name holds no \\, / or .., so nothing "
                                   "runs; put the program into plugins and name it alone"},
        {"blanks.velk", "#RUN  tool",
         "HTML/blanks.velk:1: #RUN  tool: no plug-in name after #RUN (two blanks), so nothing runs; write #RUN name"},
        {"relative.velk", "#RUN relative",
         "HTML/relative.velk:1: #RUN relative: the #! line of plugins/relative names sh, not a full path, so it "
         "cannot start; write the whole path, such as #!/bin/sh"},
        {"nointerpreter.velk", "#RUN nointerpreter",
         "HTML/nointerpreter.velk:1: #RUN nointerpreter: the #! line of plugins/nointerpreter names no interpreter; "
         "write #!/bin/sh"},
        {"dangling.velk", "#RUN dangling",
         "HTML/dangling.velk:1: #RUN dangling: plugins/dangling is a link to nothing; put the program itself there"},
        {"folder.velk", "#RUN tools",
         "HTML/folder.velk:1: #RUN tools: plugins/tools is no file; put the program there under that name"},
        {"folder/_get.velk", "#SLEP 10", "HTML/folder/_get.velk:1: #SLEP: no directive; did you mean #SLEEP?"},
        {"cut.velk", "#SENDSMALL", "HTML/cut.velk:1: #SENDSMALL: no directive; did you mean #SENDSMALLHEAD?"},
        {"far.velk", "#Px", "HTML/far.velk:1: #Px: no directive, so the line is dropped; for text that begins with #, "
                            "put #NOSCRIPT before it and #SCRIPT after it"},
        {"long.velk", "#IF " + std::string(70, 'a') + "\n#IFEND",
         "HTML/long.velk:1: #IF " + std::string(56, 'a') + "...: no name=value, so the test always fails; write #IF " +
             std::string(60, 'a') + "...=value"},
        {"control.velk", "#IF a\x01z\n#IFEND", "HTML/control.velk:1: #IF a?z: no name=value, so the test always fails; write "
                                       "#IF a?z=value"},
        {"CAPS.VELK", "#SETT x=1", "HTML/CAPS.VELK:1: #SETT: no directive; did you mean #SET?"},
        // Too short or too long a word to guess a directive from; "#P" without its digit.
        {"short.velk", "#P", "HTML/short.velk:1: #P: no directive, so the line is dropped; for text that begins with #, "
                             "put #NOSCRIPT before it and #SCRIPT after it"},
        {"bang.velk", "#P!", "HTML/bang.velk:1: #P!: no directive, so the line is dropped; for text that begins with #, "
                             "put #NOSCRIPT before it and #SCRIPT after it"},
        {"longword.velk", "#SENDSMALLHEADSENDSMALLHEAD",
         "HTML/longword.velk:1: #SENDSMALLHEADSENDSMALLHEAD: no directive, so the line is dropped; for text that "
         "begins with #, put #NOSCRIPT before it and #SCRIPT after it"},
        {"varend.velk", "Total: #VAR",
         "HTML/varend.velk:1: #VAR: no closing #, so it reads another variable than meant; write #VAR#"},
    };
    // The plug-ins must be in place before the run, because the findings about #RUN come from
    // looking at these files. Each is broken in one way only, so that one reason alone can be
    // reported.
    AppFolder dir;
    // Written without the final true that the scripts below get, so it has a good #! line but no
    // execute permission.
    dir.Write("plugins/noexec", "#!/bin/sh\n");
    dir.Write("plugins/noshebang", "echo hi > \"$1\"\n", true);
    dir.Write("plugins/crlf", "#!/bin/sh\r\necho hi > \"$1\"\r\n", true);
    dir.Write("plugins/python", "#!/usr/bin/no-such-python\n", true);
    // The target is resolved first because /bin/sh is itself a link on many systems.
    fs::create_symlink(fs::canonical("/bin/sh"), dir.path() / "plugins/outside");
    dir.Write("plugins/relative", "#!sh\n", true);
    dir.Write("plugins/nointerpreter", "#!  \n", true);
    // A link can be made without its target: nothing called "gone" exists in plugins, so it leads
    // nowhere.
    fs::create_symlink("gone", dir.path() / "plugins/dangling");
    fs::create_directory(dir.path() / "plugins/tools");
    // Two of the names test the search for pages as well: folder/_get.velk is found only by going
    // into subfolders, and CAPS.VELK only if the case of the extension does not matter.
    for (const Case& c : cases) dir.Write(std::string("HTML/") + c.page, c.content);
    // The link's target is shown resolved.
    std::string sh = fs::canonical("/bin/sh").string();

    // Only HTML is named, so pages in the system folder stay out of the count and the number of
    // files equals the number of cases.
    CheckRun run = Check({dir.AppDir() + "HTML"}, dir.AppDir());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines;
    std::istringstream output(Relative(run.out, dir));
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    for (const Case& c : cases) {
        // The comma in the pattern limits the change to the finding for link.velk; the others that
        // mention #!/bin/sh have no comma after it. Where /bin/sh leads to /usr/bin/dash, "a link
        // to /bin/sh, outside" becomes "a link to /usr/bin/dash, outside".
        std::string expected = std::regex_replace(c.finding, std::regex("/bin/sh,"), sh + ",");
        // Counting, rather than searching, also catches a finding that is printed twice. The order
        // of the lines is left open here.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << c.page << "\n" << run.out;
    }
    // Stops the test here if nothing was printed, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "velk-server --check: " + std::to_string(cases.size()) + " files, " +
                                std::to_string(cases.size()) + " findings");
    EXPECT_EQ(lines.size(), cases.size() + 1) << run.out;
}

// Valid lines that are seldom meant are shown only when asked for, and change no status.
TEST(Check, HintsOnlyWithTheOption) {
    AppFolder dir;
    dir.Write("HTML/hints.velk", "  #IF user=ann\n#SET name = Ann\n#IF name=Ann Lee\n#IFEND\n#SET gone =");
    // The folder is given here and the page itself in the second run, so both kinds of path are
    // covered. Without the option the hints are still counted in the summary.
    CheckRun quiet = Check({dir.AppDir() + "HTML"}, dir.AppDir());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "velk-server --check: 1 file, no findings, 4 hints (--hints shows them)\n");
    CheckRun shown = Check({"--hints", dir.AppDir() + "HTML/hints.velk"}, dir.AppDir());
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(Relative(shown.out, dir),
              "HTML/hints.velk:1: hint: #IF user=ann: a directive after a blank or a tab is a text line; remove what "
              "stands before the #\n"
              "HTML/hints.velk:2: hint: #SET name = Ann: the blanks beside = belong to the name and the value; write "
              "#SET name=Ann\n"
              "HTML/hints.velk:3: hint: #IF name=Ann Lee: only name=Ann is tested, the text after the next blank is "
              "not; a value with blanks cannot be tested\n"
              "HTML/hints.velk:5: hint: #SET gone =: the blanks beside = belong to the name and the value; write "
              "#SET gone=\n"
              "velk-server --check: 1 file, no findings, 4 hints\n");
}

// The blanks beside a #SET's "=" on either side give the hint; a name that is empty has
// none to give.
TEST(Check, BlanksBesideTheEqualsSignOfASet) {
    struct Case {
        const char* line;
        std::vector<std::string> hints;
    };
    // An empty list means neither a hint nor a finding. "#SET name=Ann Lee" passes because its
    // blank is inside the value and not beside the sign.
    const std::vector<Case> cases{
        {"#SET name= Ann", {"#SET name= Ann: the blanks beside = belong to the name and the value; write #SET name=Ann"}},
        {"#SET name =Ann", {"#SET name =Ann: the blanks beside = belong to the name and the value; write #SET name=Ann"}},
        {"#SET name=Ann Lee", {}},
        {"#SET = Ann", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> hints;
        // CheckScriptText takes no option: it returns hints and findings in one list, told apart
        // by the hint flag. A true finding would fail twice here, by the flag and by its text in
        // the comparison.
        for (const CheckFinding& finding : CheckScriptText(c.line, "")) {
            EXPECT_TRUE(finding.hint) << c.line;
            hints.push_back(finding.text);
        }
        EXPECT_EQ(hints, c.hints) << c.line;
    }
}

// Lines that only look like mistakes: placeholders at the start, plain mode, comments,
// a directive's default on purpose, names only a request gives.
TEST(Check, ValidLinesGiveNoFinding) {
    AppFolder dir;
    // "#RUN clock now" below is looked up under its first word, so this program has to exist.
    // "#RUN #P1" needs none, as its name is known only once a request has filled it in.
    dir.Write("plugins/clock", "#!/bin/sh\necho tick > \"$1\"\n", true);
    // Several lines are valid only through what stands around them. #menu and #ENDIF lie between
    // #NOSCRIPT and #SCRIPT, and "#IF #P1" has no equals sign but may get one from the request.
    // The indented "#hashtag" is no directive word, so unlike an indented #IF it does not even
    // give a hint.
    dir.Write("HTML/valid.velk",
              "#IP\n#ID is your number\n#P1\n#VAR:greeting#\n#PATH/#FILE\n#HOST\n"
              "#NOSCRIPT\n#menu { color: red }\n#ENDIF\n#SCRIPT\n"
              "// #SETT x\n#if a=1\n#Set b=2\n#ifend\n#END\n#SLEEP\n#END 404 not found\n"
              "#IF #P1\n#IFEND\n#SET #P2\n#RUN #P1\n#RUN clock now\n#VAR:item#VAR2:i##\n#SLEEP -5\n"
              "  #hashtag in a text line\n\t#1 in a list\n"
              "#END #P1\n#SET empty=\n\n   \n  indented text\n");
    CheckRun run = Check({dir.AppDir() + "HTML"}, dir.AppDir());
    // The whole output is compared, and the summary would mention hints if there were any, so this
    // shows that the page gives none of those either.
    EXPECT_EQ(run.out, "velk-server --check: 1 file, no findings\n");
    EXPECT_EQ(run.status, 0);
}

// The plug-ins of a page are those beside its HTML or system folder, else the server's.
TEST(Check, PluginsAreLookedForBesideTheSiteOfThePage) {
    AppFolder dir;
    // A program proper, and a link to it that stays inside plugins: both start.
    fs::copy_file(fs::canonical("/bin/true"), dir.path() / "plugins/binary");
    // The target is relative and resolves beside the link, inside plugins; a link that leads out
    // of the folder is a finding.
    fs::create_symlink("binary", dir.path() / "plugins/alias");
    dir.Write("HTML/run.velk", "#RUN binary\n#RUN alias\n");
    // A page outside any HTML or system folder runs the server's plug-ins.
    dir.Write("drafts/run.velk", "#RUN binary\n");
    // Two paths in one run share one summary: one page from each folder makes 2 files.
    CheckRun clean = Check({dir.AppDir() + "HTML", dir.AppDir() + "drafts"}, dir.AppDir());
    EXPECT_EQ(clean.out, "velk-server --check: 2 files, no findings\n");
    EXPECT_EQ(clean.status, 0);

    // A second site without a plugins folder.
    AppFolder other;
    // Removed so that the second site has nowhere of its own to look.
    fs::remove_all(other.path() / "plugins");
    other.Write("HTML/run.velk", "#RUN binary\n");
    // The server's folder passed here does hold plugins/binary. The finding therefore shows that a
    // page inside an HTML folder is tied to the plugins beside it, with no falling back to the
    // server's.
    CheckRun missing = Check({other.AppDir() + "HTML"}, dir.AppDir());
    EXPECT_EQ(Relative(missing.out, other),
              "HTML/run.velk:1: #RUN binary: there is no plugins folder; make it and put the program there\n"
              "velk-server --check: 1 file, 1 finding\n");
    EXPECT_EQ(missing.status, 1);
}

// Without a plugins folder to look in, a #RUN's program is taken on trust; its name is
// still checked, and every other line as ever.
TEST(Check, TextAloneLooksForNoProgram) {
    const std::vector<CheckFinding> findings = CheckScriptText("#RUN nosuch\n#RUN a/b\n#SETT x=1\n", "");
    // Must stop the test on a mismatch, because the lines below index both elements.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].line, 2u);
    EXPECT_EQ(findings[0].text, "#RUN a/b: a plug-in name holds no \\, / or .., so nothing runs; put the program "
                                "into plugins and name it alone");
    EXPECT_EQ(findings[1].line, 3u);
    EXPECT_EQ(findings[1].text, "#SETT: no directive; did you mean #SET?");
    EXPECT_FALSE(findings[0].hint || findings[1].hint);
}

TEST(Check, ArgumentsAndDefaults) {
    AppFolder dir;
    dir.Write("HTML/a.velk", "#SETT x=1");
    // Neither this file nor the next one, called "velk" with no dot, counts as a page. The run
    // below therefore reports 2 files, a.velk and 404.velk, and one finding, not three.
    dir.Write("HTML/b.htm", "#SETT is no script here");
    dir.Write("HTML/velk", "#SETT is no script either");
    dir.Write("system/404.velk", "Not found");
    // By default the HTML and system folders of the app folder.
    CheckRun defaults = Check({}, dir.AppDir());
    EXPECT_EQ(defaults.status, 1);
    EXPECT_EQ(Relative(defaults.out, dir), "HTML/a.velk:1: #SETT: no directive; did you mean #SET?\n"
                                           "velk-server --check: 2 files, 1 finding\n");
    // An unknown option, a path that does not exist, and an option placed after a path. Such calls
    // end with status 2 and text on err only, which keeps them apart from status 1, where the
    // check ran and found something.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--fix"}, {dir.AppDir() + "nothing"}, {"HTML", "-v"}}) {
        CheckRun run = Check(bad, dir.AppDir());
        EXPECT_EQ(run.status, 2) << bad.front();
        EXPECT_EQ(run.out, "") << bad.front();
        EXPECT_NE(run.err, "") << bad.front();
    }
    // A missing folder of the app is a finding.
    fs::remove_all(dir.path() / "system");
    // Unlike a missing path given as an argument, a missing default folder does not stop the run:
    // it is told first, without a line number, and the pages that exist are still checked. It adds
    // a finding but no file, hence 1 file and 2 findings.
    CheckRun noSystem = Check({}, dir.AppDir());
    EXPECT_EQ(noSystem.status, 1);
    EXPECT_EQ(Relative(noSystem.out, dir),
              "system: no such folder; 404 and 403 answers have an empty body; put 404.velk and 403.velk there\n"
              "HTML/a.velk:1: #SETT: no directive; did you mean #SET?\n"
              "velk-server --check: 1 file, 2 findings\n");
}

// What the server could not read is a finding too: a page, a folder (the pages beside
// it are checked all the same), and a plug-in that may be run yet not read. The modes
// hold for root as well here.
TEST(Check, FilesThatCannotBeReadAreFindings) {
    AppFolder dir;
    // Holds a mistake on purpose: the report must name the file as unreadable and can say nothing
    // of its content.
    dir.Write("HTML/locked.velk", "#SETT x=1");
    dir.Write("HTML/run.velk", "#RUN secret\n");
    // Two folders that cannot be read, told in name order whatever order they are met in.
    const std::vector<fs::path> locked = {dir.path() / "HTML/private", dir.path() / "HTML/b"};
    // Write takes names relative to the app folder, so the full path is cut back first. The pages
    // must be written while the folders can still be entered; their #SETT must not turn up in the
    // output.
    for (const fs::path& folder : locked) dir.Write((folder / "page.velk").lexically_relative(dir.path()).string(), "#SETT x=1");
    // Readable folders whose names sort before and after the locked ones show that the search goes
    // on past a folder it cannot open.
    for (const char* folder : {"a", "z"}) dir.Write(std::string("HTML/") + folder + "/page.velk", "#SLEP 1");
    dir.Write("plugins/secret", "#!/bin/sh\n", true);
    fs::permissions(dir.path() / "HTML/locked.velk", fs::perms::none);
    // The modes given back before the app folder goes: one that cannot be read cannot be removed.
    struct ModesBack {
        // A reference, so the list must outlive this object. It does, being declared earlier:
        // locals are destroyed in reverse order, which also runs this destructor before that of
        // the app folder.
        const std::vector<fs::path>& folders;
        // Runs however the test is left, also when the ASSERT below returns early. The error code
        // overload is used because an exception leaving a destructor would end the whole test
        // program.
        ~ModesBack() {
            std::error_code ignored;
            for (const fs::path& folder : folders) fs::permissions(folder, fs::perms::owner_all, ignored);
        }
    } modesBack{locked};
    // Comes after modesBack is set up, so that a failure halfway through still gives the modes
    // back.
    for (const fs::path& folder : locked) fs::permissions(folder, fs::perms::none);
    // A link to a page is checked as the page; one to a folder is not followed.
    fs::create_symlink(dir.path() / "HTML/a/page.velk", dir.path() / "HTML/alias.velk");
    // If this link were followed, a/page.velk would be reported once more under linked/ and the
    // summary would count 6 files instead of 5.
    fs::create_symlink(dir.path() / "HTML/a", dir.path() / "HTML/linked");
    // Execute permission alone: the program may be started, but its #! line cannot be read for
    // checking.
    fs::permissions(dir.path() / "plugins/secret", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    // Root may read files whatever their modes say, through its capabilities. They are dropped
    // only after the files, links and modes are set up, and before the check runs.
    WithoutCapabilities modesHold(kFileCapabilities);
    // If the capabilities were still held, a run as root would read everything and the comparison
    // below would fail for a misleading reason.
    ASSERT_TRUE(modesHold.Held());
    CheckRun run = Check({dir.AppDir() + "HTML"}, dir.AppDir());
    EXPECT_EQ(run.status, 1);
    // The folders come first, then the pages in order of name. The files counted are a/page,
    // alias, locked, run and z/page; locked.velk counts although it could not be read. These five
    // findings and the two folders make 7.
    EXPECT_EQ(Relative(run.out, dir),
              "HTML/b: cannot be read (Permission denied); the pages in it are not checked\n"
              "HTML/private: cannot be read (Permission denied); the pages in it are not checked\n"
              "HTML/a/page.velk:1: #SLEP: no directive; did you mean #SLEEP?\n"
              "HTML/alias.velk:1: #SLEP: no directive; did you mean #SLEEP?\n"
              "HTML/locked.velk: cannot be read (Permission denied); the server would end the connection unanswered\n"
              "HTML/run.velk:1: #RUN secret: plugins/secret cannot be read (Permission denied)\n"
              "HTML/z/page.velk:1: #SLEP: no directive; did you mean #SLEEP?\n"
              "velk-server --check: 5 files, 7 findings\n");
}

TEST(Check, SampleSiteIsClean) {
    // The app folder named here does not exist, so no plug-in that a sample page runs can come
    // from the server's own folder. With --hints, lines that are valid but seldom meant would be
    // shown too.
    CheckRun run = Check({"--hints", std::string(VELK_SOURCE_DIR) + "/site"}, "/nonexistent/");
    EXPECT_EQ(run.status, 0) << run.out;
    // The number of pages is left open so that the sample site can grow. The line end straight
    // after "findings" leaves no room for a count of hints.
    EXPECT_TRUE(run.out.find("files, no findings\n") != std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

// Every page of the guide (a fenced block marked velk) passes, plug-ins it runs present.
TEST(Check, GuideExamplesAreClean) {
    const std::string guide = ReadSource("docs/pages.md");
    AppFolder dir;
    // The page text runs up to the next backtick, so an example that contains one is not matched
    // as a page.
    std::regex block("```velk\n([^`]*)```");
    // Takes the name up to the next blank or line end, and only from a #RUN at the start of a
    // line. The line end after the name is not consumed, so a #RUN on the very next line is found
    // too.
    std::regex run("(^|\n)#RUN ([^ \n]+)");
    int pages = 0;
    // The iterator refers to the guide text and the expression without copying them, so both have
    // to be named variables that live as long as the loop.
    for (auto it = std::sregex_iterator(guide.begin(), guide.end(), block); it != std::sregex_iterator(); ++it) {
        // Copied into a named string, because the inner iterator keeps pointing into it. Group 1
        // is the block without its fences.
        const std::string page = (*it)[1];
        // The count goes up before it is used, so the pages are example1.velk, example2.velk and
        // so on, and the final value is the number of files that the summary must show.
        dir.Write("HTML/example" + std::to_string(++pages) + ".velk", page);
        // A stub with only a #! line is enough, since the check looks at the program and does not
        // run it. Two pages that run the same name just write the same stub again.
        for (auto r = std::sregex_iterator(page.begin(), page.end(), run); r != std::sregex_iterator(); ++r)
            dir.Write("plugins/" + std::string((*r)[2]), "#!/bin/sh\n", true);
    }
    // Guards against passing on nothing: an unreadable guide or a changed fence mark would leave
    // the loop without a single match.
    EXPECT_GE(pages, 8);
    CheckRun result = Check({"--hints", dir.AppDir() + "HTML"}, dir.AppDir());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "velk-server --check: " + std::to_string(pages) + " files, no findings\n");
}

}  // namespace
}  // namespace velk::test
