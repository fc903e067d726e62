// The form body decoder in process, with a memory upload sink. The first byte chooses the
// content type and how far Content-Length falls short of the body or goes past it; the
// rest is the body.
#include <string>

#include "form_checks.h"

namespace {

struct Type {
    const char* type;  // as HandleRequest hands it on: cut before its first blank
    const char* boundary;
};

// The Content-Type values of the seeds, prepared.
constexpr Type kTypes[] = {
    {"multipart/form-data;", "----VelkFuzz"},
    {"application/x-www-form-urlencoded", ""},
    {"text/plain", ""},
    {"multipart/form-data;", "\"----VelkFuzz\""},
    {"TEXT/PLAIN", ""},
    {"multipart/form-data;", "a"},
    {"text/plain;", ""},
    {"application/x-www-form-urlencoded", ""},  // no Content-Type line: the default
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Type& type = kTypes[choice & 7];
    const long claimed = long(body.size()) + long(choice >> 3) - 16;  // -16 to 15 off
    const int32_t length = claimed > 0 ? int32_t(claimed) : 0;
    const bool multipart = (choice & 7) == 0 || (choice & 7) == 5;
    velk::fuzz::CheckDecoding("fuzz_form_body", body, length, multipart,
                              [&](const velk::Settings& settings, const std::vector<std::size_t>& cuts) {
                                  return velk::test::DecodeForm(settings, type.type, type.boundary, body, length, cuts);
                              });
    return 0;
}
