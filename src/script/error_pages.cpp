#include "script/error_pages.h"

#include "core/client.h"

namespace velk {

void RunErrorPage(AClientThread& client, int32_t) { client.ResponseBody.Clear(); }

}  // namespace velk
