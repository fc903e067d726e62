#pragma once

// What the program and its window module agree on. The window lives in a module of its
// own, loaded only when the program shows it, so the headless server never maps the
// window toolkit.

namespace velk {

class Server;

// The module's file, beside the executable.
inline constexpr const char* kWindowModuleFile = "velk-window.so";
// Its entry: runs the window on the calling thread until it closes.
inline constexpr const char* kWindowEntryName = "VelkRunWindow";

// What the entry returns when it finds no display to show the window on; the caller
// then serves without the window.
inline constexpr int kWindowNoDisplay = -1;

// xAnswers: the X display named by DISPLAY accepted a connection.
using RunWindowEntry = int (*)(Server& server, bool xAnswers);

}  // namespace velk

extern "C" int VelkRunWindow(velk::Server& server, bool xAnswers);
