#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

inline bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A name holding a NUL byte can name no file: the system would read it cut short there.
inline bool HasNulByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The upper-case hex digit of a value 0 to 15, and the two of a byte appended to out.
constexpr char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 15]; }
inline void AppendHexByte(std::string& out, unsigned char byte) {
    out += HexDigit(byte >> 4);
    out += HexDigit(byte);
}

// Room for needed bytes in text, grown in doublings that stop at limit. The library's
// own growth doubles past it, and for a text near the limit that is twice what it needs.
void ReserveCapped(std::string& text, std::size_t needed, std::size_t limit);

std::string AsciiUpperCase(std::string_view text);
std::string AsciiLowerCase(std::string_view text);

// Whether text begins with lowerPrefix, the ASCII letters of text taken in lower case
// (a header name, say). lowerPrefix is written in lower case.
bool StartsWithLowerCase(std::string_view text, std::string_view lowerPrefix);

// Local date in the short date format, between, local time in the long time format,
// as the process locale gives them (strftime %x and %X). Formatted once a second on
// each thread that asks.
std::string DateTimeText(char between = ' ');

// Text split into lines: a line ends at CR, LF or CR LF; a break at the very end adds
// no empty line.
std::vector<std::string> SplitTextLines(std::string_view text);

// A whole decimal number with optional sign within the signed 32-bit range, or nothing.
std::optional<int32_t> ParseInt32(std::string_view text);

}  // namespace velk
