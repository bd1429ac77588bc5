// Times whole-process runs of commands and reports their peak memory.
//
//   qz_bench_exec RUNS -- CMD [ARGS...] [-- CMD [ARGS...]]...
//
// Each command runs RUNS times in turn with standard output sent to
// /dev/null; the mean and minimum wall time and the largest resident set
// (from wait4) are printed per command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS -- CMD [ARGS...] [-- CMD ...]\n", argv[0]);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  std::vector<std::vector<char*>> commands;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      commands.emplace_back();
    } else if (!commands.empty()) {
      commands.back().push_back(argv[i]);
    }
  }
  for (auto& cmd : commands) {
    if (cmd.empty()) continue;
    cmd.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    double total_ms = 0, best_ms = 1e18;
    long max_rss_kb = 0;
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      pid_t pid;
      if (posix_spawn(&pid, cmd[0], &actions, nullptr, cmd.data(), environ) != 0) {
        std::perror(cmd[0]);
        return 1;
      }
      int status;
      struct rusage ru;
      wait4(pid, &status, 0, &ru);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      total_ms += ms;
      best_ms = std::min(best_ms, ms);
      max_rss_kb = std::max(max_rss_kb, ru.ru_maxrss);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::string line;
    for (char** a = cmd.data(); *a; ++a) line += std::string(*a) + " ";
    std::printf("%-40s mean %.3f ms  min %.3f ms  peak RSS %.1f MB  (%d runs)\n", line.c_str(), total_ms / runs,
                best_ms, max_rss_kb / 1024.0, runs);
  }
  return 0;
}
