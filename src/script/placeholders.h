#pragma once

#include <string>
#include <string_view>

namespace velk {

class AClientThread;

// GetQueryParam's result for a parameter that is not there: one character of code 0.
inline const std::string AbsentMarker(1, '\0');

std::string GetQueryParam(const AClientThread& client, int n);
std::string SubstituteLine(const AClientThread& client, std::string_view line);

// The folder and file texts of a request path, as #PATH and #FILE give them.
std::string PathText(std::string_view requestPath);
std::string FileText(std::string_view requestPath);

}  // namespace velk
