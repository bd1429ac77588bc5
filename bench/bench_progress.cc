// Docker processes and wall time of the start-up progress poll.
//
// 30 polls of compute_startup_progress, 2 s apart on a simulated monotonic
// clock, against the stand-in docker (every call waits 40 ms first) with a
// healthy four-service stack. Per poll: the docker processes it started (by
// the stand-in's call log), its wall time, and that time over the time its
// own docker processes take (measured alone before, per kind of call).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/commands/startup_progress.h"
#include "core/docker/docker_cli.h"
#include "core/util/timing.h"
#include "tests/support/fake_docker/fake_docker.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Key under which a docker call is timed and counted: the first two words, so {"image", "ls",
// "--format", …} gives "image ls". For "inspect" the second word is an option or a container name,
// so it is left out and such calls share one key. The same function must key both `alone` and the
// polls' calls, or the lookup misses.
std::string kind_of(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  return argv[0] + (argv.size() > 1 && argv[0] != "inspect" ? " " + argv[1] : "");
}

}  // namespace

int main() {
  std::string templ = (fs::temp_directory_path() / "qz-bench-progress-XXXXXX").string();
  // mkdtemp replaces the X's inside templ itself, so root can be built from it only after this
  // call.
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path root = templ;
  const fs::path home = root / "home";
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  const std::string engine = "unix://" + (root / "docker.sock").string();
  ::setenv("DOCKER_HOST", engine.c_str(), 1);
  ::setenv("QZ_HUB_DOCKER_HOST", engine.c_str(), 1);
  qz::set_ollama_probe_port_for_testing(1);  // nothing listens: refused at once

  int rc = 0;
  {
    // Lives in an inner block so that it is destroyed before remove_all deletes the folders it was
    // given.
    qz::test::FakeDocker docker(bin, root / "fake-docker");
    docker.add_engine(engine);
    const qz::test::ContainerStep healthy{.status = "running", .health = "healthy"};
    for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-hub", "traefik"}) {
      docker.add_container(engine, name, {healthy});
    }
    docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
    docker.answer_prefix({"run"}, {qz::test::FakeReply{.exit = 1}});
    docker.edit([](nlohmann::json& state) { state["latency_seconds"] = 0.04; });

    // What one docker process of each kind costs on its own.
    std::map<std::string, double> alone;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"image", "ls", "--format", "{{.Repository}}:{{.Tag}}"},
          std::vector<std::string>{"inspect", "--format", "{{.Name}}\t{{json .State}}", "qz-hub-db", "qz-hub-queue",
                                   "qz-hub", "traefik", "cloudflared", "qz-os-hub", "qz-os-hub-queue"},
          std::vector<std::string>{"info"}}) {
      // The mean of ten runs evens out the jitter of process start-up; the replies themselves
      // don't matter here.
      constexpr int kRuns = 10;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kRuns; ++i) (void)qz::run_docker(args);
      alone[kind_of(args)] = seconds_since(start) / kRuns;
    }
    // Drops the calls of the measurement above, so that the log index `seen` can start at 0 and
    // the totals hold the polls' calls alone.
    docker.clear_calls();

    auto now = qz::SteadyTime(std::chrono::hours(1000));
    // The lambda reads `now` by reference, so each `now +=` below moves the clock. It has to be
    // unset before `now` goes out of scope.
    qz::set_steady_clock_for_testing([&now] { return now; });
    constexpr int kPolls = 30;
    std::vector<double> ratios;
    std::map<std::string, int> totals;
    std::size_t seen = 0;
    double wall_total = 0;
    for (int i = 0; i < kPolls; ++i) {
      // Wall time comes from the real steady clock; the simulated one stands still during a poll.
      const auto start = std::chrono::steady_clock::now();
      const qz::StartupProgress p = qz::compute_startup_progress();
      const double wall = seconds_since(start);
      wall_total += wall;
      // One poll that isn't all ready makes the exit code 1, but the remaining polls still run.
      if (!p.all_ready) rc = 1;
      const auto calls = docker.calls();
      double own = 0;
      std::string line;
      // The log grows over all polls; entries from `seen` on belong to this one.
      for (std::size_t c = seen; c < calls.size(); ++c) {
        const std::string kind = kind_of(calls[c].argv);
        ++totals[kind];
        // A kind not measured beforehand counts as 0.04 s, the latency set above.
        own += alone.count(kind) ? alone[kind] : 0.04;
        line += " " + kind + ";";
      }
      seen = calls.size();
      // 90 ms of wall over 45 ms of own calls gives x2.00. A poll that started no docker process
      // is recorded as 0, which pulls the median down.
      ratios.push_back(own > 0 ? wall / own : 0);
      std::printf("poll %2d: %.0f ms wall, %.0f ms of own docker calls, x%.2f:%s\n", i + 1, wall * 1000, own * 1000,
                  ratios.back(), line.c_str());
      now += std::chrono::seconds(2);
    }
    qz::set_steady_clock_for_testing({});
    std::sort(ratios.begin(), ratios.end());
    std::printf("polls: %d over %d s simulated; mean wall per poll %.0f ms\n", kPolls, 2 * kPolls,
                wall_total / kPolls * 1000);
    for (const auto& [kind, n] : totals) std::printf("  %-12s %d\n", kind.c_str(), n);
    // With 30 sorted ratios the median is index 15, the upper of the two middle values.
    std::printf("wall / own docker time: median x%.2f, worst x%.2f\n", ratios[ratios.size() / 2], ratios.back());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
