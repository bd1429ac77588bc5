// Running a program inside one of the stack's containers and getting its
// output, error output and exit status back.
//
// Two transports sit behind exec_in_container. The plain attached
// `docker exec` is tried first; on some engines it ends with status 0 while
// the output never arrives. A target that has been seen to lose output
// switches for good to the result-file transport: a detached exec makes the
// container write out, err and the status into a per-call folder
// "/tmp/qz-hub-exec-<16 hex digits>", which is copied out with `docker cp`
// until the status file is there or the target's deadline passes.
//
// No transport reports an error of its own: every failure is an ExecResult
// that did not succeed, with a readable error text.
//
// exec_attached, read_trimmed_file, desktop_node_arch and
// hub_node_arch_message are this module's own steps, declared here only so
// that its tests reach them alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/docker/docker_cli.h"
#include "core/util/timing.h"

namespace qz {

namespace fs = std::filesystem;

// Where and how commands run. Each operation makes its own target, so the
// switch to result files lasts for that operation only.
struct ExecTarget {
  // How long the result-file transport waits for the status file.
  Millis result_timeout{0};
  DockerCommandRunner runner{};
  std::string container{};
  // Variables of the Docker client's environment that every command run
  // here gets too (`docker exec -e NAME`): how a secret reaches it without
  // being on a command line. The runner must set them
  // (docker_runner_with_env); the copies and removals of result folders do
  // not pass them on.
  std::vector<std::string> passed_env{};
  // Set once the attached transport lost output; never cleared.
  bool use_result_files = false;
};

struct ExecResult {
  std::string stdout_text{};  // trimmed
  std::string stderr_text{};  // trimmed
  // The command ended with an exit status (not by a signal, and not lost).
  bool exited = false;
  std::int32_t code = 0;  // 0 when !exited

  bool succeeded() const { return exited && code == 0; }
};

// The script the result-file transport runs with `sh -c`: its first argument
// is the remote folder, the rest the command. The status is published last,
// by a rename, so a "status" file is always complete.
inline constexpr std::string_view EXEC_RESULT_SCRIPT =
    R"(d=$1; shift; mkdir -p "$d" || exit; "$@" >"$d/out" 2>"$d/err"; echo $? >"$d/status.tmp" && mv "$d/status.tmp" "$d/status")";

// Prefix of the remote result folders.
inline constexpr std::string_view EXEC_RESULT_DIR_PREFIX = "/tmp/qz-hub-exec-";

// `docker exec [-e NAME]… <container> <argv…>`. A client that cannot be started gives
// "Failed to exec into {container}: {error}".
ExecResult exec_attached(const ExecTarget& target, const std::vector<std::string>& argv);

// `docker exec -d [-e NAME]… <container> sh -c EXEC_RESULT_SCRIPT sh <folder>
// <argv…>`,
// then `docker cp <container>:<folder> <local>/result-<n>` every
// waits().exec_result_poll until the status file came back; "No result came
// back from {container} within {s} s." after target.result_timeout. A launch
// that fails returns the engine's error text and status without copying.
// The local copy is removed at once; the remote folder by a
// `docker exec -d <container> rm -rf <folder>` on a thread of its own that
// the call does not wait for. A normal end of the process (exit, or a return
// from main) waits up to waits().exec_cleanup_limit for those still running.
ExecResult exec_via_result_files(const ExecTarget& target, const std::vector<std::string>& argv);

// Result files when no expected line is given or the target already uses
// them. Otherwise the attached run; when that succeeded but `expected_line`
// is on no line of its output, the output was lost: the target switches and
// the command runs a second time through result files.
ExecResult exec_in_container(ExecTarget& target, const std::vector<std::string>& argv,
                             std::optional<std::string_view> expected_line);

// Some line of `text` (split at line feeds), trimmed, equals `line`.
bool text_has_line(std::string_view text, std::string_view line);

// The file's content as lossy UTF-8, trimmed; empty when it cannot be read.
std::string read_trimmed_file(const fs::path& folder, std::string_view name);

// Waits up to `limit` for the removals of remote result folders still
// running; true when none is left. For tests and for an end of the process
// that skips the wait at exit (_exit).
bool wait_for_exec_cleanups(Millis limit);

// This build's processor architecture as Node names it: "x64" or "arm64".
std::string_view desktop_node_arch();

// The log line of the Hub's Node architecture check for a run of
// `node -p process.arch` (see probe_hub_node_arch).
std::string hub_node_arch_message(const ExecResult& result, std::string_view expected_arch);

// Runs `node -p process.arch` in the Hub container (current or legacy name)
// and logs under "hub.start" whether it matches desktop_node_arch(). Never
// fails; the start goes on whatever the outcome.
void probe_hub_node_arch(const fs::path& data_dir);

}  // namespace qz
