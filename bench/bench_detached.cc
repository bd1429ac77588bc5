// Where a warm `quorvel-hub --detached` spends its time.
//
//   qz_bench_detached standin <quorvel-hub> [runs] [latency-ms]
//       against the stand-in docker with a healthy stack, every docker call
//       taking latency-ms (default 40)
//   qz_bench_detached real <quorvel-hub> [runs]
//       against the tests' engine that QZ_TEST_DOCKER_HOST names (never the
//       machine's own: the stack's names and stand-in images are the tests'),
//       run in its namespace (scripts/docker-engine.sh exec), with the images
//       of scripts/stack-images.sh (the stack must not exist yet; it is
//       removed at the end)
//
// A first run prepares the data folder (and, on the real engine, brings the
// stack up); the timed runs follow with the stack healthy. Every docker
// process is started through a small wrapper first on PATH that records its
// start and end, so the time inside docker is the union of those intervals;
// everything else (our own work, process start-up, `which`, the fixed waits
// between readiness polls) is "outside".
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/docker/docker_versions.h"
#include "core/hub_manager/compose.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "core/util/timing.h"
#include "tests/support/fake_docker/fake_docker.h"
#include "tests/support/fake_docker/healthy_stack.h"

namespace fs = std::filesystem;

namespace {

struct Call {
  double start = 0;
  double end = 0;
  std::string argv;
};

std::vector<Call> read_calls(const fs::path& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Call c;
    fields >> c.start >> c.end;
    std::getline(fields, c.argv);
    if (!c.argv.empty() && c.argv.front() == ' ') c.argv.erase(0, 1);
    calls.push_back(std::move(c));
  }
  return calls;
}

// The readiness loop's fixed pause between two looks at a container's
// health: time outside docker that the start is told to wait.
double poll_wait_seconds(const std::vector<Call>& calls, double started) {
  const double poll = std::chrono::duration<double>(qz::waits().readiness_poll).count();
  double waited = 0, previous_end = started;
  for (const Call& c : calls) {
    const double gap = c.start - previous_end;
    if (c.argv.starts_with("inspect --format {{.State.Status}}:") && gap >= 0.9 * poll) waited += std::min(gap, poll);
    previous_end = std::max(previous_end, c.end);
  }
  return waited;
}

double busy_seconds(std::vector<Call> calls) {
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  double busy = 0, open_start = 0, open_end = -1;
  for (const Call& c : calls) {
    if (c.start > open_end) {
      if (open_end > open_start) busy += open_end - open_start;
      open_start = c.start;
      open_end = c.end;
    } else {
      open_end = std::max(open_end, c.end);
    }
  }
  if (open_end > open_start) busy += open_end - open_start;
  return busy;
}

// The wrapper: bash's clock needs no extra process.
void write_wrapper(const fs::path& dir, const fs::path& real_docker, const fs::path& log) {
  fs::create_directories(dir);
  const fs::path wrapper = dir / "docker";
  std::ofstream(wrapper) << "#!/bin/bash\ns=$EPOCHREALTIME\n\"" << real_docker.string()
                         << "\" \"$@\"\nrc=$?\nprintf '%s %s %s\\n' \"$s\" \"$EPOCHREALTIME\" \"$*\" >>\""
                         << log.string() << "\"\nexit $rc\n";
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Secrets reach some commands (the broker's and the database's password
// checks): never print a long hexadecimal token.
std::string masked(std::string text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
      ++run;
      continue;
    }
    if (run >= 32) {
      text.replace(i - run, run, "<secret>");
      i = i - run + 8;
    }
    run = 0;
  }
  return text;
}

struct Timed {
  double started = 0;  // on the wrappers' clock
  double wall = 0;
  int exit_code = -1;
  std::string err;
};

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Timed run_detached(const std::string& binary) {
  const double started = epoch_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto out = qz::run_process(binary, {"--detached"}, {.time_limit = qz::Millis{600000}});
  Timed t;
  t.started = started;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (out.ok()) {
    t.exit_code = out->exit_code.value_or(-1);
    t.err = out->stderr_text();
  } else {
    t.err = out.error();
  }
  return t;
}

