#include "http/form_body.h"

#include "core/client.h"

namespace velk {

std::string DecodeFormBody(AClientThread&, const std::string&) { return {}; }

std::string ReadBodyLine(AClientThread&, int32_t) { return {}; }

std::string EncodeFormValue(std::string_view text) { return std::string(text); }

}  // namespace velk
