#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

inline bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string AsciiUpperCase(std::string_view text);
std::string AsciiLowerCase(std::string_view text);

// Whether text begins with lowerPrefix, the ASCII letters of text taken in lower case
// (a header name, say). lowerPrefix is written in lower case.
bool StartsWithLowerCase(std::string_view text, std::string_view lowerPrefix);

// Local date in the short date format, a blank, local time in the long time format,
// as the process locale gives them (strftime %x and %X). Formatted once a second on
// each thread that asks.
std::string DateTimeText();

// Text split into lines: a line ends at CR, LF or CR LF; a break at the very end adds
// no empty line.
std::vector<std::string> SplitTextLines(std::string_view text);

// A whole decimal number with optional sign within the signed 32-bit range, or nothing.
std::optional<int32_t> ParseInt32(std::string_view text);

}  // namespace velk
