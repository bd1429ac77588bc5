#include "core/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/util/files.h"
#include "core/util/text.h"

extern char** environ;

namespace qz {
namespace {

using Clock = std::chrono::steady_clock;

// While the child runs and its pipes are quiet, how often we look whether it
// has exited. Only matters when something else holds the pipes open.
constexpr Millis kExitCheckPeriod{50};
// Once both pipes are closed the child is about to exit: look again after
// 1 ms, then back off to kExitCheckPeriod. A flat period would add up to
// 50 ms to every short command.
constexpr Millis kFirstExitCheck{1};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<std::vector<std::string>> child_environment(bool clear_env, const EnvEdits& edits) {
  std::vector<std::string> env;
  if (!clear_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : edits) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || (value && has_nul(*value))) {
      return make_error(errno_text(EINVAL));
    }
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry = *it;
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_executable_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The path to hand to posix_spawn. Relative search entries are taken from the
// child's working directory, as the child itself would see them.
Result<std::string> resolve_program(const std::string& program, std::string_view search_path,
                                    const std::optional<fs::path>& cwd) {
  if (program.empty()) return make_error(errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    fs::path dir(search_path.substr(start, end - start));
    if (dir.empty()) dir = ".";  // an empty entry means the current folder
    if (dir.is_relative() && cwd) dir = *cwd / dir;
    const fs::path candidate = dir / program;
    if (is_executable_file(candidate)) return candidate.string();
    if (end == search_path.size()) break;
    start = end + 1;
  }
  return make_error(errno_text(ENOENT));
}

// A pipe end that landed on 0, 1 or 2 (our own standard streams were closed)
// would be clobbered by the child's redirections; move it above them.
int above_stdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

Result<std::array<int, 2>> make_pipe() {
  std::array<int, 2> fds;
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return make_error(errno_text(errno));
  fds[0] = above_stdio(fds[0]);
  fds[1] = above_stdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    const int err = errno;
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return make_error(errno_text(err));
  }
  return fds;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

struct SpawnRequest {
  const std::string& program;
  const std::vector<std::string>& args;
  bool clear_env = false;
  const EnvEdits& env;
  std::optional<fs::path> cwd{};
  bool new_session = false;  // else a new process group
  bool same_group = false;   // neither: stays in our session and group
  int stdout_fd = -1;        // -1: /dev/null
  int stderr_fd = -1;
  // Our session, process group and standard streams, for a child that is
  // part of this program rather than a job of its own.
  bool inherit = false;
};

// Starts the child; glibc reports a failed chdir or exec as the return value
// of posix_spawn, so an error here means no program ran.
Result<pid_t> spawn(SpawnRequest request) {
  if (has_nul(request.program)) return make_error(errno_text(EINVAL));
  for (const std::string& arg : request.args) {
    if (has_nul(arg)) return make_error(errno_text(EINVAL));
  }
  if (request.cwd) {
    if (has_nul(request.cwd->native())) return make_error(errno_text(EINVAL));
    std::error_code ec;
    // The same folder must anchor both our PATH search and the child's chdir.
    const fs::path absolute = fs::absolute(*request.cwd, ec);
    if (ec) return make_error(errno_text(ec.value()));
    request.cwd = absolute;
  }

  Result<std::vector<std::string>> env = child_environment(request.clear_env, request.env);
  if (!env.ok()) return env.error_value();
  const std::string search_path(env_value(*env, "PATH").value_or(DEFAULT_SEARCH_PATH));
  Result<std::string> path = resolve_program(request.program, search_path, request.cwd);
  if (!path.ok()) return path.error_value();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : *env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  // Signals we ignore or block must not leak into the child: a program that
  // starts with SIGPIPE ignored, say, misbehaves in ways that are hard to see.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &all);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (!request.inherit && !request.same_group) {
    // Its own group, so that a time limit can take down everything it started.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  }
  ::posix_spawnattr_setflags(&setup.attr_, flags);

  posix_spawn_file_actions_t* actions = &setup.actions_;
  int err = 0;
  if (!request.inherit) err = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0 && !request.inherit) {
    err = request.stdout_fd >= 0 ? ::posix_spawn_file_actions_adddup2(actions, request.stdout_fd, STDOUT_FILENO)
                                 : ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err == 0 && !request.inherit) {
    err = request.stderr_fd >= 0 ? ::posix_spawn_file_actions_adddup2(actions, request.stderr_fd, STDERR_FILENO)
                                 : ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err == 0 && request.cwd) err = ::posix_spawn_file_actions_addchdir_np(actions, request.cwd->c_str());
  // Close-on-exec is the rule for our own descriptors, but a library may open
  // one without it; the child gets none of them either way.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
  if (err != 0) return make_error(errno_text(err));

