/*
 * Takes a computer from no vLLM server to a running one in a fixed order of steps, where a failed
 * step or a server found answering ends the setup with its result. The checks that need no writing
 * (an answering server, a free port, a GPU) come first, so a refusal there leaves the data folder
 * untouched. The port chosen early then runs through the server's arguments, the endpoint and the
 * port file. Setups learn of an earlier server through the pid and port files: one run writes them
 * after the start, and a later run reads them to wait for that server instead of starting a
 * second.
 */
#include "core/installers/vllm_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/unique_fd.h"

namespace qz {
namespace {

// Names the runner in results, messages and its log, and forms the name of the port file. The pid
// file's path comes from runner_pid_path and does not follow this constant.
constexpr std::string_view kRunner = "vllm";
constexpr std::string_view kModelsPath = "/v1/models";
// Used in message texts only. The check itself is python_meets_minimum, so the two have to be
// changed together.
constexpr unsigned kMinimumMinor = 10;
constexpr std::string_view kModel = "Qwen/Qwen3-4B-Instruct-2507";
constexpr std::string_view kNoGpu = "Automatic Linux vLLM setup requires a working NVIDIA GPU.";

RunnerResult failed(std::string detail) {
  return new_runner_result(kRunner, RunnerState::failed, std::nullopt, std::move(detail));
}

bool file_exists(const fs::path& path) {
  // With the error code overload a path that cannot be examined counts as missing instead of
  // throwing.
  std::error_code ec;
  return fs::exists(path, ec);  // links followed: a dangling one counts as missing
}

// A port counts as free when a listening IPv4 socket can be bound to it on
// every address, with SO_REUSEADDR as the server itself will use.
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be tested, so the port counts as taken; if this happens for every
  // candidate, the setup ends with "No local port was available".
  if (fd < 0) return false;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  // The test socket is closed again, since the server must bind the port itself. The answer
  // therefore describes the moment of the check and reserves nothing.
  return bound;
}

std::optional<std::uint16_t> choose_port() {
  // The lowest free port wins, out of 64 candidates. The counter is wider than a port number, so
  // the loop would still end if the last port were 65535.
  for (unsigned port = VLLM_FIRST_PORT; port <= VLLM_LAST_PORT; ++port) {
    if (port_is_free(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

bool gpu_works() {
  const std::optional<fs::path> smi = find_runner_executable("nvidia-smi");
  if (!smi) return false;
  const Result<ProcessOutput> run = run_process(smi->string(), {"--query-gpu=name", "--format=csv,noheader"});
  // Three things have to hold: the tool could be run, it exited with 0, and it printed something.
  // An installed tool that lists no device is thus treated like a missing one.
  return run && run->exit_code == 0 && !run->stdout_bytes.empty();
}

// The file's trimmed text as an unsigned decimal number ("+" allowed).
template <typename Number>
std::optional<Number> read_number(const fs::path& path) {
  const std::optional<std::string> bytes = read_file_or_none(path);
  if (!bytes) return std::nullopt;
  std::string_view text = trim(*bytes);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // One leading "+" has been taken off by now, because from_chars does not accept it. A second
  // sign is refused here, so "++5" is no number.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up and the value must fit. "8010" with a line end reads as 8010,
  // while "80 10" stops at the blank and "70000" overflows a 16-bit port; both give nothing, the
  // same as a missing file.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool process_exists(std::uint32_t pid) {
  // kill gives 0 and negative numbers a meaning of their own (process groups), so 0 and values
  // that would turn negative as pid_t must not reach it.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 sends nothing and only asks whether the process can be signalled. EPERM means it
  // exists but belongs to another user, which counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Steps 4 and 5: an environment whose interpreter passes the minimum, made
// when missing. Nothing on success, else the failed result.
std::optional<RunnerResult> ensure_environment(const fs::path& data_dir, const fs::path& runner_dir) {
  const fs::path venv = runner_dir / "venv";
  const fs::path venv_python = venv / "bin" / "python";
  // An old interpreter cannot be upgraded in place, so the whole environment goes, the vllm
  // command in it included; the pip step puts that back later.
  if (file_exists(venv_python) && !python_meets_minimum(venv_python)) {
    log_runner_event(
        data_dir, kRunner,
        fmt::format("rebuilding the managed environment because {} requires Python 3.{}+", kRunner, kMinimumMinor));
    std::error_code ec;
    fs::remove_all(venv, ec);
    if (ec) {
      return failed(
          fmt::format("Could not replace the incompatible {} environment: {}", kRunner, errno_text(ec.value())));
    }
  }
  // Looked up a second time because the block above may have removed it. A good environment
  // returns here, while a missing or removed one falls through to be made.
  if (file_exists(venv_python)) return std::nullopt;

  std::error_code ec;
  fs::create_directories(runner_dir, ec);
  if (ec) return failed(fmt::format("Could not create the {} runner directory: {}", kRunner, errno_text(ec.value())));
  std::optional<fs::path> python = find_compatible_python();
  if (!python) {
    const std::optional<fs::path> brew = find_runner_executable("brew");
    if (!brew) {
      return failed(fmt::format("Python 3.{}+ is required for {}. Install Python or Homebrew, then retry setup.",
                                kMinimumMinor, kRunner));
    }
    log_runner_event(data_dir, kRunner, fmt::format("installing a compatible Python for {} with Homebrew", kRunner));
    const Result<std::string> installed = run_runner_command(data_dir, brew->string(), {"install", "python@3.11"});
    if (!installed) return failed(installed.error());
    // Searched again rather than assumed: Homebrew can succeed and still leave no python3.11 where
    // the search looks.
    python = find_compatible_python();
    if (!python) {
      return failed(fmt::format("Python 3.{}+ is required to install {}, but no compatible Python was found.",
                                kMinimumMinor, kRunner));
    }
  }
  const Result<std::string> made = run_runner_command(data_dir, python->string(), {"-m", "venv", display_path(venv)});
  if (!made) return failed(made.error());
  return std::nullopt;
}

}  // namespace

fs::path vllm_port_path(const fs::path& data_dir) {
  return data_dir / "state" / "inference-runners" / fmt::format("{}.port", kRunner);
}

RunnerResult setup_vllm_runner(const fs::path& data_dir) {
  // 1. A server that already answers is used as it is.
  if (probe_runner_endpoint(VLLM_FIRST_PORT, kModelsPath)) {
    // This first probe knows only port 8002. A server that an earlier setup started on another
    // port is found through its records in step 10.
    return already_running_result(kRunner, runner_endpoint_url(VLLM_FIRST_PORT));
  }
  // 2. Port choice, before anything is looked at or written.
  const std::optional<std::uint16_t> port = choose_port();
  if (!port) return failed("No local port was available for vLLM.");
  const std::string endpoint = runner_endpoint_url(*port);
  // 3. GPU check.
  if (!gpu_works()) return skipped_runner_result(kRunner, kNoGpu);

  // 4-7. The environment, the package and its server command.
  const fs::path runner_dir = data_dir / "runners" / "vllm";
  if (std::optional<RunnerResult> problem = ensure_environment(data_dir, runner_dir)) return std::move(*problem);
  const fs::path venv_python = runner_dir / "venv" / "bin" / "python";
  const fs::path server = runner_dir / "venv" / "bin" / "vllm";
  const Result<std::string> upgraded =
      run_runner_command(data_dir, venv_python.string(), {"-m", "pip", "install", "--upgrade", "vllm"});
  if (!upgraded) {
    // A failed upgrade, for example without a network, ends the setup only when there is no
    // installed command to fall back on.
    if (!file_exists(server)) return failed(upgraded.error());
    log_runner_event(data_dir, kRunner,
                     fmt::format("warning: could not check for a {} update; using the installed command: {}", kRunner,
                                 upgraded.error()));
  }
  // Also needed when pip reported success, since exit status 0 does not prove that the command was
  // created.
  if (!file_exists(server)) {
    return failed(fmt::format("The {} installation completed without creating its {} command.", kRunner, kRunner));
  }

  // 8-9. The server's arguments; a server that came up meanwhile on the port.
  const std::vector<std::string> args = {"serve",  std::string(kModel),  "--host", "0.0.0.0",
                                         "--port", std::to_string(*port)};
  // The environment and pip steps can take minutes, enough time for a server to have appeared on
  // the port since it was found free.
  if (probe_runner_endpoint(*port, kModelsPath)) return already_running_result(kRunner, endpoint);

  // 10. An earlier server that still lives is waited for where it listens:
  // its own recorded port, not the one just chosen (which it does not hold).
  const fs::path pid_path = runner_pid_path(data_dir);
  if (const std::optional<std::uint32_t> pid = read_number<std::uint32_t>(pid_path)) {
    if (process_exists(*pid)) {
      // Without a readable port record the chosen port is the best guess left.
      const std::uint16_t its_port = read_number<std::uint16_t>(vllm_port_path(data_dir)).value_or(*port);
      if (wait_runner_ready(its_port, kModelsPath))
        return already_running_result(kRunner, runner_endpoint_url(its_port));
      // Fails instead of starting another server beside the live one. Both records stay, so the
      // next setup waits for the same process again.
      return failed(
          fmt::format("A previous {} process (pid {}) is still running but did not become ready.", kRunner, *pid));
    }
    // The recorded process is gone. Its port goes with its pid, so that an old port cannot end up
    // beside the new server's pid. Errors are ignored here, as the records are written anew after
    // the start.
    std::error_code ec;
    fs::remove(pid_path, ec);
    fs::remove(vllm_port_path(data_dir), ec);
  }

  // 11. The runner log, twice: the server's standard output and error.
  const fs::path log_path = runner_log_path(data_dir, kRunner);
  if (!log_path.has_parent_path()) return failed("Could not resolve the runner log directory.");
  std::error_code ec;
  fs::create_directories(log_path.parent_path(), ec);
  if (ec) return failed(fmt::format("Could not create the runner log directory: {}", errno_text(ec.value())));
  std::string log_error;
  const UniqueFd log(runner_log_for_output(data_dir, kRunner, &log_error));
  if (log.get() < 0) return failed(fmt::format("Could not open the runner log: {}", log_error));
  // Both descriptors share one open file, so output and errors go to the same log. Close-on-exec
  // keeps this copy out of other programs started meanwhile.
  const UniqueFd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (log_copy.get() < 0) return failed(fmt::format("Could not duplicate the runner log: {}", errno_text(errno)));

  // 12-13. Start it.
  std::string line;
  // Every argument brings its own leading blank, which is why the format below has none between
  // the command and the line.
  for (const std::string& arg : args) line += " " + arg;
  log_runner_event(data_dir, kRunner, fmt::format("starting {}{}", display_path(server), line));
  const Result<pid_t> started = start_background(server.string(), args, log_copy.get(), log.get());
  if (!started) return failed(fmt::format("Could not start {}: {}", kRunner, started.error()));

  // 14. Record it; a record that cannot be written only costs the next setup
  // its knowledge of this server.
  const Status recorded = write_runner_pid(data_dir, static_cast<std::uint32_t>(*started));
  // The port is recorded only once the pid is, because step 10 reads the port file only after it
  // has found a live pid.
  if (!recorded) {
    log_runner_event(data_dir, kRunner,
                     fmt::format("warning: could not persist process id {}: {}", *started, recorded.error()));
  } else {
    (void)replace_regular_file(vllm_port_path(data_dir), std::to_string(*port));
  }

  // 15. Wait for its API.
  if (wait_runner_ready(*port, kModelsPath)) {
    return new_runner_result(kRunner, RunnerState::installed_and_started, endpoint,
                             fmt::format("{} was installed and started.", kRunner));
  }
  // Running out of time is no failure: a model can take longer to load than the wait. Only the
  // HTTP answer is looked at, so a server that has already exited gets this result too.
  return new_runner_result(
      kRunner, RunnerState::installed, endpoint,
      fmt::format("{} was installed and launched; its API is still starting. See the desktop logs if it does not "
                  "become ready.",
                  kRunner));
}

}  // namespace qz
