#pragma once

// The page resolution cases of the tests, as plain data: the resolution tests request them
// from a server, and velk-seeds writes their targets as seeds of the resolution fuzz target.

#include <string_view>

namespace velk::cases {

// A file below HTML and its content.
struct PageFile {
    const char* relative;
    std::string_view content;
};

// The pages the targets below are requested from.
inline constexpr PageFile kResolvePages[] = {
    {"index.velk", "ROOT"},
    {"docs/index.velk", "DOCS"},
    {"dironly/_dir.velk", "DIR"},
    {"empty/other.txt", "x"},
    {"my.site/info", "INFO"},
    {"v1.2/a.htm", "x"},
    {"PAGE.VELK", "#IP"},
    {"page.Velk", "#IP"},
    {"page.velk", "Q=#P1"},
    {"a.htm", "A"},
    {"a/..b/c.htm", "C"},
    {"a.b", "B"},
};

// A request target: the body it gives (with the error pages "NF #FILE" and "FORBIDDEN")
// and the page name that resolution writes into the system log.
struct ResolveCase {
    const char* name;
    std::string_view target;
    std::string_view body;
    std::string_view logLine;
};

inline constexpr ResolveCase kResolveTargets[] = {
    {"root", "/", "ROOT\r", "\\index.velk"},
    {"folder without slash", "/docs", "DOCS\r", "\\docs\\index.velk"},
    {"folder with slash", "/docs/", "DOCS\r", "\\docs\\index.velk"},
    {"fallback page", "/dironly/", "DIR\r", "\\dironly\\index.velk"},
    {"fallback page without slash", "/dironly", "DIR\r", "\\dironly\\index.velk"},
    {"folder with neither page", "/empty/", "NF \r", "\\empty\\index.velk"},
    {"no dot anywhere", "/docs/readme", "NF readme\r", "\\docs\\readme\\index.velk"},
    {"dot in a folder name", "/my.site/info", "INFO", "\\my.site\\info"},
    {"folder looked up as a file", "/v1.2", "NF v1.2\r", "\\v1.2"},
    {"upper-case extension", "/PAGE.VELK", "127.0.0.1\r", "\\PAGE.VELK"},
    {"mixed-case extension", "/page.Velk", "127.0.0.1\r", "\\page.Velk"},
    {"query is not part of the name", "/page.velk?x=1", "Q=1\r", "\\page.velk"},
    {"only a query", "?x=1", "ROOT\r", "\\index.velk"},
    {"star is an ordinary character", "/*.htm", "NF *.htm\r", "\\*.htm"},
    {"segment starting with dots", "/a/..b/c.htm", "C", "\\a\\..b\\c.htm"},
    {"name shorter than a script extension", "/a.b", "B", "\\a.b"},
    {"dot-dot at the start", "/../x.htm", "FORBIDDEN\r", "\\..\\x.htm"},
    {"dot-dot in the middle", "/a/../b.htm", "FORBIDDEN\r", "\\a\\..\\b.htm"},
    {"dot-dot at the end", "/a/..", "FORBIDDEN\r", "\\a\\.."},
    {"dot-dot back into the root", "/a/../a.htm", "FORBIDDEN\r", "\\a\\..\\a.htm"},
    {"no leading slash", "a.htm", "FORBIDDEN\r", "a.htm"},
};

}  // namespace velk::cases