  pid_t pid = -1;
  err = ::posix_spawn(&pid, path->c_str(), actions, &setup.attr_, argv.data(), envp.data());
  if (err != 0) return make_error(errno_text(err));
  return pid;
}

// Waits for the child; false when it has not exited yet (only with WNOHANG).
// A child that somebody else reaped counts as gone, with no status.
bool reap(pid_t pid, int flags, ProcessOutput& output) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, flags);
    if (r == 0) return false;
    if (r == pid) {
      if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) {
        output.signal = WTERMSIG(status);
        output.core_dumped = WCOREDUMP(status);
      }
      return true;
    }
    if (errno != EINTR) return true;
  }
}

struct Stream {
  int fd;
  std::string* sink;
};

// Reads both pipes until they close, the child is reaped and DRAIN_AFTER_EXIT
// has passed, or the time limit or `cancel` kills the child.
void collect(pid_t pid, std::array<Stream, 2>& streams, std::optional<Millis> time_limit,
             const std::function<bool()>& cancel, ProcessOutput& output) {
  std::optional<Clock::time_point> deadline;
  // A limit of centuries means none, and must not overflow the clock.
  if (time_limit) deadline = Clock::now() + std::min(*time_limit, Millis{std::chrono::hours{24 * 365 * 100}});
  bool reaped = false;
  Clock::time_point drain_until;
  const auto mark_reaped = [&] {
    reaped = true;
    drain_until = Clock::now() + DRAIN_AFTER_EXIT;
  };
  std::array<char, 65536> buf;
  Millis exit_check = kFirstExitCheck;
  // Asked once a period, not at every read of a child that writes a lot.
  Clock::time_point next_cancel_check = Clock::now();
  const auto cancelled_now = [&](Clock::time_point now) {
    if (!cancel || now < next_cancel_check) return false;
    next_cancel_check = now + kExitCheckPeriod;
    return cancel();
  };

  for (;;) {
    const bool open = streams[0].fd >= 0 || streams[1].fd >= 0;
    const Clock::time_point now = Clock::now();
    if (reaped) {
      if (!open || now >= drain_until) break;
    } else if (const bool late = deadline && now >= *deadline; late || cancelled_now(now)) {
      // The child has not been reaped, so its pid still names its group.
      ::kill(-pid, SIGKILL);
      if (late) {
        output.timed_out = true;
      } else {
        output.cancelled = true;
      }
      reap(pid, 0, output);
      mark_reaped();
      continue;
    } else if (!open && !deadline && !cancel) {
      reap(pid, 0, output);
      mark_reaped();
      continue;
    }

    Clock::time_point wake = reaped ? drain_until : now + (open ? kExitCheckPeriod : exit_check);
    if (!open) exit_check = std::min(exit_check * 2, kExitCheckPeriod);
    if (!reaped && deadline) wake = std::min(wake, *deadline);
    const auto timeout = std::chrono::ceil<Millis>(wake - now).count();

    std::array<pollfd, 2> fds;
    std::array<Stream*, 2> polled;
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (s.fd < 0) continue;
      fds[n] = pollfd{s.fd, POLLIN, 0};
      polled[n++] = &s;
    }
    const int ready = ::poll(fds.data(), n, static_cast<int>(std::max<decltype(timeout)>(timeout, 0)));
    if (ready < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; stop reading rather than spin.
      for (Stream& s : streams) close_fd(s.fd);
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(polled[i]->fd, buf.data(), buf.size());
      if (got > 0) {
        polled[i]->sink->append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(polled[i]->fd);
      }
    }
    if (!reaped && reap(pid, WNOHANG, output)) mark_reaped();
  }
  for (Stream& s : streams) close_fd(s.fd);
}

}  // namespace

std::string ProcessOutput::stdout_text() const { return utf8_lossy(stdout_bytes); }
std::string ProcessOutput::stderr_text() const { return utf8_lossy(stderr_bytes); }

