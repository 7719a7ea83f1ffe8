// The program entry's way into the management window.
#pragma once

#include <string>

namespace mv {

class TMvSignalWatcher;

// Whether a window can be shown here: a display is named and answers. When not, why not (for
// the log line of a headless start).
bool WindowPossible(std::string& whyNot);

// Runs the management window with the engine in this process until the program is stopped;
// the watcher's control signals are answered by the window's loop. Returns the exit code.
int RunWindow(int argc, char** argv, TMvSignalWatcher& signals);

} // namespace mv
