#pragma once

#include <optional>
#include <string>

#include "core/handle_request.h"

namespace velk {

class Connection;

// Reads a POST body from the connection into query, its fields as query text: empty, or
// pairs each made of "&", a name, "=" and a value. contentType is as HandleRequest
// prepared it. Nothing when the body was read whole, else how the request ends.
std::optional<RequestOutcome> DecodeFormBody(Connection& client, const std::string& contentType, std::string& query);

}  // namespace velk
