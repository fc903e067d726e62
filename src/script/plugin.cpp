#include "script/plugin.h"

#include "core/client.h"

namespace velk {

void RunPlugin(AClientThread&, const std::string&, const std::string&) {}

}  // namespace velk
