// Starting programs detached from the launcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runwick {

// The window states a program can be asked to start in. Linux has no general way to impose
// one on another program's window, so the state is only handed on (see StartDetached).
enum class TRwShowState { Normal, Hidden, Minimized, Maximized };

std::string_view ShowStateName(TRwShowState state);

// Finds the file to execute for the first word of a command line. A word with a slash is a path,
// relative ones to the current folder. A bare name is looked up in PATH first and then in the
// current folder, so "-cd somewhere -show tool" finds a tool kept in that folder without letting
// it shadow a system program of the same name. Empty if there is nothing executable.
std::string ResolveProgram(const std::string& name);

// Starts the words as a program in the current folder and does not wait for it. The program
// runs in a session of its own with stdin on /dev/null, so it outlives the launcher and never
// competes for its terminal; the intermediate process is reaped at once, leaving no zombie.
// The show state travels as RUNWICK_SHOW=normal|hidden|minimized|maximized in the environment,
// for programs or wrappers that care to honour it. Returns false if nothing could be started.
bool StartDetached(const std::vector<std::string>& words, TRwShowState state);

} // namespace runwick
