#include "script/interpreter.h"

#include "core/client.h"

namespace velk {

void RunScriptFile(AClientThread&, const std::string&, bool) {}
void RunScriptLines(AClientThread&, const std::vector<std::string>&) {}
void InterpretLine(AClientThread&, const std::string&) {}
LineWords SplitLineWords(std::string_view) { return {}; }
std::string SmallHead() { return {}; }

}  // namespace velk
