/*
 * Provides what tests need around the code they check: a temporary folder and environment changes
 * that are undone on destruction, and child processes whose output is read over a pipe. Both
 * start_child and run_program go through spawn, which returns a Child holding the process id and
 * the pipe's read end. Output has to be read before wait(), which closes that end once the child
 * is reaped.
 */
#include "shell/services/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qz::shell::test {

std::map<std::string, ChildMain>& child_modes() {
  // Built on first use, so RegisterChild objects in other source files can add to it during static
  // initialisation, whatever order those files are initialised in.
  static std::map<std::string, ChildMain> modes;
  return modes;
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "qz-shell-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // A test may leave a folder it made unreadable; give it back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so the mode set here is in place
    // before the folder is opened. Links are left out because chmod would act on their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(EnvChanges changes) {
  for (auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Last to first, so that a name listed twice gets its first value back: with A=0 before and
  // changes A=1, A=2, saved_ holds 0 then 1, and this writes 1, then 0.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

// The source keeps -1 in both fields, so its destructor neither kills the child nor closes the
// pipe.
Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)), out(std::exchange(other.out, -1)), buffer_(std::move(other.buffer_)) {}

Child::~Child() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    wait();
  }
  if (out >= 0) ::close(out);
}

std::optional<std::string> Child::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // At the end of output or on a read error, a last line without a line feed is still returned
    // once: "ab", a line feed and "cd" give "ab", then "cd", then nullopt.
    if (n <= 0) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Child::read_rest() {
  std::string all = std::exchange(buffer_, {});
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(chunk, static_cast<std::size_t>(n));
  }
}

int Child::wait() {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // The reaped id may be reused by the system; -1 keeps the destructor from killing whoever gets
  // it.
  pid = -1;
  if (out >= 0) ::close(out);
  out = -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void Child::kill_hard() { ::kill(pid, SIGKILL); }

namespace {

Child spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, but the copy made by dup2 stays open, so the child holds the
  // pipe only as its standard output.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  Child child;
  const int rc = posix_spawnp(&child.pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  child.out = pipe_fds[0];
  return child;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace

Child start_child(const std::string& mode, const std::vector<std::string>& args,
                  const std::vector<std::string>& wrapper, const std::string& cwd) {
  // The wrapper's words come first: {"env", "A=1"} with mode "m" and args {"x"} runs env A=1 <this
  // binary> --child=m x.
  std::vector<std::string> argv = wrapper;
  argv.push_back(self_path());
  argv.push_back("--child=" + mode);
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, cwd);
}

Run run_program(const std::vector<std::string>& argv) {
  Child child = spawn(argv, {});
  Run run;
  // Read before waiting: a child that has filled the pipe blocks until someone reads, and wait()
  // would not return.
  run.out = child.read_rest();
  run.status = child.wait();
  return run;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!condition()) {
    // Checked after the condition, so even a limit of zero tests it once. The pauses run 1, 2, 4,
    // 8, 16, 32, then 50 ms.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text, unsigned mode) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set; chmod, unlike file creation, is not reduced by the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

void write_program(const fs::path& path, const std::string& script) { write_text(path, script, 0755); }

bool program_found(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace qz::shell::test
