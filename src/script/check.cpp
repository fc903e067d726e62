/*
 * Checks script text without running it and tells each mistake with what to write instead.
 * RunCheckCommand turns its arguments into paths, CheckFolder and FindPages gather the pages
 * beneath a folder, and CheckFile passes each file's text through CheckScriptText and prints what
 * comes back. There a Reader goes line by line, keeping the script mode and the one open
 * condition, and sends each directive to the check for its arguments. Totals collects the counts
 * over the whole run and decides the exit status. The note functions and PluginProgramProblem
 * stand outside the Reader, so other callers can use the same wording.
 */
#include "script/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "script/interpreter.h"
#include "util/fd.h"
#include "util/text.h"

namespace velk {

namespace {

namespace fs = std::filesystem;

// The count must match the list: with too few words the rest would be empty views, and
// IsDirectiveWord("") would hold. A word listed here but not handled in CheckDirective is accepted
// without any check of its arguments.
constexpr std::array<std::string_view, 13> kDirectiveWords{
    "#SCRIPT", "#NOSCRIPT", "#IFEND",   "#IF",         "#IFNOT", "#SET",  "#END",
    "#SENDBUFFER", "#SENDSMALLHEAD", "#REALTIME", "#NOREALTIME", "#SLEEP", "#RUN"};
// The start of a word that is compared with the directives: every directive is shorter,
// and a line's first word may be megabytes long.
constexpr std::size_t kDirectiveWordBytes = 32;

// A word or name as it is shown in a finding: a line may be megabytes long.
std::string Shown(std::string_view text) {
    constexpr std::size_t kShownBytes = 60;
    std::string shown;
    // Control bytes, line breaks and tabs among them, become '?', so a finding stays on one output
    // line.
    for (char c : text.substr(0, kShownBytes)) shown += (static_cast<unsigned char>(c) < 32) ? '?' : c;
    if (text.size() > kShownBytes) shown += "...";
    return shown;
}

// Counts the single-letter insertions, deletions and replacements that turn a into b, with one row
// of the usual table: after step i, row[j] is the distance from the first i letters of a to the
// first j of b. For "#IFF" and "#IF" the row goes from 0 1 2 3 to 4 3 2 1, so the result is 1.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Kept before row[j] is overwritten, because it is the diagonal neighbour of the next
            // column.
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The directive an author most likely meant: a slip of a letter or two, the same letters
// in another order (#ENDIF for #IFEND), or a directive cut short (#SENDBUF).
std::string_view NearestDirective(std::string_view upperWord) {
    // Sizes include the "#". The limit keeps the distance tables small, and a word that was cut to
    // kDirectiveWordBytes is above it, so a fragment of a long word gets no suggestion.
    constexpr std::size_t kLongestWord = 24;
    if (upperWord.size() < 3 || upperWord.size() > kLongestWord) return {};
    // Tried before the distance, since swapped letters cost several edits: "#ENDIF" and "#IFEND"
    // hold the same letters, so their sorted forms are equal.
    std::string sorted(upperWord);
    std::sort(sorted.begin(), sorted.end());
    for (std::string_view directive : kDirectiveWords) {
        std::string letters(directive);
        std::sort(letters.begin(), letters.end());
        if (letters == sorted) return directive;
    }
    std::string_view best;
    // A bound that has to be beaten: words of up to 5 characters may be 1 edit away, longer ones
    // 2. More would match short words with almost anything. On a tie the directive listed first
    // stays.
    std::size_t bestDistance = upperWord.size() > 5 ? 3 : 2;
    for (std::string_view directive : kDirectiveWords) {
        std::size_t distance = EditDistance(upperWord, directive);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = directive;
        }
    }
    if (!best.empty()) return best;
    // Reached by words cut too short for the distance: "#SENDBUF" is 3 edits from "#SENDBUFFER",
    // which does not beat the bound of 3, but it is a prefix of it.
    if (upperWord.size() >= 5)
        for (std::string_view directive : kDirectiveWords)
            if (directive.starts_with(upperWord)) return directive;
    return {};
}

// The first "#VAR" or "#VAR2" placeholder of a line that has no closing "#", as written.
std::optional<std::string> VariableWithoutClosing(std::string line) {
    // The longer keyword goes first: "#VAR" also matches the start of "#VAR2" and would take the
    // "2" for the separator.
    for (std::string_view keyword : {std::string_view("#VAR2"), std::string_view("#VAR")}) {
        std::size_t at = 0;
        while ((at = line.find(keyword, at)) != std::string::npos) {
            // Skips the one character between keyword and name, whatever it is, so the search for
            // the closing "#" starts at the name.
            std::size_t nameStart = at + keyword.size() + 1;
            std::size_t closing = nameStart < line.size() ? line.find('#', nameStart) : std::string::npos;
            if (closing == std::string::npos) {
                std::string_view written = std::string_view(line).substr(at);
                return std::string(written.substr(0, written.find(' ')));
            }
            // Replaced as the substitution does, so a "#VAR" around it reads the rest.
            line[at] = 'v';
            // Removes the rest of the placeholder, closing "#" included, leaving only the 'v'. In
            // "#VAR:x#VAR2:y##" the first pass leaves "#VAR:xv#", whose last "#" then closes the
            // outer one; without this, the inner "#" would be taken for it.
            line.erase(at + 1, closing - at);
            ++at;
        }
    }
    return std::nullopt;
}

// Any "#" counts, even one that starts no known placeholder. The checks use this to stay silent
// where the text may only be known when the page runs.
bool HoldsPlaceholderMark(std::string_view text) { return text.find('#') != std::string_view::npos; }

// Goes through one script and gathers its findings. plugins is a reference, so the string passed
// in must outlive the Reader. Add files a finding under the current value of line, which therefore
// has to be set before any check is called.
struct Reader {
    const std::string& plugins;
    std::vector<CheckFinding> findings;
    std::size_t line = 0;

