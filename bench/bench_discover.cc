// discover_hubs as the page calls it: one whole discovery per call, each its
// own browser for the full window.
//
//   qz_bench_discover [calls] [hubs] [window ms]
//
// Run inside the private avahi network of the tests, as root. With no Hubs
// given, publish one first:
//   unshare -n -m bash src/core/commands/testdata/avahi_namespace.sh bash -c 'avahi-publish -s hub _qz-hub._tcp 5002 &
//   sleep 1; build/release/bench/qz_bench_discover 20'
// Prints each call's answer time and list, then p50 and p99.
//
// With a number of Hubs, the benchmark publishes them itself, each on a host
// name of its own with one address (198.51.100.<n>), waits until the daemon
// resolves all of them, and then prints for each call the Hubs found in the
// window and the peak of descriptors and threads above the process's count
// before the call (sampled every 2 ms beside it; the sampler's own thread
// and directory are included). A window shorter than the application's 3 s
// shows how much of it the Hubs need:
//   unshare -n -m bash src/core/commands/testdata/avahi_namespace.sh bash -c 'ulimit -n 256;
//   build/release/bench/qz_bench_discover 3 60'
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/commands/discovery.h"
#include "core/util/timing.h"

extern char** environ;

namespace {

std::size_t entries(const char* folder) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

pid_t spawn_quietly(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1"});
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// How many of the Hubs avahi's own browser resolves.
std::size_t resolved_by_avahi_browse() {
  FILE* out = ::popen("avahi-browse -rpt _qz-hub._tcp 2>/dev/null", "r");
  if (out == nullptr) return 0;
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::vector<std::string> f;
    std::string field;
    for (const char* c = line; *c != '\0' && *c != '\n'; ++c) {
      if (*c == ';') {
        f.push_back(field);
        field.clear();
      } else {
        field += *c;
      }
    }
    f.push_back(field);
    if (f.size() >= 9 && f[0] == "=") names.insert(f[3]);
  }
  ::pclose(out);
  return names.size();
}

int timed_calls(int calls) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto urls = qz::discover_hub_urls();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!urls) {
      fmt::print(stderr, "{}\n", urls.error());
      return 1;
    }
    fmt::print("call {} ms={:.0f} {}\n", i + 1, ms.back(), *urls);
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  fmt::print("p50 {:.0f} ms, p99 {:.0f} ms over {} calls\n", at(0.5), at(0.99), ms.size());
  return 0;
}

int calls_with_hubs(int calls, int hubs) {
  std::vector<pid_t> publishers;
  for (int i = 1; i <= hubs; ++i) {
    const std::string host = fmt::format("qz-bench-{}.local", i);
    publishers.push_back(spawn_quietly({"avahi-publish", "-a", host, fmt::format("198.51.100.{}", i)}));
    publishers.push_back(spawn_quietly(
        {"avahi-publish", "-s", "-H", host, fmt::format("hub-{}", i), "_qz-hub._tcp", std::to_string(6000 + i)}));
  }
  const auto published = std::chrono::steady_clock::now();
  std::size_t ready = 0;
  while ((ready = resolved_by_avahi_browse()) < static_cast<std::size_t>(hubs) &&
         std::chrono::steady_clock::now() - published < std::chrono::minutes(2)) {
  }
  fmt::print("{} Hubs published, {} resolved by avahi-browse after {:.1f} s\n", hubs, ready,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - published).count());

  int status = 0;
  for (int call = 1; call <= calls; ++call) {
    const std::size_t fds_before = entries("/proc/self/fd");
    const std::size_t threads_before = entries("/proc/self/task");
    std::atomic<bool> done{false};
    std::size_t peak_fds = fds_before;
    std::size_t peak_threads = threads_before;
    std::thread census([&] {
      while (!done) {
        peak_fds = std::max(peak_fds, entries("/proc/self/fd"));
        peak_threads = std::max(peak_threads, entries("/proc/self/task"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto urls = qz::discover_hub_urls();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    done = true;
    census.join();
    if (!urls) {
      fmt::print(stderr, "{}\n", urls.error());
      status = 1;
      break;
    }
    std::set<std::string> found;
    for (const std::string& url : *urls) {
      if (url.starts_with("http://198.51.100.")) found.insert(url);
    }
    fmt::print(
        "call {}: {} of {} Hubs found, {} URLs, window {} ms, call {:.0f} ms, peak +{} descriptors, +{} threads\n",
        call, found.size(), hubs, urls->size(), qz::waits().discovery_window.count(), ms, peak_fds - fds_before,
        peak_threads - threads_before);
  }
  for (pid_t pid : publishers) {
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  const int hubs = argc > 2 ? std::atoi(argv[2]) : 0;
  if (argc > 3) qz::waits().discovery_window = qz::Millis(std::atoi(argv[3]));
  if (hubs < 0 || hubs > 250) {
    fmt::print(stderr, "hubs: 0 to 250\n");
    return 2;
  }
  return hubs == 0 ? timed_calls(calls) : calls_with_hubs(calls, hubs);
}
