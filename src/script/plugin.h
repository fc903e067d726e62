#pragma once

#include <string>

namespace velk {

class AClientThread;

// "#RUN name arguments": starts AppDir + "plugins/" + name, waits for it, runs the lines
// of its output file in place of the line, and repeats while RealtimeMode is on.
void RunPlugin(AClientThread& client, const std::string& name, const std::string& arguments);

}  // namespace velk
