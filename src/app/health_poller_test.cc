#include "app/health_poller.h"

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/start_state.h"
#include "core/updater/host_update_guard.h"
#include "core/util/lock_file.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/http_server.h"

namespace qz {
namespace {

using test::ContainerStep;
using test::log_entries;
using test::write_text;

const std::string kEngine = "unix:///fake/poller.sock";

// A data folder with its compose and environment files, the stand-in
// Docker engine, the fake clock, and the tray's items as the poller left
// them.
struct PollerFixture : test::DockerSandbox {
  PollerFixture() {
    paths = installed_hub(kEngine);
    use_fake_clock();
  }

  HealthPollerSetup setup(std::function<bool(const std::string&)> check) {
    HealthPollerSetup s;
    s.paths = paths;
    s.set_items = [this](const std::vector<shell::TrayItemUpdate>& updates) {
      for (const shell::TrayItemUpdate& u : updates) {
        if (u.label) labels[u.id] = *u.label;
        if (u.enabled) enabled[u.id] = *u.enabled;
      }
    };
    s.check_health = std::move(check);
    s.watchdog = WatchdogActions{.start =
                                     [this](const HubPaths& given, std::function<void()> refused) {
                                       EXPECT_EQ(given.compose_file, paths.compose_file);
                                       EXPECT_EQ(given.env_file, paths.env_file);
                                       EXPECT_EQ(given.data_dir, paths.data_dir);
                                       acted = 'S';
                                       if (refuse_starts) refused();
                                     },
                                 // The real restart, run at once so that the cycle shows it.
                                 .restart =
                                     [this] {
                                       acted = 'R';
                                       restarted = restart_wedged_container();
                                     }};
    return s;
  }