    void Add(std::string text, bool hint = false) { findings.push_back({line, std::move(text), hint}); }

    // what completes the sentence after "so": the effect of the bad number, then the advice.
    // "#SLEEP abc" is told as "abc" being no number, so it pauses 1 s.
    void CheckNumber(std::string_view written, const LineWords& words, std::string_view what) {
        // "#END" and "#SLEEP" alone take their default on purpose.
        if (words.first.size() == written.size() || HoldsPlaceholderMark(words.argument)) return;
        if (ParseInt32(words.argument)) return;
        Add(Shown(written) + ": \"" + Shown(words.argument) + "\" is no number, so " + std::string(what));
    }

    // Without "=" the outcome no longer depends on any value: "#IF a" always fails and "#IFNOT a"
    // always holds, so that is a finding. A test cut off at a blank still works on its first part
    // and is only a hint.
    void CheckTest(std::string_view written, const LineWords& words, std::string_view upper) {
        std::string_view argument = words.argument;
        // A line that is nothing but its first word has no argument, so the split's field is not
        // used.
        if (words.first.size() == written.size()) argument = {};
        if (argument.find('=') == std::string_view::npos) {
            if (HoldsPlaceholderMark(argument)) return;
            const bool negated = upper == "#IFNOT";
            Add(Shown(written) + ": no name=value, so the test always " + (negated ? "holds" : "fails") + "; write " +
                std::string(upper) + " " + (argument.empty() ? std::string("name") : Shown(argument)) + "=value");
            return;
        }
        // assignment reaches past the blank where argument stops: for "#IF a=b c" only "a=b" is
        // tested.
        if (words.assignment.size() > argument.size())
            Add(Shown(written) + ": only " + Shown(argument) +
                    " is tested, the text after the next blank is not; a value with blanks cannot be tested",
                true);
    }

    // Unlike a test, a value may hold blanks, so the whole assignment is looked at. Only blanks
    // directly beside the first "=" give a hint: "#SET a = b" is answered with the advice "#SET
    // a=b".
    void CheckSet(std::string_view written, const LineWords& words) {
        std::string_view assignment = words.first.size() == written.size() ? std::string_view() : words.assignment;
        std::size_t equals = assignment.find('=');
        if (equals == std::string_view::npos) {
            if (HoldsPlaceholderMark(assignment)) return;
            Add(Shown(written) + ": no name=value, so nothing is set; write #SET " +
                (assignment.empty() ? std::string("name") : Shown(assignment)) + "=value");
            return;
        }
        std::string_view name = assignment.substr(0, equals);
        // The size test comes before the index, for an assignment that ends in "=". In the advice,
        // a name of blanks only becomes empty because npos + 1 wraps to 0, and a value of blanks
        // only becomes empty through the fallback to assignment.size().
        if (!name.empty() && (name.back() == ' ' || (equals + 1 < assignment.size() && assignment[equals + 1] == ' ')))
            Add(Shown(written) + ": the blanks beside = belong to the name and the value; write #SET " +
                    Shown(name.substr(0, name.find_last_not_of(' ') + 1)) + "=" +
                    Shown(assignment.substr(assignment.find_first_not_of(' ', equals + 1) == std::string_view::npos
                                                ? assignment.size()
                                                : assignment.find_first_not_of(' ', equals + 1))),
                true);
    }

