#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

class AClientThread;

// Reads a POST body and returns its fields as query text: empty, or pairs each made of
// "&", a name, "=" and a value. contentType is as HandleRequest prepared it.
std::string DecodeFormBody(AClientThread& client, const std::string& contentType);

// Digits and ASCII letters stay, a blank becomes "+", every other byte "%XX".
std::string EncodeFormValue(std::string_view text);
// The same, appended to result; and the size it takes.
void AppendEncoded(std::string& result, std::string_view text);
std::size_t EncodedSize(std::string_view text);

}  // namespace velk
