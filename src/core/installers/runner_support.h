// What the inference-runner setups share: the outcome record of one runner,
// the runner files in the Hub data folder (each runner's own log, the vLLM
// process-id file), the progress log, the search for programs and for a
// Python of version 3.10 or newer, logged setup commands, and the readiness
// probe of a runner's HTTP endpoint on the loopback address.
//
// Everything that runs programs, touches files or probes endpoints blocks the
// calling thread: callers run it on the blocking pool. Nothing here keeps
// state between calls or takes a lock; any thread may call it. Every child is
// reaped before its function returns. Operations on files take the Hub data
// folder first and never work it out themselves.
//
// find_runner_executable_in is public for its tests alone; no other file of the
// program calls it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

enum class RunnerState {
  already_running,        // answered before anything was installed or started
  installed_and_started,  // installed and started, and it answered
  installed,              // installed and launched; no answer within the wait
  skipped,                // not set up on this computer; the detail says why
  failed,                 // the detail holds the error text
};

// "already_running", "installed_and_started", …: the JSON names.
std::string_view runner_state_name(RunnerState state);

// The outcome of setting up one runner.
struct RunnerResult {
  std::string runner;
  RunnerState state = RunnerState::failed;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> detail;

  bool operator==(const RunnerResult&) const = default;
};

RunnerResult new_runner_result(std::string_view runner, RunnerState state, std::optional<std::string> endpoint_url,
                               std::optional<std::string> detail);
// State already_running with "The runner is already reachable.".
RunnerResult already_running_result(std::string_view runner, std::string_view endpoint);
// State skipped, no endpoint, the detail given.
RunnerResult skipped_runner_result(std::string_view runner, std::string_view detail);

// {"runner":…,"state":…,"endpointUrl":…,"detail":…}; an absent member is left
// out, never written as null.
nlohmann::ordered_json runner_result_json(const RunnerResult& result);

// "http://" + HOST_GATEWAY_NAME + ":" + port: where the Hub's containers
// reach a runner listening on the host.
std::string runner_endpoint_url(std::uint16_t port);

// <data_dir>/logs/inference/<runner>.log
fs::path runner_log_path(const fs::path& data_dir, std::string_view runner);
// <data_dir>/state/inference-runners/vllm.pid
fs::path runner_pid_path(const fs::path& data_dir);

// Writes the process id as bare decimal digits (no line end), replacing the
// file whole; creates the folder. A link, FIFO or folder at the file's name
// is left as it is and refused. Returns the error text.
Status write_runner_pid(const fs::path& data_dir, std::uint32_t pid);

// Appends the message, trailing white space removed, as one line to the
// runner's log (no time stamp), and the message as given to the desktop log
// under "inference.<runner>". Never fails: a runner log that cannot be
// written (also a link or a FIFO at its name, never followed or waited on)
// loses the line.
void log_runner_event(const fs::path& data_dir, std::string_view runner, std::string_view message);

// A new close-on-exec descriptor of the runner's log for a server's output,
// from the same open file that log_runner_event writes through: a file that
// is ours (see AppendFile), never one that another name or a rename put at
// the log's name. -1 with the error text.
int runner_log_for_output(const fs::path& data_dir, std::string_view runner, std::string* error);

// The path `which` prints for the bare program name (its first non-blank
// line, not checked on disk), else the first regular file of that name in
// /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin; none when neither.
std::optional<fs::path> find_runner_executable(std::string_view name);
// The same with the fallback folders given: the test seam of the search.
std::optional<fs::path> find_runner_executable_in(std::string_view name, const std::vector<fs::path>& folders);

// True when the interpreter runs, exits 0 and prints a version 3.N with N of
// 10 or more (each part an unsigned 8-bit number, "+" allowed).
bool python_meets_minimum(const fs::path& python);
// The first of python3.13, python3.12, python3.11, python3.10, python3,
// python that find_runner_executable finds and python_meets_minimum accepts.
std::optional<fs::path> find_compatible_python();

// Runs one setup command of the vLLM runner to its end (no time limit),
// logging "running <program> <args>" and then its combined output under
// "vllm". Returns the combined output (trimmed stdout, "\n", trimmed stderr;
// the non-empty one alone), or "Could not run {}: {}" when it could not
// start, "{} failed: {}" with the output, "{} exited with {}." with the exit
// status text when it failed silently.
Result<std::string> run_runner_command(const fs::path& data_dir, const std::string& program,
                                       const std::vector<std::string>& args);

// One GET of `path` on 127.0.0.1:<port>, bounded by waits().runner_probe_limit;
// true for a 2xx answer. The body is not read; every failure is false.
bool probe_runner_endpoint(std::uint16_t port, std::string_view path);
// Probes at once, then every waits().runner_ready_poll, until a probe
// answers (true) or waits().runner_ready_timeout has passed (false).
bool wait_runner_ready(std::uint16_t port, std::string_view path);

}  // namespace qz
