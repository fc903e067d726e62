#pragma once

#include <string>
#include <string_view>

namespace velk {

class AClientThread;

// The whole life of one request on a set-up connection. Never returns: it ends in
// FinishConnection or AbortConnection.
[[noreturn]] void HandleRequest(AClientThread& client);

// The content type for a request path ("\" separators, may carry a query).
std::string ResponseContentTypeFor(std::string_view requestPath);

}  // namespace velk
