/*
 * Runs commands inside a container through the runner of an ExecTarget and turns the outcome into
 * an ExecResult. One route reads the output of an attached exec; the other starts the command
 * detached and polls with "cp" for a folder holding its status and output. exec_in_container moves
 * from the first route to the second when an expected line is missing, and records that in the
 * target. The Node architecture probe makes a similar choice for itself and logs the verdict.
 * Remote folders are removed on detached threads, counted in one shared Cleanups that a normal
 * process exit waits on for a limited time.
 */
#include "core/hub_manager/container_exec.h"

#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/hub_manager/compose_repair.h"
#include "core/log/logging.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

ExecResult exec_failure(std::string error) { return ExecResult{.stderr_text = std::move(error)}; }

// The exit code is taken over only when the process did not time out, so code has meaning only
// while exited is true.
ExecResult result_of(const ProcessOutput& out) {
  ExecResult r{.stdout_text = trimmed_string(out.stdout_text()), .stderr_text = trimmed_string(out.stderr_text())};
  if (out.exit_code && !out.timed_out) {
    r.exited = true;
    r.code = *out.exit_code;
  }
  return r;
}

// Two 32-bit draws fill the upper and lower half of one number: 0x1 and 0xab give the suffix
// 00000001000000ab. The random name keeps runs in the same container apart.
std::string random_result_dir() {
  std::random_device device;
  const std::uint64_t n = (std::uint64_t{device()} << 32) ^ device();
  return fmt::format("{}{:016x}", EXEC_RESULT_DIR_PREFIX, n);
}

// Parses a signed 32-bit decimal number, an optional sign first.
std::optional<std::int32_t> parse_status(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is dropped here. "+7" gives 7, while "7x"
  // and 2147483648 give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The removals of remote result folders still running on their own threads.
// Never destroyed: a removal that outlives the bounded wait at exit must
// still find them while the process ends.
struct Cleanups {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};

Cleanups& cleanups() {
  static Cleanups* const c = new Cleanups;
  return *c;
}

// A removal cut off by the end of the process leaves the command's output
// in the container for good, so a normal end waits for them, bounded: a
// hung engine must not keep the process alive.
void wait_for_cleanups_at_exit() { (void)wait_for_exec_cleanups(waits().exec_cleanup_limit); }

void remove_remote_dir_detached(const ExecTarget& target, const std::string& remote) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(wait_for_cleanups_at_exit); });
  Cleanups& c = cleanups();
  {
    std::lock_guard lock(c.mutex);
    // Counted before the thread starts; otherwise a waiter could see zero while a removal is about
    // to begin.
    ++c.running;
  }
  // The thread owns copies of the runner and the arguments because it can outlive the caller's
  // target.
  std::thread([&c, runner = target.runner,
               args = std::vector<std::string>{"exec", "-d", target.container, "rm", "-rf", remote}] {
    // An exception leaving a thread function would end the process. Swallowing it also makes sure
    // the count below goes down.
    try {
      (void)runner(args);
    } catch (...) {
    }
    std::lock_guard lock(c.mutex);
    --c.running;
    c.done.notify_all();
  }).detach();
}

// "exec", `options`, "-e NAME" for each passed variable, the container.
std::vector<std::string> exec_prefix(const ExecTarget& target, std::initializer_list<std::string_view> options) {
  // Options must come before the container, since docker takes what follows it as the command.
  // With "-d", variable A and container hub this gives: exec -d -e A hub. A name without a value
  // makes docker copy the value from its own environment.
  std::vector<std::string> args{"exec"};
  args.insert(args.end(), options.begin(), options.end());
  for (const std::string& name : target.passed_env) args.insert(args.end(), {"-e", name});
  args.push_back(target.container);
  return args;
}

}  // namespace

ExecResult exec_attached(const ExecTarget& target, const std::vector<std::string>& argv) {
  std::vector<std::string> args = exec_prefix(target, {});
  args.insert(args.end(), argv.begin(), argv.end());
  const Result<ProcessOutput> run = target.runner(args);
  if (!run.ok()) return exec_failure(fmt::format("Failed to exec into {}: {}", target.container, run.error()));
  return result_of(*run);
}

ExecResult exec_via_result_files(const ExecTarget& target, const std::vector<std::string>& argv) {
  const std::string remote = random_result_dir();
  std::vector<std::string> launch = exec_prefix(target, {"-d"});
  // The second "sh" becomes $0 of the script, the remote folder $1, and the command with its
  // arguments $2 onwards.
  launch.insert(launch.end(), {"sh", "-c", std::string(EXEC_RESULT_SCRIPT), "sh", remote});
  launch.insert(launch.end(), argv.begin(), argv.end());
  const Result<ProcessOutput> started = target.runner(launch);
  if (!started.ok()) return exec_failure(fmt::format("Failed to exec into {}: {}", target.container, started.error()));
  if (!started->success()) {
    ExecResult r = result_of(*started);
    // This output comes from the docker call that failed to launch, not from the command, so only
    // its error text and status are kept.
    r.stdout_text.clear();
    return r;
  }

  ExecResult result;
  std::error_code temp_error;
  const fs::path temp_dir = fs::temp_directory_path(temp_error);
  // mkdtemp writes the final name over the X characters, so it needs this mutable string. If it
  // fails, the command has already been launched, which is why the remote folder is still removed.
  std::string local_template = (temp_dir / "qz-hub-exec-XXXXXX").string();
  if (temp_error || ::mkdtemp(local_template.data()) == nullptr) {
    const int err = temp_error ? temp_error.value() : errno;
    result = exec_failure(fmt::format("No local folder to copy the result into: {}", errno_text(err)));
    remove_remote_dir_detached(target, remote);
    return result;
  }
  const fs::path local = local_template;

  const SteadyTime deadline = steady_now() + target.result_timeout;
  for (std::uint64_t attempt = 0;; ++attempt) {
    // A new name for each attempt matters: "cp" into a folder that already exists would nest the
    // source inside it, and status would not be found at the expected place.
    const fs::path copy = local / fmt::format("result-{}", attempt);
    const Result<ProcessOutput> copied = target.runner({"cp", target.container + ":" + remote, copy.string()});
    if (copied.ok() && copied->success()) {
      if (std::optional<std::string> status = read_file_or_none(copy / "status")) {
        result.stdout_text = read_trimmed_file(copy, "out");
        result.stderr_text = read_trimmed_file(copy, "err");
        // A status that does not parse still ends the polling; the output is kept, but exited is
        // not set.
        if (const std::optional<std::int32_t> code = parse_status(trim(utf8_lossy(*status)))) {
          result.exited = true;
          result.code = *code;
        }
        break;
      }
    }
    std::error_code ec;
    fs::remove_all(copy, ec);
    // Tested after an attempt, so at least one copy is tried however short the timeout.
    if (steady_now() >= deadline) {
      result =
          exec_failure(fmt::format("No result came back from {} within {} s.", target.container,
                                   std::chrono::duration_cast<std::chrono::seconds>(target.result_timeout).count()));
      break;
    }
    std::this_thread::sleep_for(waits().exec_result_poll);
  }

  std::error_code ec;
  fs::remove_all(local, ec);
  remove_remote_dir_detached(target, remote);
  return result;
}

