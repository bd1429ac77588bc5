// The bridge between the window shell's calls and the application's native
// commands: each admitted call becomes a CommandCall for dispatch_command,
// and each answer goes back to the shell, a failure as a JSON string.
#pragma once

#include "shell/shell.h"

namespace qz {

// The shell's Dispatcher for the application's commands. Returns at once;
// the reply comes from whichever thread answers.
shell::Dispatcher native_command_dispatcher();

}  // namespace qz
