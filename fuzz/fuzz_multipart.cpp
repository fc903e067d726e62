// The multipart state machine alone, with a memory upload sink. The first byte chooses
// the boundary and how far the body's length falls short of it or goes past it; the rest
// is the body.
#include <string>

#include "form_checks.h"

namespace {

constexpr const char* kBoundaries[] = {"----VelkFuzz", "a", "--", "x\r"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string boundary = kBoundaries[choice & 3];
    const int32_t length = int32_t(body.size()) + int32_t(choice >> 2) - 32;  // -32 to 31 off
    velk::fuzz::CheckDecoding("fuzz_multipart", body, length, true,
                              [&](const velk::Settings& settings, const std::vector<std::size_t>& cuts) {
                                  return velk::test::DecodeMultipart(settings, boundary, body, length, cuts);
                              });
    return 0;
}
