#pragma once

// What the two body decoder targets check of every input: the same outcome for any cut of
// the body in any size of upload pieces, every byte taken counted, the query within its
// ceiling, and file parts that the query names by the server's own values.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/FormDecoding.h"

namespace velk::fuzz {

// Small ceilings, so that lines and queries that pass them turn up.
inline Settings FormSettings(std::size_t uploadPiece) {
    Settings settings;
    settings.MaxBodyLineBytes = 8 * 1024;
    settings.MaxFormQueryBytes = 2 * 1024;
    settings.UploadPieceBytes = uploadPiece;
    return settings;
}

// Cut positions and an upload piece size drawn from the body itself, so that a run can be
// repeated.
struct Cuts {
    std::vector<std::size_t> at;
    std::size_t uploadPiece = 1;
};

inline Cuts CutsOf(std::string_view body) {
    Cuts cuts;
    uint32_t state = uint32_t(body.size()) * 2654435761u;
    for (unsigned char c : body.substr(0, 16)) state = state * 31 + c;
    // One run in four, pieces shorter than a boundary, so that one is split across two.
    cuts.uploadPiece = state & 3 ? 64 * 1024 : 1 + (state >> 2) % 16;
    std::size_t at = 0;
    for (int i = 0; i < 8 && !body.empty(); ++i) {
        state = state * 1664525u + 1013904223u;
        at += 1 + (state >> 8) % (body.size() / 4 + 1);
        if (at >= body.size()) break;
        cuts.at.push_back(at);
    }
    return cuts;
}

[[noreturn]] inline void Fail(const char* target, const char* what, const test::DecodedBody& got,
                              const test::DecodedBody& whole) {
    std::ostringstream text;
    text << target << ": " << what << "\n  got:   " << got << "\n  whole: " << whole << "\n";
    std::fputs(text.str().c_str(), stderr);
    std::abort();
}

// decode(settings, cuts) runs the decoder over the body with contentLength.
inline void CheckDecoding(const char* target, std::string_view body, int32_t contentLength, bool multipart,
                          const std::function<test::DecodedBody(const Settings&, const std::vector<std::size_t>&)>& decode) {
    const Settings settings = FormSettings(64 * 1024);
    const test::DecodedBody whole = decode(settings, {});
    if (whole.step == FormStep::Done && whole.received != int32_t(whole.used))
        Fail(target, "a byte taken was not counted", whole, whole);
    if (multipart && whole.query.size() > settings.MaxFormQueryBytes) Fail(target, "the query passed its ceiling", whole, whole);
    std::size_t stored = 0;
    for (const MemoryUploadSink::File& f : whole.files) {
        stored += f.content.size();
        if (f.ended && whole.step != FormStep::Abort && whole.query.find("=" + f.uploadValue) == std::string::npos)
            Fail(target, "a stored part is missing from the query", whole, whole);
    }
    if (stored > body.size()) Fail(target, "more content stored than the body holds", whole, whole);
    // Past its length, a body ends where a piece happens to stop, as on a socket.
    if (contentLength < 0 || body.size() > std::size_t(contentLength)) return;
    const Cuts cuts = CutsOf(body);
    const test::DecodedBody cut = decode(FormSettings(cuts.uploadPiece), cuts.at);
    if (!(cut == whole)) Fail(target, "a cut body in small upload pieces decodes otherwise", cut, whole);
}

}  // namespace velk::fuzz