std::string exit_status_text(const ProcessOutput& output) {
  if (output.exit_code) return "exit status: " + std::to_string(*output.exit_code);
  if (!output.signal) return "unknown exit status";
  std::string text = "signal: " + std::to_string(*output.signal);
  // sigabbrev_np gives "KILL" for SIGKILL, and null for a number without a name.
  if (const char* name = ::sigabbrev_np(*output.signal)) text += std::string(" (SIG") + name + ")";
  if (output.core_dumped) text += " (core dumped)";
  return text;
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  Result<std::array<int, 2>> out = make_pipe();
  if (!out.ok()) return out.error_value();
  Result<std::array<int, 2>> err = make_pipe();
  if (!err.ok()) {
    ::close((*out)[0]);
    ::close((*out)[1]);
    return err.error_value();
  }

  Result<pid_t> pid = spawn(SpawnRequest{.program = program,
                                         .args = args,
                                         .clear_env = options.clear_env,
                                         .env = options.env,
                                         .cwd = options.cwd,
                                         .new_session = false,
                                         .stdout_fd = (*out)[1],
                                         .stderr_fd = (*err)[1]});
  // Our copies of the write ends must go, or the pipes never report the end.
  ::close((*out)[1]);
  ::close((*err)[1]);
  if (!pid.ok()) {
    ::close((*out)[0]);
    ::close((*err)[0]);
    return pid.error_value();
  }

  ProcessOutput output;
  std::array<Stream, 2> streams{Stream{(*out)[0], &output.stdout_bytes}, Stream{(*err)[0], &output.stderr_bytes}};
  collect(*pid, streams, options.time_limit, options.cancel, output);
  return output;
}

namespace {

// posix_spawn cannot fork twice to hand the child to init, so a thread of
// ours waits for it instead. If no thread can be made, the child still runs;
// it only lingers as a zombie once it ends.
void reap_later(pid_t child) {
  try {
    std::thread([child] {
      int status;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

// Starts the child and leaves it to a reaping thread, so that it never
// lingers as a zombie once it ends.
Result<pid_t> spawn_reaped(const SpawnRequest& request) {
  Result<pid_t> pid = spawn(request);
  if (!pid.ok()) return pid.error_value();
  reap_later(*pid);
  return *pid;
}

}  // namespace

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, const EnvEdits& env) {
  Result<pid_t> pid = spawn_reaped(SpawnRequest{.program = program, .args = args, .env = env, .new_session = true});
  if (!pid.ok()) return pid.error_value();
  return ok_status();
}

Result<int> spawn_attached(const std::string& program, const std::vector<std::string>& args) {
  const EnvEdits no_edits;
  Result<pid_t> pid = spawn_reaped(SpawnRequest{.program = program, .args = args, .env = no_edits, .inherit = true});
  if (!pid.ok()) return pid.error_value();
  return static_cast<int>(*pid);
}

Result<pid_t> start_background(const std::string& program, const std::vector<std::string>& args, int stdout_fd,
                               int stderr_fd) {
  const EnvEdits no_edits;
  return spawn_reaped(SpawnRequest{.program = program,
                                   .args = args,
                                   .env = no_edits,
                                   .same_group = true,
                                   .stdout_fd = stdout_fd,
                                   .stderr_fd = stderr_fd});
}

namespace {

// How `child` ended, once it has, within `wait`; nothing while it still runs
// then (it is not reaped).
std::optional<BriefRun> ended_within(pid_t child, Millis wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  // Most openers answer within milliseconds: look early, then back off.
  Millis pause = kFirstExitCheck;
  for (;;) {
    ProcessOutput ended;
    if (reap(child, WNOHANG, ended)) return BriefRun{.exit_code = ended.exit_code, .signal = ended.signal};
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min(pause, std::chrono::duration_cast<Millis>(deadline - Clock::now())));
    pause = std::min(pause * 2, kExitCheckPeriod);
  }
}

}  // namespace

Status start_watched(const std::string& program, const std::vector<std::string>& args, Millis wait, ChildWatch watch) {
  const EnvEdits no_edits;
  Result<pid_t> pid = spawn(SpawnRequest{.program = program, .args = args, .env = no_edits, .new_session = true});
  if (!pid.ok()) return pid.error_value();
  const pid_t child = *pid;
  const auto tell = [](const std::function<void(const BriefRun&)>& told, const BriefRun& run) {
    if (told) told(run);
  };
  auto watcher = [child, wait, watch, tell] {
    if (const std::optional<BriefRun> run = ended_within(child, wait)) {
      tell(watch.settled, *run);
      tell(watch.ended, *run);
      return;
    }
    tell(watch.settled, BriefRun{.still_running = true});
    ProcessOutput ended;
    reap(child, 0, ended);
    tell(watch.ended, BriefRun{.exit_code = ended.exit_code, .signal = ended.signal});
  };
  try {
    std::thread(std::move(watcher)).detach();
  } catch (const std::system_error&) {
    // No thread to watch it: the child runs on unwatched (it may linger as a
    // zombie once it ends), and the watcher hears that much at once.
    tell(watch.settled, BriefRun{.still_running = true});
    tell(watch.ended, BriefRun{});
  }
  return ok_status();
}

}  // namespace qz
