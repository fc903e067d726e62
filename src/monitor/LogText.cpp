#include "monitor/LogText.h"

namespace velk {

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
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool keep = mode == ControlBytes::KeepTabsAndLineEnds;
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keep && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            if (room - used < 2) break;
            out += "\r\n";
            used += 2;
            i += 2;
            continue;
        }
        if ((c < 0x20 && !(keep && c == '\t')) || c == 0x7f) {
            if (room - used < 4) break;
            out += '\\';
            out += 'x';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
            used += 4;
        } else {
            if (room - used < 1) break;
            out += char(c);
            used += 1;
        }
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