    // Goes from the form of the name to the disk and stops at the first problem, so one line gives
    // at most one finding here. Names with a slash or ".." are turned away before the name is
    // joined to the plug-ins folder.
    void CheckRun(std::string_view written, const LineWords& words) {
        if (words.first.size() == written.size()) {
            Add("#RUN: no plug-in name, so nothing runs; write #RUN name");
            return;
        }
        std::string_view name = words.argument;
        if (name.empty()) {
            Add(Shown(written) + ": no plug-in name after #RUN (two blanks), so nothing runs; write #RUN name");
            return;
        }
        // A name made by a placeholder is known only when the page runs.
        if (HoldsPlaceholderMark(name)) return;
        if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
            name.find("..") != std::string_view::npos) {
            Add(Shown(written) + ": a plug-in name holds no \\, / or .., so nothing runs; put the program into "
                                 "plugins and name it alone");
            return;
        }
        // An empty folder means that no programs are looked for; the checks of the name above
        // still apply.
        if (plugins.empty()) return;
        if (std::optional<std::string> problem = PluginProgramProblem(plugins, std::string(name)))
            Add("#RUN " + Shown(name) + ": " + *problem);
    }

    void CheckDirective(std::string_view written, std::string_view upper, const LineWords& words, bool& conditionOpen,
                        std::size_t& conditionLine, std::string& conditionText) {
        if (upper == "#IFEND") {
            if (!conditionOpen) Add("#IFEND: no #IF or #IFNOT is open, so it does nothing; remove it");
            conditionOpen = false;
        } else if (upper == "#IF" || upper == "#IFNOT") {
            if (!conditionOpen) {
                conditionOpen = true;
                conditionLine = line;
                conditionText = Shown(written);
            }
            CheckTest(written, words, upper);
        } else if (upper == "#SET") {
            CheckSet(written, words);
        } else if (upper == "#END") {
            CheckNumber(written, words, "the page ends with 404; write the status code, such as #END 403");
        } else if (upper == "#SLEEP") {
            CheckNumber(written, words, "it pauses 1 s; write the pause in milliseconds, such as #SLEEP 500");
        } else if (upper == "#RUN") {
            CheckRun(written, words);
        }
    }

    void Read(std::string_view text) {
        bool scriptMode = true;
        bool conditionOpen = false;
        std::size_t conditionLine = 0;
        std::string conditionText;
        const std::vector<std::string> lines = SplitTextLines(text);
        // The member itself counts, from 1, so that Add sees the current line.
        for (line = 1; line <= lines.size(); ++line) {
            const std::string& written = lines[line - 1];
            if (written.empty() || written.starts_with("//")) continue;
            const LineWords words = SplitLineWords(written);
            const std::string upper = AsciiUpperCase(words.first.substr(0, kDirectiveWordBytes));
            // Has to come before the scriptMode test below, or #SCRIPT could never switch the mode
            // back on.
            if (upper == "#SCRIPT" || upper == "#NOSCRIPT") {
                scriptMode = upper == "#SCRIPT";
                continue;
            }
            if (!scriptMode) continue;
            // Done before text lines and directives part ways, since a placeholder may stand in
            // either.
            if (std::optional<std::string> variable = VariableWithoutClosing(written))
                Add(Shown(*variable) + ": no closing #, so it reads another variable than meant; write " +
                    Shown(*variable) + "#");
            if (written[0] != '#') {
                std::size_t start = written.find_first_not_of(" \t");
                // Only text whose first word is a real directive gets the hint; an indented line
                // with some other "#" word is plain text.
                if (start != std::string::npos && start > 0 && written[start] == '#') {
                    std::string_view trimmed = std::string_view(written).substr(start);
                    std::string word = AsciiUpperCase(trimmed.substr(0, trimmed.find(' ')).substr(0, kDirectiveWordBytes));
                    if (IsDirectiveWord(word))
                        Add(Shown(trimmed) + ": a directive after a blank or a tab is a text line; remove what "
                                             "stands before the #",
                            true);
                }
                continue;
            }
            if (IsDirectiveWord(upper)) {
                CheckDirective(written, upper, words, conditionOpen, conditionLine, conditionText);
                continue;
            }
            // Compared as written, not in upper case, so "#ip" is not taken for a placeholder and
            // goes on to the unknown-directive note.
            if (BeginsWithPlaceholder(written)) continue;
            Add(UnknownDirectiveNote(words.first));
        }
        // Known only at the end, but it belongs to the line that opened the condition, so line is
        // set back for Add. The sort then moves it into place and, being stable, keeps it behind
        // the findings that line already had.
        if (conditionOpen) {
            line = conditionLine;
            Add(UnclosedConditionNote(conditionText));
            std::stable_sort(findings.begin(), findings.end(),
                             [](const CheckFinding& a, const CheckFinding& b) { return a.line < b.line; });
        }
    }
};

