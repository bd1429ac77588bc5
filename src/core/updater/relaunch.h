// Starting a new copy of the application that outlives this process: after
// an update, on a second launch that carries "--relaunch-after-update", and
// for the restart onto a version installed while the window was open.
//
// The caller locates the program, builds the arguments and hands both to
// relaunch_app with a delay; once that returns the caller ends its own
// process. relaunch_app starts "/bin/sh", which sleeps for the delay and then
// replaces itself with the program. The shell is detached before its exec
// (setsid in the child: its own session, no controlling terminal, outside
// our process group) and its standard streams are /dev/null; it inherits our
// environment and working folder. The program path and the arguments travel
// as separate arguments of the shell, never inside its script, so no quoting
// is involved.
//
// Nothing here logs. Callable from any thread; relaunch_app blocks only while
// the child is created.
//
// relaunch_shell_args is public for its tests alone; no other file of the
// program calls it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view RELAUNCH_AFTER_UPDATE_ARG = "--relaunch-after-update";

// "--relaunch-after-update", followed by "--detached" for a headless
// relaunch. Nothing else is ever passed on.
std::vector<std::string> relaunch_args(bool detached);

// The running program as current_app_binary reports it, or "Could not find
// the Quorvel Hub program".
Result<fs::path> locate_app_program();

// Starts the delayed relaunch and returns as soon as the shell exists
// (a thread of ours reaps it once it ends, so it never lingers as a zombie
// while this process lives). "Failed to relaunch: {}" with the system's
// error text when the shell cannot be started; nothing runs then.
Status relaunch_app(const fs::path& program, const std::vector<std::string>& args, std::uint64_t delay_secs);

// The shell's arguments after "/bin/sh": "-c", the script
// `sleep N; exec "$0" "$@"`, the program, then `args`. Public for its tests.
std::vector<std::string> relaunch_shell_args(const fs::path& program, const std::vector<std::string>& args,
                                             std::uint64_t delay_secs);

}  // namespace qz
