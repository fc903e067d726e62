#pragma once

#include <string>

namespace velk {

class AClientThread;

// Fills ResponseBody for the request path ("\" separators, query included): the page
// under DocumentRoot, its folder script, or an error page.
void ResolvePage(AClientThread& client, const std::string& path);

}  // namespace velk
