// How many docker processes the access layer starts while it is polled.
//
// 1,000 rounds of docker_info_check, resolve_docker_host and
// docker_available over 10 s of simulated time (the monotonic clock moves
// 10 ms per round) against the stand-in docker with one Docker Desktop
// engine and no Hub stack. The count comes from the stand-in's call log.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/docker/docker_engine.h"
#include "core/util/timing.h"
#include "tests/support/fake_docker/fake_docker.h"

namespace fs = std::filesystem;

int main() {
  std::string templ = (fs::temp_directory_path() / "qz-bench-docker-XXXXXX").string();
  // mkdtemp writes the unique suffix into the string's own buffer, so templ holds the real path
  // only after this call.
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path root = templ;
  const fs::path home = root / "home";
  const fs::path bin = root / "bin";
  fs::create_directories(home / ".docker/run");
  fs::create_directories(bin);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("QZ_HUB_DOCKER_HOST");

  int rc = 0;
  {
    qz::test::FakeDocker docker(bin, root / "fake-docker");
    const fs::path socket = home / ".docker/run/docker.sock";
    {
      // An empty regular file takes the socket's place; nothing listens on it.
      std::FILE* f = std::fopen(socket.c_str(), "w");
      if (f) std::fclose(f);
    }
    docker.add_engine("unix://" + socket.string());

    auto now = qz::SteadyTime(std::chrono::hours(1000));
    // The lambda reads now by reference, so each step added in the loop is visible at once, and
    // the clock must be reset before now goes out of scope.
    qz::set_steady_clock_for_testing([&now] { return now; });
    constexpr int kRounds = 1000;
    const qz::Millis step{10};
    int available = 0;
    // Real elapsed time, unaffected by the replaced clock.
    const auto wall_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      if (qz::docker_info_check().state == qz::DockerAccessState::available) ++available;
      if (!qz::resolve_docker_host()) rc = 1;
      if (qz::docker_available()) ++available;
      now += step;
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    qz::set_steady_clock_for_testing({});

    std::map<std::string, int> by_command;
    const auto calls = docker.calls();
    // Groups by the first two arguments: "context ls --format x" would count under "context ls",
    // and a call without arguments under an empty name.
    for (const auto& c : calls)
      by_command[c.argv.empty() ? "" : c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : "")]++;
    std::printf("rounds: %d over %.1f s simulated (%.2f s wall)\n", kRounds,
                std::chrono::duration<double>(step * kRounds).count(), wall_s);
    std::printf("docker processes started: %zu\n", calls.size());
    for (const auto& [cmd, n] : by_command) std::printf("  %-24s %d\n", cmd.c_str(), n);
    std::printf("available answers: %d of %d\n", available, 2 * kRounds);
    // Two checks per round, so 1,000 rounds must give 2,000 positive answers.
    if (available != 2 * kRounds) rc = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
