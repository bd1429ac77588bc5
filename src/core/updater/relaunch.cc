#include "core/updater/relaunch.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/platform/app_binary.h"
#include "core/util/process.h"

namespace qz {

std::vector<std::string> relaunch_args(bool detached) {
  std::vector<std::string> args{"--relaunch-after-update"};
  if (detached) args.emplace_back("--detached");
  return args;
}

Result<fs::path> locate_app_program() {
  auto program = current_app_binary();
  if (!program) return make_error("Could not find the Quorvel Hub program");
  return *program;
}

Status relaunch_app(const fs::path& program, const std::vector<std::string>& args, std::uint64_t delay_secs) {
  // The path and the arguments travel as the shell's own arguments ($0, $@),
  // never inside the script, so no character in them needs quoting.
  std::vector<std::string> sh_args{"-c", fmt::format("sleep {}; exec \"$0\" \"$@\"", delay_secs), program.string()};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  // spawn_detached starts the shell in a new session (detach_session's
  // setsid) with its streams on /dev/null.
  if (auto started = spawn_detached("/bin/sh", sh_args); !started) {
    return make_error(fmt::format("Failed to relaunch: {}", started.error()));
  }
  return ok_status();
}

int detach_session() {
  ::setsid();
  return 0;
}

}  // namespace qz