// The ending is compared in any case, so "a.VELK" counts, and so does a file named just ".velk".
bool EndsWithVelk(const fs::path& path) {
    std::string name = path.filename().string();
    return name.size() >= 5 && AsciiLowerCase(name.substr(name.size() - 5)) == ".velk";
}

// Where the plug-ins of a script are: beside the HTML or system folder the script lies
// in, else beside the server.
std::string PluginsFolderFor(const fs::path& file, const std::string& appDir) {
    std::error_code error;
    fs::path absolute = fs::absolute(file, error).lexically_normal();
    if (!error)
        for (fs::path folder = absolute.parent_path(); folder.has_relative_path(); folder = folder.parent_path())
            if (folder.filename() == "HTML" || folder.filename() == "system")
                return (folder.parent_path() / "plugins").string() + "/";
    return appDir + "plugins/";
}

// findings decides the exit status, hints does not. files also counts pages that could not be
// read.
struct Totals {
    std::size_t files = 0;
    std::size_t findings = 0;
    std::size_t hints = 0;
};

void CheckFile(const fs::path& file, const std::string& appDir, bool showHints, std::ostream& out, Totals& totals) {
    ++totals.files;
    std::string text;
    try {
        text = ReadWholeFile(file.string());
    } catch (const FileError&) {
        out << file.string() << ": cannot be read (" << std::strerror(errno) << "); the server would end the "
            << "connection unanswered\n";
        ++totals.findings;
        return;
    }
    for (const CheckFinding& finding : CheckScriptText(text, PluginsFolderFor(file, appDir))) {
        if (finding.hint) {
            // Counted even when not shown, so the summary can point to --hints.
            ++totals.hints;
            if (!showHints) continue;
        } else {
            ++totals.findings;
        }
        out << file.string() << ':' << finding.line << ": " << (finding.hint ? "hint: " : "") << finding.text << '\n';
    }
}

// The pages beneath folder and its subfolders (a link to a folder is not followed), and
// the folders that cannot be read, with why: the walk goes on beside them.
void FindPages(const fs::path& folder, std::vector<fs::path>& files,
               std::vector<std::pair<fs::path, std::string>>& unreadable) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        // The link test comes first because is_directory follows links; without it a link to a
        // parent folder would be walked in circles. A link to a regular .velk file is still
        // checked, since is_regular_file follows it. entryError is separate so that one bad entry
        // does not end the loop.
        if (it->is_symlink(entryError) || !it->is_directory(entryError)) {
            if (it->is_regular_file(entryError) && EndsWithVelk(it->path())) files.push_back(it->path());
        } else {
            FindPages(it->path(), files, unreadable);
        }
    }
    // Set when the folder could not be opened or when reading on failed halfway; pages found
    // before that stay in files.
    if (error) unreadable.emplace_back(folder, error.message());
}

