#pragma once

// The placeholder cases of the tests, as plain data: the tests run them in the process and
// through a server, and velk-seeds writes them as seeds of the substitution fuzz target.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk::cases {

// The visitor variables of the client that SubstituteRow lines are substituted for.
inline constexpr const char* kSubstituteVariables[] = {"n=5", "ount=O", "x=1", "self=#VAR:self#", "where=#FILE",
                                                        "long=0123456789abcdef"};

inline constexpr std::string_view kTenParameters = "\\t.velk?p=A&p=B&p=C&p=D&p=E&p=F&p=G&p=H&p=I&p=J";
inline constexpr std::string_view kNoQuery = "\\p.velk";

// One line substituted for a request path ("\" separators, as the request reaches the
// page) within a byte limit: the result, or nullptr when it would pass the limit.
struct SubstituteRow {
    int line;
    std::string_view requestPath;
    std::string_view text;
    const char* result;
    std::size_t limit = SIZE_MAX;
};

inline constexpr SubstituteRow kSubstituteRows[] = {
    {__LINE__, "\\p.velk?name=Ann&age=7", "Hello #P1, #P2", "Hello Ann, 7"},
    {__LINE__, "\\p.velk?a=5", "#P1 and #P1", "5 and #P1"},
    {__LINE__, kTenParameters, "#P10 #P1", "A0 #P1"},
    {__LINE__, "\\p.velk?flag&x=1", "[#P1][#P2]", "[#P1][#P2]"},
    {__LINE__, "\\p.velk?x=&y=2", "[#P1][#P2]", "[][2]"},
    {__LINE__, "\\p.velk?x=1&x=1", "#P1#P2", "11"},
    {__LINE__, "\\p.velk?q=a+b%21", "#P1", "a+b%21"},
    {__LINE__, kNoQuery, "#p1 #id #Host", "#p1 #id #Host"},
    {__LINE__, kNoQuery, "#IDEA #HOSTNAME #IP", "3EA 127.0.0.2NAME 127.0.0.1"},
    {__LINE__, kNoQuery, "[#VAR:missing#]", "[]"},
    {__LINE__, kNoQuery, "#VAR n# #VAR:n# #VARcount#", "5 5 O"},
    {__LINE__, kNoQuery, "#VAR2:x# #VAR:x#", "1 1"},
    {__LINE__, kNoQuery, "#VARIANT", "NT"},
    {__LINE__, kNoQuery, "#VAR:self#", "#VAR:self#"},
    {__LINE__, "\\docs\\a.velk", "#VAR:where#", "a.velk"},
    {__LINE__, "\\index.velk", "[#PATH][#FILE]", "[][index.velk]"},
    {__LINE__, "\\p.velk?a=12345", "#P1", "12345", 5},
    {__LINE__, "\\p.velk?a=123456", "#P1", nullptr, 5},
    // Every placeholder and the text itself are held to the limit.
    {__LINE__, kNoQuery, "#HOST", "127.0.0.2", 9},
    {__LINE__, kNoQuery, "#HOST", nullptr, 8},
    {__LINE__, kNoQuery, "#IP", nullptr, 8},
    {__LINE__, kNoQuery, "#ID#ID", nullptr, 1},
    {__LINE__, kNoQuery, "ab#VAR2:x#", nullptr, 2},
    {__LINE__, kNoQuery, "ab#VAR:n#", nullptr, 2},
    {__LINE__, "\\docs\\a.velk", "#PATH", "/docs", 5},
    {__LINE__, "\\docs\\a.velk", "#PATH", nullptr, 4},
    {__LINE__, "\\docs\\a.velk", "#FILE", nullptr, 5},
    {__LINE__, kNoQuery, "abcdef", nullptr, 5},
    // Within the limit as written, past it once a value longer than its placeholder goes in.
    {__LINE__, kNoQuery, "#VAR2:long#", "0123456789abcdef", 16},
    {__LINE__, kNoQuery, "#VAR2:long#", nullptr, 15},
    {__LINE__, kNoQuery, "#VAR2:long#abc", nullptr, 17},
    {__LINE__, "\\documents\\a.velk", "#PATH", "/documents", 10},
    {__LINE__, "\\documents\\a.velk", "#PATH", nullptr, 9},
    // The text around a parameter is held to the limit too: a run of text, a "#" alone.
    {__LINE__, "\\p.velk?a=1", "abcdef #P1", nullptr, 5},
    {__LINE__, "\\p.velk?a=1", "ab#P1", nullptr, 2},
};

inline constexpr std::string_view kTenParametersQuery = "?p=A&p=B&p=C&p=D&p=E&p=F&p=G&p=H&p=I&p=J";

// A page script at /d/t.velk, requested with the query: the body it gives.
struct PlaceholderPage {
    const char* name;
    std::string_view script;
    std::string_view query;
    std::string_view body;
};

inline constexpr PlaceholderPage kPlaceholderPages[] = {
    {"two parameters", "Hello #P1, #P2", "?name=Ann&age=7", "Hello Ann, 7\r"},
    {"first occurrence only", "#P1 and #P1", "?a=5", "5 and #P1\r"},
    {"#P1 found inside #P10", "#P10 #P1", kTenParametersQuery, "A0 #P1\r"},
    {"#P10 after #P1", "#P1 #P10", kTenParametersQuery, "A J\r"},
    {"piece without = ends the pass", "[#P1][#P2]", "?flag&x=1", "[#P1][#P2]\r"},
    {"empty value is present", "[#P1][#P2]", "?x=&y=2", "[][2]\r"},
    {"counted by position", "#P1#P2", "?x=1&x=1", "11\r"},
    {"not decoded", "#P1", "?q=a+b%21", "a+b%21\r"},
    {"slash stands as backslash", "#P1", "?u=a/b", "a\\b\r"},
    {"later = belongs to the value", "#P1", "?a=b=c", "b=c\r"},
    {"no query", "[#P1]", "", "[#P1]\r"},
    {"trailing & gives an absent piece", "[#P1][#P2]", "?a=1&", "[1][#P2]\r"},
    {"above the last parameter", "[#P3][#P1]", "?a=1&b=2", "[#P3][1]\r"},
    {"inserted value seen by the next number", "#P1", "?a=#P2&b=X", "X\r"},
    {"inserted value seen by later passes", "#P1", "?v=#IP", "127.0.0.1\r"},
    {"exact case only", "[#p1 #ip #Host #Var:x# #PX]", "?a=1", "[#p1 #ip #Host #Var:x# #PX]\r"},
    {"no delimiter after a placeholder", "[#IPX]", "", "[127.0.0.1X]\r"},
    {"name built from another variable", "#SET i=3\n#SET item3=found\n[#VAR:item#VAR2:i##]", "", "[found]\r"},
    {"unset variable", "[#VAR:count#]", "", "[]\r"},
    {"separator of any kind", "#SET count=5\n#SET ount=6\n[#VAR count#][#VAR:count#][#VARcount#][#VAR2:count#]",
     "", "[5][5][6][5]\r"},
    {"no closing # reads the empty name", "[#VARIANT]", "", "[NT]\r"},
    {"keyword at the end of the line", "[#VAR:", "", "[\r"},
    {"value holding its own placeholder", "#SET w=#FILE\n[#VAR:w#]", "?a=/#VAR:w#", "[#VAR:w#]\r"},
    {"value holding #PATH is expanded later", "#SET v=#FILE\n[#VAR:v#]", "?a=/#PATH", "[/d]\r"},
};

}  // namespace velk::cases
