// save_download_command with a 16 MiB file given as the JSON text the page
// bridge delivers ({"filename":…,"contents":[…16 Mi integers…]}), next to
// nlohmann::json::parse of the same text in the same run.
//
//   qz_bench_save_download [runs]
//
// Each measurement runs in a child forked after the text was built, so the
// text is shared and each one starts from the same memory: the child reports
// its wall time and its peak resident set above its resident set at the
// start. The saves go to a temporary home folder, removed at the end.
// Prints per run "save ms=… grow_kib=… parse ms=… grow_kib=…", then the
// medians and their ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/commands/dispatch.h"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

struct Sample {
  double ms = 0;
  long grow_kib = 0;
};

// Runs `work` in a child; its time and peak memory growth.
Sample in_child(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const bool ok = work();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const Sample s{ok ? ms : -1, status_kib("VmHWM:") - before};
    if (::write(fds[1], &s, sizeof s) != sizeof s) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Sample s;
  if (::read(fds[0], &s, sizeof s) != sizeof s) s.ms = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / fmt::format("qz-bench-save-{}", ::getpid());
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  std::mt19937 random(7);
  std::string text = R"({"filename":"bench.bin","contents":[)";
  constexpr std::size_t kBytes = 16u << 20;
  for (std::size_t i = 0; i < kBytes; ++i) {
    if (i != 0) text += ',';
    text += std::to_string(random() % 256);
  }
  text += "]}";
  fmt::print("text {:.1f} MiB\n", text.size() / 1048576.0);

  std::vector<double> save_ms, save_kib, parse_ms, parse_kib;
  for (int run = 0; run < runs; ++run) {
    const Sample save = in_child([&] {
      std::promise<bool> done;
      // The bridge hands its own text over: moved, not copied.
      qz::dispatch_command({"save_download_command", std::move(text), "", [&](bool ok, std::string answer) {
                              if (!ok) std::fprintf(stderr, "%s\n", answer.c_str());
                              done.set_value(ok);
                            }});
      return done.get_future().get();
    });
    const Sample parse = in_child([&] { return nlohmann::json::parse(text).is_object(); });
    std::filesystem::remove_all(home / "Downloads");
    fmt::print("save ms={:.0f} grow_kib={} parse ms={:.0f} grow_kib={}\n", save.ms, save.grow_kib, parse.ms,
               parse.grow_kib);
    save_ms.push_back(save.ms);
    save_kib.push_back(save.grow_kib);
    parse_ms.push_back(parse.ms);
    parse_kib.push_back(parse.grow_kib);
  }
  std::filesystem::remove_all(home);
  fmt::print("median save {:.0f} ms {:.0f} KiB, parse {:.0f} ms {:.0f} KiB: time x{:.2f}, memory x{:.2f}\n",
             median(save_ms), median(save_kib), median(parse_ms), median(parse_kib), median(save_ms) / median(parse_ms),
             median(save_kib) / median(parse_kib));
  return 0;
}