// Without an expected line there is no way to notice lost output, so the file route is used at
// once. A successful attached run lacking the line is repeated, so argv must tolerate running
// twice; a failed one is returned as it is. The flag set in target makes later calls skip the
// attached try.
ExecResult exec_in_container(ExecTarget& target, const std::vector<std::string>& argv,
                             std::optional<std::string_view> expected_line) {
  if (!expected_line || target.use_result_files) return exec_via_result_files(target, argv);
  ExecResult attached = exec_attached(target, argv);
  if (attached.succeeded() && !text_has_line(attached.stdout_text, *expected_line)) {
    target.use_result_files = true;
    return exec_via_result_files(target, argv);
  }
  return attached;
}

// Each line is trimmed but `line` is not, so it must carry no surrounding blanks. In "a\nx64" the
// first pass compares "a", drops two characters and then matches "x64". Empty text counts as one
// empty line.
bool text_has_line(std::string_view text, std::string_view line) {
  while (true) {
    const std::size_t lf = text.find('\n');
    if (trim(text.substr(0, lf)) == line) return true;
    if (lf == std::string_view::npos) return false;
    text.remove_prefix(lf + 1);
  }
}

std::string read_trimmed_file(const fs::path& folder, std::string_view name) {
  const std::optional<std::string> bytes = read_file_or_none(folder / name);
  return bytes ? trimmed_string(utf8_lossy(*bytes)) : std::string();
}

// Returns at once when nothing is running, and false if the limit passes first. The wait releases
// the mutex, which the removal threads need to lower the count.
bool wait_for_exec_cleanups(Millis limit) {
  Cleanups& c = cleanups();
  std::unique_lock lock(c.mutex);
  return c.done.wait_for(lock, limit, [&c] { return c.running == 0; });
}

// Decided by the architecture this program was built for, not by the machine it runs on.
std::string_view desktop_node_arch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "x64";
#endif
}

// For expected arm64 and output "x64" the result is the mismatch warning plus the Apple Silicon
// hint; other mismatches get the warning alone. Output without a recognised architecture line is
// quoted whole.
std::string hub_node_arch_message(const ExecResult& result, std::string_view expected_arch) {
  if (result.succeeded() && !result.stdout_text.empty()) {
    if (text_has_line(result.stdout_text, expected_arch))
      return fmt::format("Hub Node arch ok: process.arch={}", expected_arch);
    const std::string actual = node_arch_line(result.stdout_text).value_or(result.stdout_text);
    std::string message = fmt::format("WARNING: Hub Node arch mismatch: container process.arch={}, desktop expects {}.",
                                      actual, expected_arch);
    if (expected_arch == "arm64" && actual == "x64") {
      message +=
          " On Apple Silicon this usually means the arm64 image slot contains amd64 content (Rosetta). Pull/rebuild a "
          "native arm64 Hub image before relying on this stack.";
    }
    return message;
  }
  // Also reached by a successful run that printed nothing. Error text wins over the other reasons,
  // even when the status was zero.
  std::string reason;
  if (!result.stderr_text.empty()) {
    reason = result.stderr_text;
  } else if (result.succeeded()) {
    reason = "node printed nothing.";
  } else if (!result.exited) {
    reason = "no exit status came back.";
  } else {
    reason = fmt::format("node exited with status {}.", result.code);
  }
  return "Could not probe Hub Node arch: " + reason;
}

void probe_hub_node_arch(const fs::path& data_dir) {
  ExecTarget target{
      .result_timeout = waits().hub_node_arch_result_timeout,
      .runner = run_docker,
      .container = resolve_container_name(HUB_CONTAINER_NAMES).value_or(std::string(HUB_CONTAINER_NAMES.first))};
  const std::vector<std::string> argv{"node", "-p", "process.arch"};
  ExecResult result = exec_attached(target, argv);
  // Any architecture line will do here, not just the expected one, so a container that reports
  // another architecture is not mistaken for lost output and run again.
  if (result.succeeded() && !node_arch_line(result.stdout_text)) {
    target.use_result_files = true;
    result = exec_via_result_files(target, argv);
  }
  write_log(data_dir, "hub.start", hub_node_arch_message(result, desktop_node_arch()));
}

}  // namespace qz