  HubPaths paths;
  std::map<std::string, std::string> labels;
  std::map<std::string, bool> enabled;
  char acted = '.';
  bool refuse_starts = false;
  std::optional<Result<std::string>> restarted;
};

// An exclusive hold of the data folder's start lock through an open file
// of its own, with the record a start writes (a process that runs): to the
// poller, a start that another process runs.
UniqueFd hold_start_lock(const fs::path& data_dir) {
  Result<UniqueFd> fd = open_lock_file(data_dir / START_LOCK_FILE);
  EXPECT_TRUE(fd.ok());
  if (!fd.ok()) return {};
  EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
  const std::string record = std::to_string(::getpid()) + "\n";
  EXPECT_EQ(::write(fd->get(), record.data(), record.size()), static_cast<ssize_t>(record.size()));
  return std::move(*fd);
}

// The Hub's container, as the rows script it.
enum class Hub { exited, running, legacy_running, restarting };

struct Gates {
  bool compose_missing = false;
  bool docker_down = false;
  bool user_stopped = false;
  bool start_failed = false;
  bool stack_dev = false;
  bool host_update = false;
  bool stack_change = false;
  bool starting_here = false;       // a start of this process runs
  bool starting_elsewhere = false;  // another holds the start lock
};

TEST(HealthPoller, CyclesShowTheAnswerAndTheWatchdogActsOnlyThroughItsGates) {
  // cycles: 'x' the API does not answer, 'o' it answers, '~' 300 s pass,
  // 'g' every gate opens. actions, one per character: '.' nothing,
  // 'S' start, 'R' restart of the Hub container.
  const struct {
    const char* why;
    Hub hub;
    Gates gates;
    const char* cycles;
    const char* actions;
  } rows[] = {
      {"Hub down: the third unhealthy cycle starts the stack", Hub::exited, {}, "xxx", "..S"},
      {"a healthy cycle sets the count back", Hub::exited, {}, "xxoxxx", ".....S"},
      {"after a start the next waits for three more cycles and 300 s", Hub::exited, {}, "xxxxxxx~x", "..S....~S"},
      {"Hub up: the sixth unhealthy cycle restarts its container", Hub::running, {}, "xxxxxx", ".....R"},
      {"only the legacy container: it is restarted", Hub::legacy_running, {}, "xxxxxx", ".....R"},
      {"restarts are spaced too", Hub::running, {}, "xxxxxxxxxxxx~x", ".....R......~R"},
      {"compose file missing: no action", Hub::exited, {.compose_missing = true}, "xxxxxx", "......"},
      {"Docker down: no action", Hub::exited, {.docker_down = true}, "xxxxxx", "......"},
      {"user stopped the Hub: no action", Hub::exited, {.user_stopped = true}, "xxxxxx", "......"},
      {"a start failed before: no action", Hub::exited, {.start_failed = true}, "xxxxxx", "......"},
      {"stack-dev: no action", Hub::exited, {.stack_dev = true}, "xxxxxx", "......"},
      {"an update runs: no action", Hub::exited, {.host_update = true}, "xxxxxx", "......"},
      {"a stack change is under way: no action", Hub::exited, {.stack_change = true}, "xxxxxx", "......"},
      {"a start of this process runs: no action", Hub::running, {.starting_here = true}, "xxxxxxx", "......."},
      {"another process holds the start lock: no action",
       Hub::running,
       {.starting_elsewhere = true},
       "xxxxxxx",
       "......."},
      {"a container the engine restarts is not up: no restart", Hub::restarting, {}, "xxxxxxx", "......."},
      {"a gate that opens starts the count again", Hub::exited, {.user_stopped = true}, "xxxxgxxx", "....g..S"},
      {"the restart waits for an update to end and six cycles after it",
       Hub::running,
       {.host_update = true},
       "xxxxxxxgxxxxxx",
       ".......g.....R"},
      {"a start that ends opens its gate: the count starts again",
       Hub::running,
       {.starting_here = true},
       "xxxxxxxgxxxxxx",
       ".......g.....R"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    if (row.hub == Hub::exited) f.docker.add_container(kEngine, "qz-hub", {{.status = "exited", .exit_code = 1}});
    if (row.hub == Hub::running || row.hub == Hub::legacy_running) {
      f.docker.add_container(kEngine, row.hub == Hub::running ? "qz-hub" : "qz-os-hub",
                             {{.status = "running", .health = "healthy"}});
    }
    if (row.hub == Hub::restarting) f.docker.add_container(kEngine, "qz-hub", {{.status = "restarting"}});
    f.docker.add_container(kEngine, "qz-hub-db", {{.status = "running", .health = "healthy"}});
    if (row.gates.compose_missing) fs::remove(f.paths.compose_file);
    if (row.gates.docker_down) f.docker.set_engine(kEngine, {{"down", true}});
    if (row.gates.user_stopped) write_text(f.paths.data_dir / USER_STOPPED_MARKER, std::string(USER_STOPPED_CONTENT));
    if (row.gates.start_failed) write_text(f.paths.data_dir / START_FAILED_MARKER, "Port 80 is in use");
    std::optional<Result<HostUpdateClaim>> update;
    if (row.gates.host_update) update.emplace(try_begin_host_update());
    std::optional<StackChangeGuard> change;
    if (row.gates.stack_change) change.emplace();
    START_IN_PROGRESS.store(row.gates.starting_here);
    UniqueFd start_lock;
    if (row.gates.starting_elsewhere) start_lock = hold_start_lock(f.paths.data_dir);

    bool answer = false;
    HealthPollerSetup setup = f.setup([&](const std::string&) { return answer; });
    setup.stack_dev = row.gates.stack_dev;
    HealthPoller poller(setup);
    std::string acted;
    for (const char* c = row.cycles; *c != '\0'; ++c) {
      if (*c == '~') {
        f.advance(Millis(300'000));
        acted += '~';
        continue;
      }
      if (*c == 'g') {
        fs::remove(f.paths.data_dir / USER_STOPPED_MARKER);
        update.reset();
        START_IN_PROGRESS.store(false);
        start_lock.reset();
        acted += 'g';
        continue;
      }
      answer = *c == 'o';
      f.acted = '.';
      poller.run_cycle();
      acted += f.acted;
      // Each cycle writes the menu, whatever it showed before.
      EXPECT_EQ(f.labels["status"], answer ? "Status: Connected \u2713" : "Status: Disconnected \u2717");
      EXPECT_EQ(f.enabled["start_hub"], !answer);
      EXPECT_EQ(f.enabled["stop_hub"], answer);
      f.labels.clear();
      f.enabled.clear();
      f.advance(Millis(10'000));
    }
    EXPECT_EQ(acted, row.actions);
    START_IN_PROGRESS.store(false);

    // A restart is `docker restart` of the container that is there.
    const std::string name = row.hub == Hub::legacy_running ? "qz-os-hub" : "qz-hub";
    const std::size_t restarts = std::count(acted.begin(), acted.end(), 'R');
    EXPECT_EQ(f.docker.count({"restart"}), restarts);
    EXPECT_EQ(f.docker.count({"restart", name}), restarts);
    if (restarts > 0) {
      ASSERT_TRUE(f.restarted && f.restarted->ok()) << (f.restarted ? f.restarted->error() : "none");
      EXPECT_EQ(f.restarted->value(), "Restarted " + name);
    }
    // The watchdog never touches the stack by itself.
    EXPECT_EQ(f.docker.count({"compose"}), 0u);
  }
}

// The Hub stopped by the user for longer than the restart threshold, then
// started by the user: the start takes a while (no Hub container yet, then
// one still starting), then the Hub answers; later it crashes. The
// watchdog never acts inside the start, and the crash is repaired at the
// third unhealthy cycle, no spacing spent before.
TEST(HealthPoller, TheUsersStartAfterALongStopIsNeverFoughtAndSpendsNoSpacing) {
  PollerFixture f;
  f.docker.add_container(kEngine, "qz-hub-db", {{.status = "running", .health = "healthy"}});
  write_text(f.paths.data_dir / USER_STOPPED_MARKER, std::string(USER_STOPPED_CONTENT));
  bool answer = false;
  HealthPoller poller(f.setup([&](const std::string&) { return answer; }));
  std::string acted;
  const auto cycles = [&](const char* pattern) {
    for (const char* c = pattern; *c != '\0'; ++c) {
      answer = *c == 'o';
      f.acted = '.';
      poller.run_cycle();
      acted += f.acted;
      f.advance(Millis(10'000));
    }
  };
  const auto set_hub = [&](const ContainerStep& step) {
    f.docker.edit([](nlohmann::json& state) {
      nlohmann::json& all = state["engines"][kEngine]["containers"];
      nlohmann::json kept = nlohmann::json::array();
      for (const nlohmann::json& c : all)
        if (c["name"] != "qz-hub") kept.push_back(c);
      all = kept;
    });
    f.docker.add_container(kEngine, "qz-hub", {step});
  };
  cycles("xxxxxxxx");

  // The user's Start Hub: the real start, whose sequence holds until the
  // test lets it end.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> inside;
  std::future<Result<std::string>> start = std::async(std::launch::async, [&] {
    return start_hub_with(
        [&](const fs::path&, const fs::path&, const fs::path&) -> Result<std::string> {
          inside.set_value();
          released.wait();
          return std::string("Hub started successfully");
        },
        f.paths.compose_file, f.paths.env_file, f.paths.data_dir);
  });
  inside.get_future().wait();
  cycles("xx");
  set_hub({.status = "running", .health = "starting"});
  cycles("xxxxx");
  release.set_value();
  ASSERT_TRUE(start.get().ok());
  set_hub({.status = "running", .health = "healthy"});
  cycles("o");
  set_hub({.status = "exited", .exit_code = 137});
  cycles("xxx");

  EXPECT_EQ(acted, std::string("........") + ".." + "....." + "." + "..S");
  EXPECT_EQ(f.docker.count({"restart"}), 0u);
}

// A start failed for good while the Hub came back on its own (the engine's
// restart policy): the cycle that finds it answering lets the failure go,
// so the watchdog guards the Hub again and the next launch starts it.
TEST(HealthPoller, AHealthyCycleClearsAStaleStartFailure) {
  PollerFixture f;
  f.docker.add_container(kEngine, "qz-hub", {{.status = "exited", .exit_code = 137}});
  write_text(f.paths.data_dir / START_FAILED_MARKER, "Timed out waiting for Hub to become healthy");
  bool answer = true;
  HealthPoller poller(f.setup([&](const std::string&) { return answer; }));
  std::string acted;
  for (const char c : std::string("ooxxx")) {
    answer = c == 'o';
    f.acted = '.';
    poller.run_cycle();
    acted += f.acted;
    if (c == 'o') {
      EXPECT_FALSE(fs::exists(f.paths.data_dir / START_FAILED_MARKER));
    }
    f.advance(Millis(10'000));
  }
  EXPECT_EQ(acted, "....S");
  const std::vector<std::string> entries = log_entries(f.paths.data_dir);
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       "tray.health: Hub API answers \u2014 cleared the start-failed marker of an earlier start."),
            1);
}

// A watchdog start refused as a duplicate did nothing: the next start may
// come as soon as the count reaches its threshold again.
TEST(HealthPoller, ARefusedDuplicateStartSpendsNoSpacing) {
  PollerFixture f;
  f.docker.add_container(kEngine, "qz-hub", {{.status = "exited", .exit_code = 1}});
  f.refuse_starts = true;
  HealthPoller poller(f.setup([](const std::string&) { return false; }));
  std::string acted;
  for (int i = 0; i < 6; ++i) {
    f.acted = '.';
    poller.run_cycle();
    acted += f.acted;
    f.advance(Millis(10'000));
  }
  EXPECT_EQ(acted, "..S..S");
}

TEST(HealthPoller, LogsTheFirstStateEachChangeAndTheWatchdogsDecision) {
  PollerFixture f;
  f.docker.add_container(kEngine, "qz-hub", {{.status = "exited", .exit_code = 0}});
  write_text(f.paths.env_file, "API_PORT=6123\n");
  std::vector<std::string> asked;
  bool answer = false;
  HealthPoller poller(f.setup([&](const std::string& base) {
    asked.push_back(base);
    return answer;
  }));
  for (const char c : std::string("xoxxx")) {
    answer = c == 'o';
    poller.run_cycle();
    f.advance(Millis(10'000));
  }
  EXPECT_EQ(log_entries(f.paths.data_dir),
            (std::vector<std::string>{
                "tray.health: Initial hub connectivity status: disconnected (api port 6123).",
                "tray.health: Hub status snapshot while disconnected: stopped",
                "tray.health: Hub connectivity changed: disconnected -> connected (api port 6123).",
                "tray.health: Hub connectivity changed: connected -> disconnected (api port 6123).",
                "tray.health: Hub status snapshot while disconnected: stopped",
                "tray.watchdog: Hub API unreachable for 3 consecutive checks \u2014 auto-starting hub.",
            }));
  // The configured port first; the Hub's own port only when it fails.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"http://localhost:6123", "http://localhost:5004", "http://localhost:6123",
                                      "http://localhost:6123", "http://localhost:5004", "http://localhost:6123",
                                      "http://localhost:5004", "http://localhost:6123", "http://localhost:5004"}));
}

TEST(HealthPoller, FirstCycleConnectedWithoutAnApiPortNames5002) {
  PollerFixture f;
  HealthPoller poller(f.setup([](const std::string& base) { return base == "http://localhost:5002"; }));
  poller.run_cycle();
  EXPECT_EQ(log_entries(f.paths.data_dir),
            std::vector<std::string>{"tray.health: Initial hub connectivity status: connected (api port 5002)."});
  EXPECT_EQ(f.docker.count(), 0u) << "a healthy cycle asks Docker nothing";
}

// Every cycle, healthy or not, ends by asking whether the window follows
// the Hub: a start in another process may have moved its port.
TEST(HealthPoller, EveryCycleEndsWithItsAfterCycleCall) {
  PollerFixture f;
  bool healthy = true;
  HealthPollerSetup setup = f.setup([&](const std::string&) { return healthy; });
  int after = 0;
  setup.after_cycle = [&] {
    ++after;
    // The tray shows the cycle's answer already.
    EXPECT_EQ(f.labels[std::string(TRAY_STATUS)], healthy ? STATUS_CONNECTED : STATUS_DISCONNECTED);
  };
  HealthPoller poller(std::move(setup));
  poller.run_cycle();
  healthy = false;
  poller.run_cycle();
  EXPECT_EQ(after, 2);
}

// The real probe against a loopback server playing the Hub API.
TEST(HealthPoller, ProbesTheHubApiOverHttp) {
  PollerFixture f;
  test::HttpServer hub;
  write_text(f.paths.env_file, "API_PORT=" + std::to_string(hub.port()) + "\n");
  std::atomic<int> live_status{404};
  std::atomic<int> health_status{200};
  hub.set_handler([&](const test::HttpRequest& request) -> std::optional<test::HttpAnswer> {
    test::HttpAnswer answer;
    answer.status = request.path == "/api/health/live" ? live_status.load() : health_status.load();
    return answer;
  });
  HealthPollerSetup setup = f.setup(nullptr);
  setup.check_health = nullptr;  // the real check
  HealthPoller poller(setup);

  // 404 on the live path, 200 on the other: connected.
  poller.run_cycle();
  EXPECT_EQ(f.labels["status"], "Status: Connected \u2713");
  // 204 counts as healthy at once.
  live_status = 204;
  poller.run_cycle();
  EXPECT_EQ(f.labels["status"], "Status: Connected \u2713");
  // Both fail: disconnected.
  live_status = 500;
  health_status = 503;
  poller.run_cycle();
  EXPECT_EQ(f.labels["status"], "Status: Disconnected \u2717");
  EXPECT_EQ(poller.consecutive_failures(), 1u);

  std::vector<std::string> paths;
  for (const test::HttpRequest& r : hub.requests()) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/health/live", "GET /api/health", "GET /api/health/live",
                                             "GET /api/health/live", "GET /api/health"}));
}

TEST(HealthPoller, RestartOfTheWedgedContainer) {
  const struct {
    const char* why;
    std::vector<std::pair<std::string, std::string>> containers;  // name, status
    std::optional<test::FakeReply> reply;
    std::string restarted;
    Result<std::string> expected;
  } rows[] = {
      {"the current container",
       {{"qz-hub", "running"}, {"qz-os-hub", "exited"}},
       std::nullopt,
       "qz-hub",
       std::string("Restarted qz-hub")},
      {"only the legacy one runs",
       {{"qz-hub", "exited"}, {"qz-os-hub", "running"}},
       std::nullopt,
       "qz-os-hub",
       std::string("Restarted qz-os-hub")},
      {"neither exists: the current name",
       {},
       std::nullopt,
       "qz-hub",
       make_error("docker restart qz-hub failed: Error response from daemon: No such container: qz-hub\n")},
      {"docker restart fails: its error text untrimmed",
       {{"qz-hub", "running"}},
       test::FakeReply{.stderr_text = "  cannot restart: busy\n", .exit = 1},
       "qz-hub",
       make_error("docker restart qz-hub failed:   cannot restart: busy\n")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    for (const auto& [name, status] : row.containers) f.docker.add_container(kEngine, name, {{.status = status}});
    if (row.reply) f.docker.answer_prefix({"restart"}, {*row.reply});
    const Result<std::string> got = restart_wedged_container();
    ASSERT_EQ(got.ok(), row.expected.ok()) << (got.ok() ? *got : got.error());
    EXPECT_EQ(got.ok() ? *got : got.error(), row.expected.ok() ? *row.expected : row.expected.error());
    EXPECT_EQ(f.docker.count({"restart", row.restarted}), 1u);
    EXPECT_EQ(log_entries(f.paths.data_dir).front(), "tray.watchdog: Restarting wedged " + row.restarted +
                                                         " container (API unreachable while Docker reports up).");
  }
}

TEST(HealthPoller, WatchdogTasksLogTheirOutcome) {
  const struct {
    const char* why;
    HubStartJob job;
    std::string expected;  // the last entry; a task number stands where "#" is
  } rows[] = {
      {"a start that runs", [](auto&&...) -> Result<std::string> { return std::string("Hub started successfully"); },
       "tray.watchdog: Watchdog start_hub succeeded: Hub started successfully"},
      {"a start that fails", [](auto&&...) -> Result<std::string> { return make_error("Docker is not running"); },
       "tray.watchdog: Watchdog start_hub failed: Docker is not running"},
      {"a start that throws", [](auto&&...) -> Result<std::string> { throw std::runtime_error("boom"); },
       "tray.watchdog: Watchdog start_hub task panicked: task # panicked with message \"boom\""},
      // The real start, meeting one that runs already.
      {"a duplicate start", nullptr,
       "tray.watchdog: Watchdog start_hub skipped: A Hub start operation is already in progress \u2014 skipping "
       "duplicate request."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    START_IN_PROGRESS.store(!row.job);
    std::atomic<bool> refused{false};
    {
      runtime::Runtime rt;
      watchdog_start_task(rt, f.paths, row.job, [&] { refused = true; });
      EXPECT_TRUE(test::eventually([&] {
        const auto entries = log_entries(f.paths.data_dir);
        return !entries.empty() && entries.back().starts_with("tray.watchdog: Watchdog");
      }));
    }
    START_IN_PROGRESS.store(false);
    const auto entries = log_entries(f.paths.data_dir);
    ASSERT_FALSE(entries.empty());
    std::string last = entries.back();
    if (const auto at = row.expected.find('#'); at != std::string::npos && last.size() > at) {
      last.replace(at, last.find_first_not_of("0123456789", at) - at, "#");
    }
    EXPECT_EQ(last, row.expected);
    // Only the refused duplicate gives its spacing back.
    EXPECT_EQ(refused.load(), !row.job);
  }
}

TEST(HealthPoller, RunsCycleAfterCycleWithoutOverlapOnTheRuntime) {
  PollerFixture f;
  const Millis period = waits().tray_poll_period;
  waits().tray_poll_period = Millis(1);
  std::atomic<int> probes{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  {
    runtime::Runtime rt;
    HealthPollerSetup setup = f.setup([&](const std::string&) {
      if (inside.exchange(true)) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++probes;
      inside = false;
      return true;
    });
    setup.runtime = &rt;
    start_tray_health_poller(setup);
    EXPECT_TRUE(test::eventually([&] { return probes.load() >= 5; }));
  }
  waits().tray_poll_period = period;
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace qz
