/*
 * Provides the steps that runner installations share: building results, logging, finding programs,
 * running commands and asking a local server whether it is up. find_compatible_python tries names
 * through find_runner_executable and then questions the interpreter it found. run_runner_command
 * logs through log_runner_event before and after the program runs. wait_runner_ready repeats
 * probe_runner_endpoint until it succeeds or time runs out. The open log files are the shared
 * mutable state, guarded by runner_logs_lock.
 */
#include "core/installers/runner_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/build_settings.h"
#include "core/util/append_file.h"
#include "core/util/curl_handle.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kReachable = "The runner is already reachable.";

// Searched in this order when `which` finds nothing, so a program in /opt/homebrew/bin wins over
// one in /usr/bin. The vector is not destroyed at exit, so a thread still searching then can read
// it.
const std::vector<fs::path>& standard_program_folders() {
  static const auto* folders = new std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
  return *folders;
}

// An unsigned 8-bit decimal number with an optional leading "+".
std::optional<unsigned> parse_version_part(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // "+7" gives 7, while "", "+", "++7" and "-7" give nothing.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "10rc1". A number too large for the type sets ec, and 256 fails the range.
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

// Ends the transfer at the blank line after the response head: the status is
// all the probe needs, and a slow body must not hold it.
size_t stop_after_head(char*, size_t size, size_t count, void*) {
  const size_t length = size * count;
  // curl aborts when a header callback returns less than it was given. "HTTP/1.1 200 OK" with its
  // line end is 17 bytes and passes; the blank line is at most 2 bytes and returns 0.
  return length <= 2 ? 0 : length;
}

// A second stop: returning 0 for a block of body bytes also makes curl abort.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

}  // namespace

std::string_view runner_state_name(RunnerState state) {
  switch (state) {
    case RunnerState::already_running:
      return "already_running";
    case RunnerState::installed_and_started:
      return "installed_and_started";
    case RunnerState::installed:
      return "installed";
    case RunnerState::skipped:
      return "skipped";
    case RunnerState::failed:
      break;
  }
  // Shared by RunnerState::failed and any value outside the enum, so the name is never empty.
  return "failed";
}

RunnerResult new_runner_result(std::string_view runner, RunnerState state, std::optional<std::string> endpoint_url,
                               std::optional<std::string> detail) {
  return RunnerResult{std::string(runner), state, std::move(endpoint_url), std::move(detail)};
}

RunnerResult already_running_result(std::string_view runner, std::string_view endpoint) {
  return new_runner_result(runner, RunnerState::already_running, std::string(endpoint), std::string(kReachable));
}

RunnerResult skipped_runner_result(std::string_view runner, std::string_view detail) {
  return new_runner_result(runner, RunnerState::skipped, std::nullopt, std::string(detail));
}

// Absent fields are left out instead of written as null, while an empty detail still appears as
// "". The keys keep the order in which they are added.
nlohmann::ordered_json runner_result_json(const RunnerResult& result) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["runner"] = result.runner;
  json["state"] = runner_state_name(result.state);
  if (result.endpoint_url) json["endpointUrl"] = *result.endpoint_url;
  if (result.detail) json["detail"] = *result.detail;
  return json;
}

// Uses the gateway name, whereas probe_runner_endpoint asks the same port on the loopback address.
std::string runner_endpoint_url(std::uint16_t port) { return fmt::format("http://{}:{}", HOST_GATEWAY_NAME, port); }

fs::path runner_log_path(const fs::path& data_dir, std::string_view runner) {
  return data_dir / "logs" / "inference" / fmt::format("{}.log", runner);
}

fs::path runner_pid_path(const fs::path& data_dir) {
  return data_dir / "state" / "inference-runners" / fmt::format("{}.pid", "vllm");
}

// Stores bare decimal digits without a line end. A folder that already exists is no error, so
// repeated starts pass the first step.
Status write_runner_pid(const fs::path& data_dir, std::uint32_t pid) {
  const fs::path path = runner_pid_path(data_dir);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error(errno_text(ec.value()));
  return replace_regular_file(path, std::to_string(pid));
}

namespace {

// The runner logs this process writes, each kept open; see AppendFile.
std::mutex runner_logs_lock;
AppendFiles& runner_logs() {
  static AppendFiles* files = new AppendFiles;  // never destroyed: threads may log while the process ends
  return *files;
}

}  // namespace

void log_runner_event(const fs::path& data_dir, std::string_view runner, std::string_view message) {
  const fs::path path = runner_log_path(data_dir, runner);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Append mode, one write per line: the server's own output goes to the
  // same file through its own descriptors, and neither overwrites the other.
  // What stands at the log's name is not followed or waited on, and no line
  // goes to a file that is not ours: the logs folder is writable from inside
  // the Hub's containers.
  {
    // Covers both the lookup and the write, since other threads share the set of open files. The
    // block ends before write_log, so the shared log is not written under this lock.
    std::lock_guard<std::mutex> lock(runner_logs_lock);
    // Trimming first leaves exactly one line end after the text; line breaks inside a message
    // stay, and an empty message gives a blank line.
    std::string line(trim_end(message));
    line += '\n';
    (void)runner_logs().at(path).append(line);
  }
  write_log(data_dir, fmt::format("inference.{}", runner), message);
}

