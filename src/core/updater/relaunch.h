// Starting a new copy of the application that outlives this process: a
// detached "/bin/sh" in a new session waits, then replaces itself with the
// program. The caller ends its own process once the shell runs. Nothing here
// logs; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// "--relaunch-after-update", then "--detached" for a headless relaunch.
std::vector<std::string> relaunch_args(bool detached);

// The running program (current_app_binary), or "Could not find the Quorvel
// Hub program".
Result<fs::path> locate_app_program();

// Starts `/bin/sh -c 'sleep <delay>; exec "$0" "$@"' <program> <args...>`
// with its streams on /dev/null in a new session, and returns once it runs.
// "Failed to relaunch: {}" when the shell cannot be started.
Status relaunch_app(const fs::path& program, const std::vector<std::string>& args, std::uint64_t delay_secs);

// The child's hook between fork and exec: a new session without a
// controlling terminal. Reports success whatever setsid answered.
int detach_session();

}  // namespace qz
