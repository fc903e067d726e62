#pragma once

#include <cstdint>

#include "script/script_state.h"

namespace velk {

struct PageRun;

// Empties the body and, for 404 and 403, fills it from AppDir + "system/<code>.velk".
// Returns GoOn, or the step the error page itself ended with.
ScriptStep RunErrorPage(PageRun& page, int32_t code);

// What a page's ending step comes to: an "#END" with a code above 0 has its error page
// (none inside an error page, whose body then goes), and any "#END" becomes Ended; every
// other step stays as it is.
ScriptStep EndOfPage(PageRun& page, ScriptStep step);

}  // namespace velk