// Told in name order, as the pages are, whatever order the folders were read in.
void CheckFolder(const fs::path& folder, const std::string& appDir, bool showHints, std::ostream& out,
                 Totals& totals) {
    std::vector<fs::path> files;
    std::vector<std::pair<fs::path, std::string>> unreadable;
    FindPages(folder, files, unreadable);
    std::sort(unreadable.begin(), unreadable.end());
    for (const auto& [name, reason] : unreadable) {
        out << name.string() << ": cannot be read (" << reason << "); the pages in it are not checked\n";
        ++totals.findings;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) CheckFile(file, appDir, showHints, out, totals);
}

std::string Plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

// An exact comparison: the caller has to pass the word in upper case.
bool IsDirectiveWord(std::string_view upperWord) {
    return std::find(kDirectiveWords.begin(), kDirectiveWords.end(), upperWord) != kDirectiveWords.end();
}

// "#VAR" covers "#VAR2" as well. "#P" counts only with a digit after it, so "#P1" is a placeholder
// and "#PX" is not.
bool BeginsWithPlaceholder(std::string_view line) {
    for (std::string_view keyword : {"#ID", "#HOST", "#IP", "#VAR", "#PATH", "#FILE"})
        if (line.starts_with(keyword)) return true;
    return line.size() >= 3 && line.starts_with("#P") && line[2] >= '0' && line[2] <= '9';
}

std::string UnknownDirectiveNote(std::string_view word) {
    std::string upper = AsciiUpperCase(word.substr(0, kDirectiveWordBytes));
    // Answered before the search for a similar word, as no directive does the work of an else.
    if (upper == "#ELSE")
        return "#ELSE: no directive; there is no else: end the block with #IFEND and test the opposite with #IFNOT";
    std::string_view nearest = NearestDirective(upper);
    if (!nearest.empty()) return Shown(word) + ": no directive; did you mean " + std::string(nearest) + "?";
    return Shown(word) + ": no directive, so the line is dropped; for text that begins with #, put #NOSCRIPT "
                         "before it and #SCRIPT after it";
}

std::string MissingFolderNote(std::string_view folder) {
    if (folder == "HTML") return "no such folder; every request is answered with the 404 page; put your pages there";
    return "no such folder; 404 and 403 answers have an empty body; put 404.velk and 403.velk there";
}

std::string UnclosedConditionNote(std::string_view ifLine) {
    // The Reader passes text that is already shortened. Shortening it again changes nothing: the
    // first 60 bytes are the same and "..." is added anew.
    return Shown(ifLine) + ": not closed before the end of the file; put #IFEND after the lines it guards";
}

// Tells only the first problem. The order matters: each test relies on the ones before it, from
// the name's existence through links, file type and permission to the first line of the content.
std::optional<std::string> PluginProgramProblem(const std::string& pluginsFolder, const std::string& name) {
    const std::string shown = "plugins/" + Shown(name);
    const std::string path = pluginsFolder + name;
    struct stat link {};
    // lstat looks at the name itself, so a link to nothing passes here and gets its own message
    // below, not "does not exist".
    if (::lstat(path.c_str(), &link) != 0) {
        if (!FolderExists(pluginsFolder)) return "there is no plugins folder; make it and put the program there";
        return shown + " does not exist; put the program there or correct the name";
    }
    if (S_ISLNK(link.st_mode)) {
        std::error_code error;
        fs::path target = fs::canonical(path, error);
        fs::path folder = fs::canonical(pluginsFolder, error);
        // The second canonical call overwrites error, so a failed first call is recognised by its
        // empty result.
        if (target.empty()) return shown + " is a link to nothing; put the program itself there";
        // Compares whole path components: /srv/plugins2/x is not inside /srv/plugins, though a
        // comparison of the strings would say so.
        if (std::mismatch(folder.begin(), folder.end(), target.begin(), target.end()).first != folder.end())
            return shown + " is a link to " + target.string() + ", outside plugins; copy the program into plugins";
    }
    struct stat info {};
    // stat follows the link, so this judges the target; a folder or a device ends here.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return shown + " is no file; put the program there under that name";
    if (::access(path.c_str(), X_OK) != 0) return shown + " is not executable; chmod +x " + shown;

    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return shown + " cannot be read (" + std::strerror(errno) + ")";
    char start[512];
    ssize_t got = ::read(file.Get(), start, sizeof start);
    std::string_view head(start, got > 0 ? std::size_t(got) : 0);
    // The literal is split because "\x7fE" would be read as one hex escape. A binary is accepted
    // by these four bytes alone; an empty file gives an empty head and is told as having no #!
    // line.
    if (head.starts_with("\x7f" "ELF")) return std::nullopt;
    if (!head.starts_with("#!"))
        return shown + " has no #! line and is no program, so it cannot start; begin it with #!/bin/sh";
    std::string_view first = head.substr(0, head.find('\n'));
    // Tested before the interpreter is cut out, as the CR is no separator there and would become
    // part of its path.
    if (first.ends_with('\r'))
        return "the #! line of " + shown + " ends in CR (saved with CR LF line ends), so it cannot start; save it "
                                           "with LF line ends";
    std::string_view interpreter = first.substr(2);
    // With only blanks after "#!" the search gives npos; min limits it to the size, because
    // remove_prefix must not go past the end. "#! /bin/sh -e" becomes "/bin/sh" after the next
    // line.
    interpreter.remove_prefix(std::min(interpreter.size(), interpreter.find_first_not_of(" \t")));
    interpreter = interpreter.substr(0, interpreter.find_first_of(" \t"));
    if (interpreter.empty()) return "the #! line of " + shown + " names no interpreter; write #!/bin/sh";
    if (interpreter[0] != '/')
        return "the #! line of " + shown + " names " + Shown(interpreter) +
               ", not a full path, so it cannot start; write the whole path, such as #!/bin/sh";
    // access needs a terminated string, which a view into the buffer is not.
    const std::string interpreterPath(interpreter);
    if (::access(interpreterPath.c_str(), X_OK) != 0)
        return "the #! line of " + shown + " names " + Shown(interpreter) +
               ", which is no program here, so it cannot start; write the path of one that is installed";
    return std::nullopt;
}

