#pragma once

#include <cstdint>
#include <string>

namespace velk {

class Connection;

// Fills ResponseBody for the request path ("\" separators, query included): the page
// under DocumentRoot, its folder script, or an error page. Returns the status of the
// answer: 200 for the page, 404 for a missing one, 403 for a refused path.
int32_t ResolvePage(Connection& client, const std::string& path);

}  // namespace velk
