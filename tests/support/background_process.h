// BackgroundProcess: a program a test starts beside itself (a daemon, the
// executable under test) and stops when it goes out of scope, never leaving
// it running or unreaped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qz::test {

class BackgroundProcess {
 public:
  enum class Stop {
    // SIGTERM to the program alone: it ends what it started itself.
    terminate,
    // SIGKILL to a process group of its own, with everything it started
    // (the executable's web processes, say).
    kill_group,
  };

  explicit BackgroundProcess(std::vector<std::string> argv, Stop stop = Stop::terminate) : stop_(stop) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (stop_ == Stop::kill_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~BackgroundProcess() {
    if (pid_ <= 0) return;
    if (stop_ == Stop::kill_group) {
      ::kill(-pid_, SIGKILL);
    } else {
      ::kill(pid_, SIGTERM);
    }
    ::waitpid(pid_, nullptr, 0);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  Stop stop_;
  pid_t pid_ = -1;
};

}  // namespace qz::test
