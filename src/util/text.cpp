#include "util/text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

namespace velk {

namespace {

constexpr char LowerLetter(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiUpperCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return result;
}

std::string AsciiLowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = LowerLetter(c);
    return result;
}

bool StartsWithLowerCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (LowerLetter(text[i]) != lowerPrefix[i]) return false;
    }
    return true;
}

void ReserveCapped(std::string& text, std::size_t needed, std::size_t limit) {
    if (needed <= text.capacity()) return;
    // A fresh string takes the capacity asked for; reserve on the text itself would
    // double it again.
    std::string grown;
    grown.reserve(std::max(needed, std::min(limit, 2 * text.capacity())));
    grown.append(text);
    text.swap(grown);
}

std::string DateTimeText(char between) {
    // The text changes once a second; every answer asks for it.
    thread_local std::time_t formatted = -1;
    thread_local char formattedBetween = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != formatted || between != formattedBetween) {
        std::tm local {};
        localtime_r(&now, &local);
        const char format[] = {'%', 'x', between, '%', 'X', '\0'};
        char buffer[128];
        std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
        text.assign(buffer, n);
        formatted = now;
        formattedBetween = between;
    }
    return text;
}

std::vector<std::string> SplitTextLines(std::string_view text) {
    // A page script is split anew for every request: the next CR and the next LF are
    // each looked for once, with memchr, rather than byte by byte.
    std::vector<std::string> lines;
    const char* const end = text.data() + text.size();
    auto next = [end](const char* from, char c) {
        const void* found = from < end ? std::memchr(from, c, std::size_t(end - from)) : nullptr;
        return found ? static_cast<const char*>(found) : end;
    };
    const char* start = text.data();
    const char* cr = next(start, '\r');
    const char* lf = next(start, '\n');
    for (const char* stop = std::min(cr, lf); stop < end; stop = std::min(cr, lf)) {
        lines.emplace_back(start, stop);
        start = stop + (*stop == '\r' && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
        if (cr < start) cr = next(start, '\r');
        if (lf < start) lf = next(start, '\n');
    }
    if (start < end) lines.emplace_back(start, end);
    return lines;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t pos = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        pos = 1;
    }
    if (pos == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    // The loop let the magnitude reach INT32_MAX + 1, which only a minus may take.
    if (value > INT32_MAX) return std::nullopt;
    return int32_t(value);
}

}  // namespace velk
