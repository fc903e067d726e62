#include "script/resolve.h"

#include "core/client.h"

namespace velk {

void ResolvePage(AClientThread&, const std::string&) {}

}  // namespace velk
