#pragma once

// The script cases of the tests, as plain data: the interpreter tests run them through a
// server, and velk-seeds writes them as seeds of the script fuzz target.

#include <string_view>

namespace velk::cases {

// A page script and the body it produces.
struct ScriptCase {
    const char* name;
    std::string_view script;
    std::string_view body;
};

inline constexpr ScriptCase kScriptLines[] = {
    {"empty line gives nothing", "a\n\nb", "a\rb\r"},
    {"every kind of line break", "a\r\nb\rc\n", "a\rb\rc\r"},
    {"directive words in any case", "#SET x=1\n#if x=1\nA\n#IFEND\n#If x=2\nB\n#IFEND\n#IF x=1\nC\n#IFEND",
     "A\rC\r"},
    {"blank before a directive", " #IF x=1", " #IF x=1\r"},
    {"if and ifnot", "#SET user=ann\n#IF user=ann\nHi\n#IFEND\n#IFNOT user=ann\nNo\n#IFEND\n"
                     "#IF other=ann\nNo2\n#IFEND\n#IFNOT other=ann\nYes\n#IFEND",
     "Hi\rYes\r"},
    {"if inside a met block narrows it", "#SET a=1\n#SET b=2\n#IF a=1\n#IF b=2\nboth\n#IFEND\n"
                                         "#IF a=1\n#IF b=3\nnarrowed\n#IFEND\nafter",
     "both\rafter\r"},
    {"if inside a failed block is not tested", "#SET a=1\n#IF a=2\n#IF a=1\nX\n#IFEND\nY", "Y\r"},
    {"test argument ends at a blank, set takes all", "#SET name=a\n#IF name=a b\nX\n#IFEND\n#SET full=a b c\n[#VAR:full#]",
     "X\r[a b c]\r"},
    {"no = tests false and sets nothing", "#IF abc\nA\n#IFEND\n#IFNOT abc\nB\n#IFEND\n#SET abc\n[#VAR:abc#]",
     "B\r[]\r"},
    {"hash line dropped in script mode only", "#menu { color: red }\n#NOSCRIPT\n#menu { color: red }",
     "#menu { color: red }\r"},
    {"noscript inside a failed block", "#IF x=nope\nhidden\n#NOSCRIPT\nshown #IP\n#IFEND\n#SCRIPT\nafter\n#IFEND\nend",
     "shown #IP\r#IFEND\rend\r"},
    {"comments in both modes", "// note\n//#END\n/ x\n//\n/\n#NOSCRIPT\n// plain\n/ y", "/ x\r/\r/ y\r"},
    {"unknown directive and ifend give nothing", "#FOO bar\n#IFEND\ntext", "text\r"},
    {"plain mode copies directives unsubstituted", "#NOSCRIPT\n#SET plain=1\n#IP\n#SCRIPT\n[#VAR:plain#]",
     "#SET plain=1\r#IP\r[]\r"},
    {"mode switches in any case, with words after", "#noscript\nA #IP\n#Script now\nB #IP", "A #IP\rB 127.0.0.1\r"},
    {"placeholder at the start makes a text line", "#IP", "127.0.0.1\r"},
    {"tiny, zero and negative pauses", "#SLEEP 1\n#SLEEP 0\n#SLEEP -5\n#SLEEP -2147483648\ndone", "done\r"},
    {"realtime switches give no output", "#REALTIME\n#NOREALTIME\nx", "x\r"},
};

// "#END" with an argument, in the page "before", "#END" + argument, "after": the response
// (with the error pages "NF #FILE" and "FORBIDDEN") and the row's status and HTTP cells.
// "before", "#END" with the argument, "after": the status line sent (empty: nothing is
// sent), whether the head gives the body's length, the body, and the row's cells.
struct EndCase {
    std::string_view argument;
    std::string_view statusLine;
    bool withLength;
    std::string_view body;
    std::string_view status;
    std::string_view http;
};

inline constexpr EndCase kEndCodes[] = {
    {"", "404 Not Found", true, "NF t.velk\r", "aborted", "404"},
    {" 403", "403 Forbidden", true, "FORBIDDEN\r", "aborted", "403"},
    {" 500", "500 Internal Server Error", true, "", "aborted", "500"},
    {" 302", "302 Found", true, "", "aborted", "302"},
    {" 418", "418 ", true, "", "aborted", "418"},
    {" 299", "299 ", true, "", "aborted", "299"},
    {" 599", "599 ", true, "", "aborted", "599"},
    {" 204", "204 No Content", false, "", "aborted", "204"},
    {" 304", "304 Not Modified", false, "", "aborted", "304"},
    // Codes a status line cannot carry are sent as 500; the row keeps the script's.
    {" 199", "500 Internal Server Error", true, "", "aborted", "199"},
    {" 600", "500 Internal Server Error", true, "", "aborted", "600"},
    {" 0", "", true, "", "aborted", "aborted"},
    {" -3", "", true, "", "Responding", "working"},
    {" x", "404 Not Found", true, "NF t.velk\r", "aborted", "404"},
    {" 12abc", "404 Not Found", true, "NF t.velk\r", "aborted", "404"},
    {" 404 not found", "404 Not Found", true, "NF t.velk\r", "aborted", "404"},
};

// A page p.velk (requested with ?q=v) whose "#RUN out" runs the lines of the output, and
// the body; "inner" writes one line of its two arguments, "counter" repeats itself three
// times in realtime mode.
struct PluginOutputCase {
    const char* name;
    std::string_view page;
    std::string_view output;
    std::string_view body;
};

inline constexpr PluginOutputCase kPluginOutputs[] = {
    {"text lines, CR LF and a last line without break", "a\n#RUN out\nz\n", "b\r\nc", "a\rb\rc\rz\r"},
    {"placeholders are replaced", "#RUN out\n", "#IP\n#P1\n", "127.0.0.1\rv\r"},
    {"unknown directives and comments give nothing", "#RUN out\n", "#menu { x }\n// note\nok\n", "ok\r"},
    {"#NOSCRIPT leaves the page in plain mode", "#RUN out\n#IP\n", "in\n#NOSCRIPT\n", "in\r#IP\r"},
    {"variables set by the output reach the page", "#RUN out\n#VAR:v#\n", "#SET v=7 8\n", "7 8\r"},
    {"open #IF ends with the output, outside a block", "#RUN out\nshown\n", "#IF x=2\nhidden\n", "shown\r"},
    {"failed #IF in the output skips the rest of the page's met block",
     "#SET x=1\n#IF x=1\n#RUN out\nskipped\n#IFEND\nafter\n", "#IF x=2\nhidden\n", "after\r"},
    {"met #IF in the output keeps the page's block going",
     "#SET x=1\n#IF x=1\n#RUN out\nkept\n#IFEND\n", "#IF x=1\ninner\n", "inner\rkept\r"},
    {"#IFEND in the output does not close the page's block",
     "#SET x=1\n#IF x=1\n#RUN out\n#IF x=2\n#IFEND\nafter\n", "#IFEND\nin\n", "in\rafter\r"},
    {"nested #RUN", "#RUN out\n", "outer\n#RUN inner x y\nouter after\n", "outer\rinner [x y]\router after\r"},
    {"an output that turns realtime on repeats itself", "#RUN counter\nend\n", "",
     "run 1\rrun 2\rrun 3\rend\r"},
};

}  // namespace velk::cases
