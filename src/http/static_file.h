#pragma once

// Files sent as they are: the body is the file's bytes, the content type comes from the
// path's extension.

#include <string>
#include <string_view>

#include "util/beneath.h"

namespace velk {

class ResponseBody;

// The page file becomes the whole body, sent from the file piece by piece; FileError
// (naming fileName) when it could not be opened.
void ServeStaticFile(ResponseBody& body, BeneathFile page, const std::string& fileName);

// The content type for a request path ("\" separators, may carry a query).
std::string ResponseContentTypeFor(std::string_view requestPath);

}  // namespace velk
