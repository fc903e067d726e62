#pragma once

#include <cstdint>

namespace velk {

class Connection;

// Empties ResponseBody and, for 404 and 403, fills it from AppDir + "system/<code>.velk".
void RunErrorPage(Connection& client, int32_t code);

}  // namespace velk
