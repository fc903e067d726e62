// The form body decoder in process, with a memory upload sink. The first byte chooses the
// content type and how far Content-Length falls short of the body or goes past it; the
// rest is the body.
#include <string>
#include <string_view>
#include <vector>

#include "form_checks.h"
#include "support/cases/form.h"

namespace {

struct Type {
    std::string type;  // as HandleRequest hands it on: cut before its first blank
    std::string boundary;
};

// The seeds' Content-Type values, prepared as a POST's head prepares them.
Type Prepared(std::string_view value) {
    std::string type = value.empty() ? "application/x-www-form-urlencoded" : std::string(value);
    std::size_t at = type.find("boundary=");
    std::string boundary = at == std::string::npos ? std::string() : type.substr(at + 9, 50);
    std::size_t blank = type.find(' ');
    if (blank != std::string::npos) type.resize(blank);
    return {type, boundary};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const std::vector<Type> kTypes = [] {
        std::vector<Type> types;
        for (const char* value : velk::cases::kFormBodyTypes) types.push_back(Prepared(value));
        return types;
    }();
    const Type& type = kTypes[choice & 7];
    const long claimed = long(body.size()) + long(choice >> 3) - 16;  // -16 to 15 off
    const int32_t length = claimed > 0 ? int32_t(claimed) : 0;
    const bool multipart = !type.boundary.empty() && type.type == "multipart/form-data;";
    velk::fuzz::CheckDecoding("fuzz_form_body", body, length, multipart,
                              [&](const velk::Settings& settings, const std::vector<std::size_t>& cuts) {
                                  return velk::test::DecodeForm(settings, type.type, type.boundary, body, length, cuts);
                              });
    return 0;
}
