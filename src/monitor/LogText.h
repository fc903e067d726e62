#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

// What clients send ends up in the logs: these keep each piece bounded and keep
// control bytes from reaching a terminal or a reader of the files.

inline constexpr std::string_view kCutMark = "...";

// The text itself when it has at most limit bytes; otherwise its start and "...",
// limit bytes in all (or the start alone when limit leaves no room for the mark).
std::string CutLogText(std::string_view text, std::size_t limit);

enum class ControlBytes {
    EscapeAll,           // one line per record: every byte below 0x20 and 0x7F as \xHH
    KeepTabsAndLineEnds  // text files: TAB and the CR LF that ends a line stay as they are, and a
                         // backslash is \x5C, so no text a client sends reads as an escape
};

// Appends text to out with control bytes written as \xHH (hex digits in capitals).
// Appends at most room bytes and never half an escape; returns how many bytes of text
// went in, so a caller sees whether all of it did.
std::size_t AppendEscaped(std::string& out, std::string_view text, ControlBytes mode,
                          std::size_t room = std::string::npos);

// The escaped text in at most limit bytes, ending in "..." when it had to be cut.
std::string EscapedLogText(std::string_view text, ControlBytes mode, std::size_t limit);

}  // namespace velk
