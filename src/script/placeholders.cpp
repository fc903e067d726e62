#include "script/placeholders.h"

#include "core/client.h"

namespace velk {

std::string GetQueryParam(const AClientThread&, int) { return AbsentMarker; }
std::string SubstituteLine(const AClientThread&, std::string_view line) { return std::string(line); }
std::string PathText(std::string_view) { return {}; }
std::string FileText(std::string_view) { return {}; }

}  // namespace velk
