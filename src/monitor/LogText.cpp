#include "monitor/LogText.h"

#include <algorithm>

#include "util/text.h"

namespace velk {

namespace {

// The length of the valid UTF-8 character at text[i] (a byte of 0x80 or more), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

}  // namespace

std::string CutLogText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    if (limit < kCutMark.size()) return std::string(text.substr(0, limit));
    // Reserved to the byte: these texts are kept by the thousand.
    std::string cut;
    cut.reserve(limit);
    cut.append(text.substr(0, limit - kCutMark.size()));
    cut += kCutMark;
    return cut;
}

std::size_t AppendEscaped(std::string& out, std::string_view text, ControlBytes mode, std::size_t room) {
    const bool keep = mode == ControlBytes::KeepTabsAndLineEnds;
    std::size_t used = 0;
    std::size_t i = 0;
    auto escape = [&](unsigned char c) {
        out += '\\';
        out += 'x';
        AppendHexByte(out, c);
    };
    // Bytes that stay as they are go out a run at a time: a head is mostly such bytes.
    auto plain = [keep](unsigned char c) {
        return (c >= 0x20 && c < 0x7f && !(keep && c == '\\')) || (keep && c == '\t');
    };
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
        if (end > i) {
            const std::size_t take = std::min(end - i, room - used);
            out.append(text.substr(i, take));
            used += take;
            i += take;
            if (i < end) break;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // C1 controls drive terminals as the ones below 0x20 do, as single bytes or as
            // the characters U+0080 to U+009F: both are escaped, byte by byte. Any other
            // character stays as it is, and so do other bytes that form none.
            const std::size_t length = Utf8Length(text, i);
            const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            if (c1 || (length == 0 && c <= 0x9F)) {
                const std::size_t count = c1 ? 2 : 1;
                if (room - used < 4 * count) break;
                for (std::size_t k = 0; k < count; ++k) escape(static_cast<unsigned char>(text[i + k]));
                used += 4 * count;
                i += count;
            } else {
                const std::size_t count = length == 0 ? 1 : length;
                if (room - used < count) break;
                out.append(text.substr(i, count));
                used += count;
                i += count;
            }
            continue;
        }
        if (keep && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            if (room - used < 2) break;
            out += "\r\n";
            used += 2;
            i += 2;
            continue;
        }
        // Any other byte below 0x80 is a control byte, or a backslash that keeps an
        // escape's text from being forged.
        if (room - used < 4) break;
        escape(c);
        used += 4;
        ++i;
    }
    return i;
}

std::string EscapedLogText(std::string_view text, ControlBytes mode, std::size_t limit) {
    std::string out;
    if (AppendEscaped(out, text, mode, limit) == text.size()) return out;
    out.clear();
    if (limit < kCutMark.size()) {
        AppendEscaped(out, text, mode, limit);
        return out;
    }
    AppendEscaped(out, text, mode, limit - kCutMark.size());
    out += kCutMark;
    return out;
}

}  // namespace velk
