#pragma once

// The body decoders run from memory, for the tables and the fuzz targets: what a body
// gives when it is fed in the pieces between given cuts.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/Settings.h"
#include "http/form_body.h"
#include "support/MemoryUploadSink.h"

namespace velk::test {

// Feeds text to a decoder as a socket might hand it over: in the pieces between the cut
// positions (ascending), until the decoder is done or aborts. used is what it took.
template <class Decoder>
FormStep FeedCut(Decoder& decoder, std::string_view text, const std::vector<std::size_t>& cuts, std::size_t& used) {
    used = 0;
    FormStep step = FormStep::NeedMore;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size() && step == FormStep::NeedMore; ++i) {
        std::size_t to = i < cuts.size() ? std::clamp(cuts[i], from, text.size()) : text.size();
        if (to == from && i < cuts.size()) continue;
        std::size_t taken = 0;
        step = decoder.Feed(text.substr(from, to - from), taken);
        used += taken;
        from = to;
    }
    return step;
}

struct DecodedBody {
    FormStep step = FormStep::NeedMore;
    std::size_t used = 0;      // bytes taken, once done
    int32_t received = 0;      // BodyReceived, once done
    std::string query;         // none after an abort
    std::vector<MemoryUploadSink::File> files;
    bool operator==(const DecodedBody&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DecodedBody& d) {
    out << "step " << int(d.step) << ", used " << d.used << ", query \"" << d.query << "\", files";
    for (const MemoryUploadSink::File& f : d.files)
        out << " [" << f.fieldName << "|" << f.clientName << "|" << f.content << (f.ended ? "]" : "...");
    return out;
}

template <class Decoder>
DecodedBody DecodedWith(Decoder& decoder, const FormBody& record, MemoryUploadSink& sink,
                        std::string_view text, const std::vector<std::size_t>& cuts) {
    DecodedBody decoded;
    decoded.step = FeedCut(decoder, text, cuts, decoded.used);
    if (decoded.step == FormStep::Done) {
        decoded.received = record.BodyReceived;
    } else {
        decoded.used = 0;
    }
    if (decoded.step != FormStep::Abort) decoded.query = std::move(decoder.QueryText());
    decoded.files = sink.TakeFiles();
    return decoded;
}

// The whole decoder; type and boundary as HandleRequest hands them on.
inline DecodedBody DecodeForm(const Settings& settings, const std::string& type, const std::string& boundary,
                              std::string_view text, int32_t contentLength, const std::vector<std::size_t>& cuts) {
    FormBody record;
    MemoryUploadSink sink;
    FormBodyDecoder decoder(settings, type, boundary, contentLength, record, sink);
    return DecodedWith(decoder, record, sink, text, cuts);
}

// The multipart machine alone.
inline DecodedBody DecodeMultipart(const Settings& settings, const std::string& boundary, std::string_view text,
                                   int32_t contentLength, const std::vector<std::size_t>& cuts) {
    FormBody record;
    MemoryUploadSink sink;
    FormEvents events;
    MultipartDecoder decoder(settings, boundary, contentLength, record, sink, events);
    return DecodedWith(decoder, record, sink, text, cuts);
}

}  // namespace velk::test