int measure(const std::string& binary, const fs::path& log, int runs) {
  const Timed first = run_detached(binary);
  if (first.exit_code != 0) {
    std::fprintf(stderr, "the first start failed: %s\n", first.err.c_str());
    return 1;
  }
  double wall_sum = 0, busy_sum = 0, poll_sum = 0;
  std::vector<Call> last;
  double last_started = 0;
  for (int i = 0; i < runs; ++i) {
    fs::remove(log);
    const Timed t = run_detached(binary);
    if (t.exit_code != 0) {
      std::fprintf(stderr, "warm start %d failed: %s\n", i + 1, t.err.c_str());
      return 1;
    }
    last = read_calls(log);
    last_started = t.started;
    const double busy = busy_seconds(last);
    const double polls = poll_wait_seconds(last, t.started);
    const double rest = t.wall - busy - polls;
    std::printf(
        "warm start %d: %.3f s wall, %.3f s in %zu docker calls, %.3f s in readiness-poll pauses, %.3f s else "
        "outside docker (%.1f%% of the wall time, %.1f%% without the pauses)\n",
        i + 1, t.wall, busy, last.size(), polls, rest, 100.0 * rest / t.wall, 100.0 * rest / (t.wall - polls));
    wall_sum += t.wall;
    busy_sum += busy;
    poll_sum += polls;
  }
  const double rest = wall_sum - busy_sum - poll_sum;
  std::printf(
      "mean: %.3f s wall, %.3f s in docker, %.3f s in readiness-poll pauses, %.3f s else outside docker "
      "(%.1f%% of the wall time, %.1f%% without the pauses)\n",
      wall_sum / runs, busy_sum / runs, poll_sum / runs, rest / runs, 100.0 * rest / wall_sum,
      100.0 * rest / (wall_sum - poll_sum));
  std::printf("docker calls of the last run, in order (time outside docker before it, duration):\n");
  double previous_end = last_started;
  for (const Call& c : last) {
    std::printf("  %7.1f ms  %7.1f ms  docker %s\n", (c.start - std::max(previous_end, last_started)) * 1000,
                (c.end - c.start) * 1000, masked(c.argv).c_str());
    previous_end = std::max(previous_end, c.end);
  }
  return 0;
}

fs::path make_root() {
  std::string templ = (fs::temp_directory_path() / "qz-bench-detached-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return {};
  return templ;
}

void set_home(const fs::path& root, const fs::path& wrapper_dir, const fs::path& more_path) {
  const fs::path home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  std::string path = wrapper_dir.string() + ":";
  if (!more_path.empty()) path += more_path.string() + ":";
  ::setenv("PATH", (path + "/usr/bin:/bin:/usr/sbin:/sbin").c_str(), 1);
  ::unsetenv("QZ_HUB_DOCKER_HOST");
}

int standin(const std::string& binary, int runs, double latency_ms) {
  const fs::path root = make_root();
  const fs::path wrapper_dir = root / "wrap";
  const fs::path log = root / "docker-calls.log";
  int rc = 0;
  {
    qz::test::FakeDocker docker(root / "bin", root / "fake-docker");
    const std::string engine = "unix://" + (root / "engine.sock").string();
    set_home(root, wrapper_dir, root / "bin");
    ::setenv("DOCKER_HOST", engine.c_str(), 1);
    qz::test::script_healthy_stack(docker, engine);
    docker.edit([&](nlohmann::json& state) { state["latency_seconds"] = latency_ms / 1000.0; });
    write_wrapper(wrapper_dir, root / "bin" / "docker", log);
    std::printf("stand-in docker, %.0f ms per call\n", latency_ms);
    rc = measure(binary, log, runs);
  }
  fs::remove_all(root);
  return rc;
}

int real(const std::string& binary, int runs) {
  const char* engine = std::getenv("QZ_TEST_DOCKER_HOST");
  if (engine == nullptr || *engine == '\0') {
    std::fprintf(stderr, "QZ_TEST_DOCKER_HOST does not name the tests' engine (scripts/docker-engine.sh)\n");
    return 2;
  }
  const fs::path root = make_root();
  const fs::path wrapper_dir = root / "wrap";
  const fs::path log = root / "docker-calls.log";
  set_home(root, wrapper_dir, {});
  ::setenv("DOCKER_HOST", engine, 1);
  write_wrapper(wrapper_dir, "/usr/bin/docker", log);
  // The Hub image under this build's name, in the registry of
  // scripts/docker-engine.sh when this build names it: the first start pulls.
  const std::string hub_image = qz::default_hub_image();
  (void)qz::run_process("/usr/bin/docker", {"tag", "qz-hub-standin:latest", hub_image});
  (void)qz::run_process("/usr/bin/docker", {"push", hub_image});
  std::printf("real engine at %s\n", engine);
  const int rc = measure(binary, log, runs);
  const qz::HubPaths paths = qz::default_hub_paths(qz::hub_data_dir());
  (void)qz::run_compose(qz::compose_command(paths.compose_file, paths.env_file, {"down", "-v", "--remove-orphans"}));
  fs::remove_all(root);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s standin|real <quorvel-hub> [runs] [latency-ms]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string binary = fs::absolute(argv[2]).string();
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (mode == "standin") return standin(binary, runs, argc > 4 ? std::atof(argv[4]) : 40.0);
  if (mode == "real") return real(binary, runs);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
