// The idle cost of on_disk_version_state: with the executable unchanged on
// disk it should cost about one metadata read, like a bare stat() of the
// file, and start no child. Both are timed in the same run.
//
//   qz_bench_on_disk_version [calls]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/platform/app_binary.h"
#include "core/platform/on_disk_version.h"

namespace {

using Clock = std::chrono::steady_clock;

// Children of this process, living or not yet reaped.
int children() {
  int n = 0;
  std::error_code ec;
  const int self = static_cast<int>(::getpid());
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    FILE* f = std::fopen((it->path() / "stat").c_str(), "r");
    if (!f) continue;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    int ppid = 0;
    if (close && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
  const auto& started = qz::started_binary();
  if (!started) return 1;
  const std::string path = started->path.string();
  const std::string version = qz::build_version();

  volatile long sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    struct stat st {};
    sink = sink + ::stat(path.c_str(), &st) + static_cast<long>(st.st_size & 1);
  }
  const double stat_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;

  bool differs = false;
  t0 = Clock::now();
  for (int i = 0; i < calls; ++i) differs = qz::on_disk_version_state(version).differs || differs;
  const double state_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;

  std::printf("on_disk_version_state, unchanged file, %d calls: %.0f ns per call; bare stat(): %.0f ns (%.2fx)\n",
              calls, state_ns, stat_ns, state_ns / stat_ns);
  std::printf("  differs: %s, children of this process: %d\n", differs ? "yes" : "no", children());
  return 0;
}
