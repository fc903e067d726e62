#pragma once

#include <cstdint>
#include <string>

#include "script/script_state.h"

namespace velk {

struct PageRun;

// Fills the response body for the request path ("\" separators, query included): the
// page under DocumentRoot, its folder script, or an error page. status is the status of
// the answer: 200 for the page, 404 for a missing one, 403 for a refused path. Returns
// GoOn, or the step a script ended the page with.
ScriptStep ResolvePage(PageRun& page, const std::string& path, int32_t& status);

}  // namespace velk