int runner_log_for_output(const fs::path& data_dir, std::string_view runner, std::string* error) {
  // The set is shared with log_runner_event, hence the same lock. Nothing here creates the log
  // folder first, which log_runner_event does.
  std::lock_guard<std::mutex> lock(runner_logs_lock);
  return runner_logs().at(runner_log_path(data_dir, runner)).duplicate(error);
}

// `which` goes first, so the PATH outranks `folders`. If it fails, runs out of time or prints only
// blanks, the search moves on to the folders.
std::optional<fs::path> find_runner_executable_in(std::string_view name, const std::vector<fs::path>& folders) {
  ProcessOptions options;
  options.time_limit = waits().program_lookup_limit;
  const Result<ProcessOutput> which = run_process("which", {std::string(name)}, options);
  if (which && which->success()) {
    const std::string out = which->stdout_text();
    std::string_view rest = out;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      // Without a line break `end` is npos and substr takes all that is left. Blank lines are
      // passed over, so the first line with text wins.
      const std::string_view line = trim(rest.substr(0, end));
      if (!line.empty()) return fs::path(std::string(line));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / std::string(name);
    std::error_code ec;
    // Follows links, so a link to the program counts. With the error code, a missing folder gives
    // false instead of throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_runner_executable(std::string_view name) {
  return find_runner_executable_in(name, standard_program_folders());
}

// Asks the interpreter itself, since names such as python3 do not tell the minor version. A failed
// run or an answer that cannot be read counts as too old.
bool python_meets_minimum(const fs::path& python) {
  const Result<ProcessOutput> run =
      run_process(python.string(), {"-c", "import sys; print(f'{sys.version_info.major}.{sys.version_info.minor}')"});
  if (!run || run->exit_code != 0) return false;
  const std::string out = run->stdout_text();
  const std::string_view version = trim(out);
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view minor_text = version.substr(dot + 1);
  // Cuts at a second dot if there is one: "3.12" and "3.12.1" both leave "12".
  minor_text = minor_text.substr(0, minor_text.find('.'));
  const std::optional<unsigned> major = parse_version_part(version.substr(0, dot));
  const std::optional<unsigned> minor = parse_version_part(minor_text);
  // Compares numbers, not text, so 3.9 is refused although "9" sorts after "10". The major version
  // must be exactly 3, which refuses 4.0 as well.
  return major && minor && *major == 3 && *minor >= 10;
}

std::optional<fs::path> find_compatible_python() {
  // Newest first, with the names that carry no minor version last. An interpreter that is too old
  // does not end the search; the next name is tried.
  for (std::string_view name : {"python3.13", "python3.12", "python3.11", "python3.10", "python3", "python"}) {
    std::optional<fs::path> found = find_runner_executable(name);
    if (found && python_meets_minimum(*found)) return found;
  }
  return std::nullopt;
}

Result<std::string> run_runner_command(const fs::path& data_dir, const std::string& program,
                                       const std::vector<std::string>& args) {
  std::string line;
  // Joined without quoting, for the log line only; the program receives `args` as they are.
  for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
  log_runner_event(data_dir, "vllm", fmt::format("running {} {}", program, line));
  const Result<ProcessOutput> run = run_process(program, args);
  if (!run) return with_context(fmt::format("Could not run {}", program), run.error_value());
  const std::string out_text = run->stdout_text();
  const std::string err_text = run->stderr_text();
  const std::string_view out = trim(out_text);
  const std::string_view err = trim(err_text);
  std::string combined;
  // Puts a line break between the two only when both have text, so a program that writes to one
  // stream gets no stray blank line.
  if (!out.empty() && !err.empty()) {
    combined = fmt::format("{}\n{}", out, err);
  } else {
    combined = std::string(out.empty() ? err : out);
  }
  // Logged before the exit code is looked at, so the output of a failed command is kept too.
  log_runner_event(data_dir, "vllm", combined);
  if (run->exit_code != 0) {
    if (!combined.empty()) return make_error(fmt::format("{} failed: {}", program, combined));
    // A program that failed without a word is described by its exit status.
    return make_error(fmt::format("{} exited with {}.", program, exit_status_text(*run)));
  }
  return combined;
}

bool probe_runner_endpoint(std::uint16_t port, std::string_view path) {
  CurlEasy curl = new_curl_easy();
  if (!curl) return false;
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // The loopback address never goes through a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole exchange, connecting included, so a port that accepts but never answers
  // cannot hold the caller.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(waits().runner_probe_limit.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, stop_after_head);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, refuse_body);
  (void)curl_easy_perform(c);
  // Stays 0 when no response arrived. The status decides alone, because stop_after_head makes
  // curl_easy_perform report an error even after a good answer.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 counts as not ready.
  return status >= 200 && status <= 299;
}

bool wait_runner_ready(std::uint16_t port, std::string_view path) {
  const auto start = std::chrono::steady_clock::now();
  // A steady clock, so setting the system time neither shortens nor extends the wait. The limit is
  // checked before a probe, so the wait can overrun it by one probe and one pause.
  while (std::chrono::steady_clock::now() - start < waits().runner_ready_timeout) {
    if (probe_runner_endpoint(port, path)) return true;
    std::this_thread::sleep_for(waits().runner_ready_poll);
  }
  return false;
}

}  // namespace qz
