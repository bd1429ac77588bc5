#include "core/updater/relaunch.h"

#include "core/platform/app_binary.h"
#include "core/util/process.h"

namespace qz {

std::vector<std::string> relaunch_args(bool detached) {
  std::vector<std::string> args{std::string(RELAUNCH_AFTER_UPDATE_ARG)};
  if (detached) args.emplace_back("--detached");
  return args;
}

Result<fs::path> locate_app_program() {
  std::optional<fs::path> program = current_app_binary();
  if (!program) return make_error("Could not find the Quorvel Hub program");
  return std::move(*program);
}

std::vector<std::string> relaunch_shell_args(const fs::path& program, const std::vector<std::string>& args,
                                             std::uint64_t delay_secs) {
  // The shell sees the program as $0 and the arguments as $@: they are never
  // part of the script's text.
  std::vector<std::string> shell_args{"-c", "sleep " + std::to_string(delay_secs) + "; exec \"$0\" \"$@\"",
                                      program.native()};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return shell_args;
}

Status relaunch_app(const fs::path& program, const std::vector<std::string>& args, std::uint64_t delay_secs) {
  // spawn_detached gives the child its own session (setsid before the exec)
  // and /dev/null streams, so the relaunched program survives our exit and
  // the end of our terminal.
  Status started = spawn_detached("/bin/sh", relaunch_shell_args(program, args, delay_secs));
  if (!started.ok()) return with_context("Failed to relaunch", started.error_value());
  return ok_status();
}

}  // namespace qz
