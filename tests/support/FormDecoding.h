#pragma once

// The body decoders run from memory, for the tables and the fuzz targets: what a body
// gives when it is fed in the pieces between given cuts.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/Settings.h"
#include "http/form_body.h"

namespace velk::test {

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