std::vector<CheckFinding> CheckScriptText(std::string_view text, const std::string& pluginsFolder) {
    Reader reader{pluginsFolder, {}};
    reader.Read(text);
    // The move is written out because a member of a local object is not moved on return by itself.
    return std::move(reader.findings);
}

// All arguments are examined before the first file is read, so status 2 comes without any findings
// on out. appDir has to end in "/", since folder names are appended directly.
int RunCheckCommand(const std::vector<std::string>& arguments, const std::string& appDir, std::ostream& out,
                    std::ostream& err) {
    constexpr int kFound = 1;
    constexpr int kBadArgument = 2;
    bool showHints = false;
    std::vector<std::string> paths;
    for (const std::string& argument : arguments) {
        if (argument == "--hints") {
            showHints = true;
        } else if (argument.starts_with("-")) {
            err << "velk-server --check: unknown option \"" << argument << "\"; it takes --hints and paths\n";
            return kBadArgument;
        } else {
            std::error_code error;
            if (!fs::exists(argument, error)) {
                err << "velk-server --check: no file or folder \"" << argument << "\"\n";
                return kBadArgument;
            }
            paths.push_back(argument);
        }
    }
    Totals totals;
    // Only without paths are the two default folders used. A missing one is a finding, so an app
    // folder with neither gives "0 files, 2 findings" and status 1.
    if (paths.empty()) {
        for (const char* folder : {"HTML", "system"}) {
            if (FolderExists(appDir + folder)) {
                paths.push_back(appDir + folder);
                continue;
            }
            ++totals.findings;
            out << appDir << folder << ": " << MissingFolderNote(folder) << '\n';
        }
    }
    for (const std::string& path : paths) {
        std::error_code error;
        // A file named directly is checked whatever its ending, while a folder yields only .velk
        // files. A link to a folder is walked when named here, though not when met inside a walk.
        // Paths that overlap are checked and counted twice.
        if (fs::is_directory(path, error))
            CheckFolder(path, appDir, showHints, out, totals);
        else
            CheckFile(path, appDir, showHints, out, totals);
    }
    out << "velk-server --check: " << Plural(totals.files, "file") << ", "
        << (totals.findings == 0 ? std::string("no findings") : Plural(totals.findings, "finding"));
    if (totals.hints > 0) out << ", " << Plural(totals.hints, "hint") << (showHints ? "" : " (--hints shows them)");
    out << '\n';
    return totals.findings > 0 ? kFound : 0;
}

}  // namespace velk
