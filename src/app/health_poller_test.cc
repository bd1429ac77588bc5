#include "app/health_poller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
#include "tests/support/fake_docker/healthy_stack.h"
#include "tests/support/http_server.h"
#include "tests/support/private_mounts.h"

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
    // The real actions, run at once so that the cycle shows them; a test
    // may make something happen between the watchdog's look and its
    // action (before_action).
    const auto repair = [this](char mark, HubRepair kind) {
      return [this, mark, kind](RepairGates gates, WatchdogEnded ended) {
        acted = mark;
        if (before_action) before_action();
        outcome = repair_hub_container(kind, paths, gates);
        ended(outcome->kind == RepairOutcome::Kind::skipped);
      };
    };
    s.watchdog = WatchdogActions{.start =
                                     [this](const HubPaths& given, RepairGates gates, WatchdogEnded ended) {
                                       EXPECT_EQ(given.compose_file, paths.compose_file);
                                       EXPECT_EQ(given.env_file, paths.env_file);
                                       EXPECT_EQ(given.data_dir, paths.data_dir);
                                       acted = 'S';
                                       if (refuse_starts) return ended(true);
                                       if (before_action) before_action();
                                       // As a real start: it takes the start slot and lock and leaves
                                       // when it began, as every start does.
                                       outcome = watchdog_start_hub(given, gates, quick_start);
                                       ended(outcome->kind == RepairOutcome::Kind::skipped);
                                     },
                                 .restart = repair('R', HubRepair::restart),
                                 .unpause = repair('U', HubRepair::unpause)};
    return s;
  }

  // Runs `count` cycles 10 s apart; what the watchdog did in each, '.' for
  // nothing.
  std::string run_cycles(HealthPoller& poller, int count) {
    std::string done;
    for (int i = 0; i < count; ++i) {
      acted = '.';
      poller.run_cycle();
      done += acted;
      advance(Millis(10'000));
    }
    return done;
  }

  // The Hub's container `name` in `step` alone in its name's place,
  // publishing `ports`.
  void set_container(const std::string& name, const ContainerStep& step, const std::string& ports = "") {
    docker.edit([&](nlohmann::json& state) {
      nlohmann::json& all = state["engines"][kEngine]["containers"];
      nlohmann::json kept = nlohmann::json::array();
      for (const nlohmann::json& c : all)
        if (c["name"] != name) kept.push_back(c);
      all = kept;
    });
    docker.add_container(kEngine, name, {step}, ports);
  }
  // What answers on the API port is the Hub itself: its container runs and
  // publishes that port.
  void hub_answers_on(std::uint16_t port) {
    set_container("qz-hub", {.status = "running", .health = "healthy"}, fmt::format("0.0.0.0:{}->5002/tcp", port));
  }
  static Result<std::string> quick_start(const fs::path&, const fs::path&, const fs::path&) {
    return std::string("Hub started successfully");
  }
  // The Hub's container alone in the given state, or gone; it publishes
  // the API port, as the stack's does.
  void set_hub(const std::optional<ContainerStep>& step) {
    docker.edit([](nlohmann::json& state) {
      nlohmann::json& all = state["engines"][kEngine]["containers"];
      nlohmann::json kept = nlohmann::json::array();
      for (const nlohmann::json& c : all)
        if (c["name"] != "qz-hub") kept.push_back(c);
      all = kept;
    });
    if (step) docker.add_container(kEngine, "qz-hub", {*step}, "0.0.0.0:5002->5002/tcp");
  }
  // The user's start in this process (the tray's, the page's), begun after
  // every start before it.
  void users_start() {
    while (unix_now_ms() <= last_start_began_ms(paths.data_dir))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(start_hub_with(quick_start, paths.compose_file, paths.env_file, paths.data_dir).ok());
  }
  // A start that another process ran (`--detached` in a terminal) and that
  // ended between two cycles: all it leaves is the start lock's time.
  void start_in_another_process() const {
    const fs::path lock = paths.data_dir / START_LOCK_FILE;
    if (!fs::exists(lock)) write_text(lock, "");
    const std::uint64_t at = last_start_began_ms(paths.data_dir) + 1000;
    const timespec times[2] = {{.tv_sec = static_cast<time_t>(at / 1000), .tv_nsec = 0},
                               {.tv_sec = static_cast<time_t>(at / 1000), .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  }

  HubPaths paths;
  std::map<std::string, std::string> labels;
  std::map<std::string, bool> enabled;
  char acted = '.';
  bool refuse_starts = false;
  std::function<void()> before_action;
  // What the last action gave.
  std::optional<RepairOutcome> outcome;
};

// An exclusive hold of the data folder's start lock through an open file
// of its own, with the record a start writes (a process that runs): to the
// poller, a start that another process runs.
UniqueFd hold_start_lock(const fs::path& data_dir) {
  Result<UniqueFd> fd = open_lock_file(data_dir / START_LOCK_FILE);
  EXPECT_TRUE(fd.ok());
  if (!fd.ok()) return {};
  EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
  const std::string record = start_lock_record(::getpid());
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
      // The Hub answers: its container runs and publishes the API port for
      // that cycle, then is back as the row has it.
      const nlohmann::json resting = f.docker.state()["engines"][kEngine]["containers"];
      if (answer) f.hub_answers_on(5002);
      f.acted = '.';
      poller.run_cycle();
      if (answer) f.docker.edit([&](nlohmann::json& state) { state["engines"][kEngine]["containers"] = resting; });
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
      ASSERT_TRUE(f.outcome);
      EXPECT_EQ(f.outcome->kind, RepairOutcome::Kind::done) << f.outcome->text;
      EXPECT_EQ(f.outcome->text, "Restarted " + name);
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
  const auto set_hub = [&](const ContainerStep& step) { f.set_hub(step); };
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
// restart policy): the cycle that finds its container answering lets the failure go,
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
    if (answer)
      f.hub_answers_on(5002);
    else
      f.set_container("qz-hub", {.status = "exited", .exit_code = 137});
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

// The Hub stopped, and another local program answers 200 on the Hub's
// port: that is not the Hub. The tray stays "Disconnected" with Start Hub
// enabled, and a planted start-failed marker stays; only the Hub's own
// container publishing the port that answered counts (the fallback port's
// too). One engine call a cycle; none in stack-dev mode, where the
// developer's stack is taken at its answer.
TEST(HealthPoller, AnotherProgramOnTheHubsPortIsNotTheHub) {
  // The Hub's status, read for the log as the tray turns disconnected,
  // asks the API port itself: the test holds that port, answering nothing
  // healthy, so that no other program of the machine answers there.
  test::HttpServer api;
  api.set_status(503);
  const std::string port = std::to_string(api.port());
  const ContainerStep running{.status = "running", .health = "healthy"};
  const ContainerStep exited{.status = "exited", .exit_code = 0};
  const struct {
    const char* why;
    std::string name;
    ContainerStep step;
    std::string ports;
    std::vector<std::string> answering;  // the bases whose API answers
    bool engine_down;
    bool stack_dev;
    bool connected;
    std::size_t engine_calls;
  } rows[] = {
      {"the Hub stopped, another program on the API port",
       "qz-hub",
       exited,
       "0.0.0.0:" + port + "->5002/tcp",
       {"http://127.0.0.1:" + port},
       false,
       false,
       false,
       1},
      {"the Hub stopped, another program on the fallback port",
       "qz-hub",
       exited,
       "0.0.0.0:5004->5002/tcp",
       {"http://127.0.0.1:5004"},
       false,
       false,
       false,
       1},
      {"no Hub container at all",
       "",
       exited,
       "",
       {"http://127.0.0.1:" + port, "http://127.0.0.1:5004"},
       false,
       false,
       false,
       1},
      {"the Hub's container, still starting, publishes another port",
       "qz-hub",
       {.status = "running", .health = "starting"},
       "0.0.0.0:5002->5002/tcp",
       {"http://127.0.0.1:" + port},
       false,
       false,
       false,
       1},
      {"the engine cannot say",
       "qz-hub",
       running,
       "0.0.0.0:" + port + "->5002/tcp",
       {"http://127.0.0.1:" + port},
       true,
       false,
       false,
       1},
      {"the Hub's own container publishes the API port",
       "qz-hub",
       running,
       "0.0.0.0:" + port + "->5002/tcp",
       {"http://127.0.0.1:" + port},
       false,
       false,
       true,
       1},
      {"the legacy container publishes the fallback port",
       "qz-os-hub",
       running,
       "0.0.0.0:5004->5002/tcp",
       {"http://127.0.0.1:5004"},
       false,
       false,
       true,
       1},
      {"stack-dev: the developer's stack at its answer",
       "",
       exited,
       "",
       {"http://127.0.0.1:" + port},
       false,
       true,
       true,
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    write_text(f.paths.env_file, "API_PORT=" + port + "\n");
    if (!row.name.empty()) f.set_container(row.name, row.step, row.ports);
    if (row.engine_down) f.docker.set_engine(kEngine, {{"down", true}});
    write_text(f.paths.data_dir / START_FAILED_MARKER, "Timed out waiting for Hub to become healthy");
    HealthPollerSetup setup = f.setup([&](const std::string& base) {
      return std::find(row.answering.begin(), row.answering.end(), base) != row.answering.end();
    });
    setup.stack_dev = row.stack_dev;
    // This folder's own Hub answering is where its containers are seen
    // holding the stack's volumes: the application marks them there.
    int own_answers = 0;
    setup.own_hub_answers = [&] { ++own_answers; };
    HealthPoller poller(setup);
    f.docker.clear_calls();
    poller.run_cycle();
    EXPECT_EQ(own_answers, row.connected && !row.stack_dev ? 1 : 0);
    EXPECT_EQ(f.docker.count({"ps", "--filter", "name=^qz-hub$"}), row.engine_calls);
    EXPECT_EQ(f.labels["status"], row.connected ? STATUS_CONNECTED : STATUS_DISCONNECTED);
    EXPECT_EQ(f.enabled["start_hub"], !row.connected);
    EXPECT_EQ(fs::exists(f.paths.data_dir / START_FAILED_MARKER), !row.connected);
  }
}

// The listing of the Hub's container, as the poller asks it every cycle.
const std::vector<std::string> kHubListing = test::hub_container_listing();

// The engine's listing of the Hub's container fails ("i/o timeout", or a
// call past its limit) cycle after cycle, while every other engine call
// answers and the Hub runs and its API answers every check. A cycle whose
// own listing did not answer proves nothing: none counts against the Hub,
// the watchdog neither restarts nor starts anything, and the tray keeps
// what the engine's last answer allows: Connected after it showed the
// Hub's container publishing the port (its API has answered throughout),
// not after it said no Hub container runs (as at a launch before the stack
// is up), whatever answers.
TEST(HealthPoller, AListingThatKeepsFailingWhileTheApiAnswersActsOnNothing) {
  const struct {
    const char* why;
    bool hub_ran_first;
    char shown;
    std::vector<std::string> logged;
  } rows[] = {
      {"after the Hub's answer",
       true,
       'c',
       {"tray.health: Initial hub connectivity status: connected (api port 5002)."}},
      {"after a listing that said no Hub container runs",
       false,
       'x',
       {"tray.health: Initial hub connectivity status: disconnected (api port 5002).",
        "tray.health: Hub status snapshot while disconnected: stopped"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    f.docker.add_container(kEngine, "qz-hub-db", {{.status = "running", .health = "healthy"}});
    if (row.hub_ran_first) f.hub_answers_on(5002);
    bool answers = row.hub_ran_first;
    HealthPoller poller(f.setup([&](const std::string&) { return answers; }));
    poller.run_cycle();
    // The first listing answers, however loaded the machine; the ones after
    // are meant to fail or run past the limit.
    waits().docker_probe_limit = Millis(300);
    const std::uint32_t counted = poller.consecutive_failures();
    EXPECT_EQ(counted, row.hub_ran_first ? 0u : 1u);
    // From now on the Hub runs and answers; its listing never does.
    f.hub_answers_on(5002);
    answers = true;
    const test::FakeReply failed{.stderr_text = "error during connect: i/o timeout\n", .exit = 1};
    const test::FakeReply timed_out{.stdout_text = "", .hang_seconds = 30};
    f.docker.answer(kHubListing, {failed, timed_out, failed}, {.before_earlier = true});
    std::string shown, acted;
    // 200 s of listings that fail.
    for (int cycle = 0; cycle < 20; ++cycle) {
      f.advance(Millis(10'000));
      f.acted = '.';
      poller.run_cycle();
      acted += f.acted;
      const bool connected = f.labels["status"] == STATUS_CONNECTED && !f.enabled["start_hub"] && f.enabled["stop_hub"];
      const bool disconnected =
          f.labels["status"] == STATUS_DISCONNECTED && f.enabled["start_hub"] && !f.enabled["stop_hub"];
      shown += connected ? 'c' : disconnected ? 'x' : '?';
    }
    EXPECT_EQ(shown, std::string(20, row.shown));
    EXPECT_EQ(acted, std::string(20, '.'));
    EXPECT_EQ(poller.consecutive_failures(), counted) << "no cycle counted, none cleared";
    EXPECT_EQ(f.docker.count({"restart"}), 0u);
    EXPECT_EQ(f.docker.count({"compose"}), 0u);
    EXPECT_EQ(log_entries(f.paths.data_dir), row.logged);
  }
}

// Debian's own /etc/hosts names ::1 "localhost" too, and the resolver puts
// it first. An engine that publishes the API port on IPv4 alone leaves
// [::1] at that port to any other user: a program there that answers 200
// to everything is not the Hub, and the tray does not say Connected.
TEST(HealthPoller, AnotherProgramOnTheIpv6LoopbackIsNotTheHub) {
  QZ_REQUIRE_PRIVATE_MOUNTS();
  PollerFixture f;
  const std::string debian_hosts =
      "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\n";
  const std::string seen = test::run_with_file_replaced(f.sb.root() / "etc", "/etc/hosts", debian_hosts, [&] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", "80", &hints, &found) != 0) return std::string("localhost does not resolve");
    const int first = found->ai_family;
    ::freeaddrinfo(found);
    if (first != AF_INET6) return std::string("localhost does not resolve to ::1 first here");
    test::HttpServer other(0, test::HttpServer::Loopback::ipv6);
    // Nothing answers on 127.0.0.1 at that port: it is bound, never listened on.
    const UniqueFd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(other.port()));
    if (::bind(closed.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::string("127.0.0.1 at the port is taken");
    write_text(f.paths.env_file, fmt::format("API_PORT={}\n", other.port()));
    f.hub_answers_on(static_cast<std::uint16_t>(other.port()));
    HealthPollerSetup setup = f.setup(nullptr);
    setup.check_health = nullptr;  // the real check
    HealthPoller poller(setup);
    poller.run_cycle();
    return f.labels["status"] + fmt::format(", {} requests on ::1", other.requests().size());
  });
  EXPECT_EQ(seen, std::string(STATUS_DISCONNECTED) + ", 0 requests on ::1");
}

// A watchdog start refused as a duplicate did nothing: the next start may
// come as soon as the count reaches its threshold again.
TEST(HealthPoller, ARefusedDuplicateStartSpendsNoSpacing) {
  PollerFixture f;
  f.docker.add_container(kEngine, "qz-hub", {{.status = "exited", .exit_code = 1}});
  f.refuse_starts = true;
  HealthPoller poller(f.setup([](const std::string&) { return false; }));
  std::string acted;
  acted += f.run_cycles(poller, 6);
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
    if (answer)
      f.hub_answers_on(6123);
    else
      f.set_container("qz-hub", {.status = "exited", .exit_code = 0});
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
            (std::vector<std::string>{"http://127.0.0.1:6123", "http://127.0.0.1:5004", "http://127.0.0.1:6123",
                                      "http://127.0.0.1:6123", "http://127.0.0.1:5004", "http://127.0.0.1:6123",
                                      "http://127.0.0.1:5004", "http://127.0.0.1:6123", "http://127.0.0.1:5004"}));
}

TEST(HealthPoller, FirstCycleConnectedWithoutAnApiPortNames5002) {
  PollerFixture f;
  f.hub_answers_on(5002);
  HealthPoller poller(f.setup([](const std::string& base) { return base == "http://127.0.0.1:5002"; }));
  poller.run_cycle();
  EXPECT_EQ(log_entries(f.paths.data_dir),
            std::vector<std::string>{"tray.health: Initial hub connectivity status: connected (api port 5002)."});
  EXPECT_EQ(f.docker.count(), 1u) << "a healthy cycle asks Docker once, whose container publishes the port";
}

// Every cycle, healthy or not, ends by asking whether the window follows
// the Hub: a start in another process may have moved its port.
TEST(HealthPoller, EveryCycleEndsWithItsAfterCycleCall) {
  PollerFixture f;
  f.hub_answers_on(5002);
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
  f.hub_answers_on(hub.port());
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

TEST(HealthPoller, WatchdogTasksLogTheirOutcome) {
  const struct {
    const char* why;
    StartSequence job;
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
    std::atomic<int> ended{0};
    {
      runtime::Runtime rt;
      watchdog_start_task(rt, f.paths, nullptr, row.job, [&](bool r) {
        refused = r;
        ++ended;
      });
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
    // Only the refused duplicate gives its spacing back; every start says
    // that it ended.
    EXPECT_EQ(refused.load(), !row.job);
    EXPECT_EQ(ended.load(), 1);
  }
}

// The launch's setup prepares the data folder (its Docker probes may take
// a minute) and then decides the auto-start: until it has returned the
// poller shows the answer and the watchdog counts nothing and does nothing.
// Once it has, the count starts from nothing. '|': setup returns.
TEST(HealthPoller, TheWatchdogWaitsForTheLaunchsSetup) {
  const struct {
    const char* why;
    ContainerStep hub;
    const char* cycles;
    const char* actions;
  } rows[] = {
      {"Hub down: three cycles after setup", {.status = "exited", .exit_code = 137}, "xxxxxxxx|xxx", "........|..S"},
      {"Hub up but wedged: six cycles after setup",
       {.status = "running", .health = "unhealthy"},
       "xxxxxxxx|xxxxxx",
       "........|.....R"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    f.set_hub(row.hub);
    bool returned = false;
    HealthPollerSetup setup = f.setup([](const std::string&) { return false; });
    setup.setup_returned = [&] { return returned; };
    HealthPoller poller(setup);
    std::string acted;
    for (const char* c = row.cycles; *c != '\0'; ++c) {
      if (*c == '|') {
        EXPECT_EQ(poller.consecutive_failures(), 0u) << "nothing was counted during setup";
        const std::vector<std::string> entries = log_entries(f.paths.data_dir);
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [](const std::string& e) { return e.starts_with("tray.watchdog"); }),
                  0);
        EXPECT_EQ(f.docker.count({"restart"}), 0u);
        returned = true;
        acted += '|';
        continue;
      }
      f.acted = '.';
      poller.run_cycle();
      acted += f.acted;
      // The tray follows the Hub during setup too.
      EXPECT_EQ(f.labels["status"], "Status: Disconnected \u2717");
      f.advance(Millis(10'000));
    }
    EXPECT_EQ(acted, row.actions);
  }
}

// A start that is not the watchdog's own ends the spacing of the
// watchdog's earlier action: when the Hub that start brought up crashes,
// the crash is repaired at the third unhealthy cycle, well inside 300 s.
// The watchdog's own start keeps its spacing. A start that another process
// ran between two cycles also starts the count again.
//   cycles: 'x' unhealthy, 'o' healthy; 'u' the user's start in this
//   process, 'p' a start in another process; the Hub's container then:
//   'h' running and healthy, 'e' exited, 'w' running but wedged.
TEST(HealthPoller, AStartNotTheWatchdogsOwnEndsItsSpacing) {
  const struct {
    const char* why;
    const char* script;
    const char* actions;
  } rows[] = {
      {"the user's start after a watchdog start", "exxxuhoexxx", "e..Suh.e..S"},
      {"another process's start after a watchdog start", "exxxphoexxx", "e..Sph.e..S"},
      {"the user's start after a watchdog restart", "wxxxxxxuhoexxx", "w.....Ruh.e..S"},
      {"the watchdog's own start keeps its spacing", "exxxhoexxxxx", "e..Sh.e....."},
      {"a start in another process between two cycles starts the count again", "exxpxxx", "e..p..S"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    f.docker.add_container(kEngine, "qz-hub-db", {{.status = "running", .health = "healthy"}});
    bool answer = false;
    HealthPoller poller(f.setup([&](const std::string&) { return answer; }));
    std::string acted;
    for (const char* c = row.script; *c != '\0'; ++c) {
      switch (*c) {
        case 'u':
          f.users_start();
          break;
        case 'p':
          f.start_in_another_process();
          break;
        case 'h':
          f.set_hub(ContainerStep{.status = "running", .health = "healthy"});
          break;
        case 'e':
          f.set_hub(ContainerStep{.status = "exited", .exit_code = 137});
          break;
        case 'w':
          f.set_hub(ContainerStep{.status = "running", .health = "unhealthy"});
          break;
        default:
          answer = *c == 'o';
          f.acted = '.';
          poller.run_cycle();
          f.advance(Millis(10'000));
          acted += f.acted;
          continue;
      }
      ASSERT_FALSE(HasFatalFailure());
      acted += *c;
    }
    EXPECT_EQ(acted, row.actions);
  }
}

// Every state the engine gives a container, with the Hub API down past
// both thresholds: the watchdog starts the stack for a container that is
// down (a dead one is removed by the start: see the next test), restarts a
// running one and unpauses a paused one, and leaves one the engine is at
// work on with one line that says why. None is left down without a word.
TEST(HealthPoller, EveryStateOfTheHubContainerIsWatched) {
  const struct {
    std::optional<std::string> state;  // none: no Hub container
    const char* actions;
    std::string said;  // the watchdog's one line
  } rows[] = {
      {std::nullopt, "..S.....", "Hub API unreachable for 3 consecutive checks \u2014 auto-starting hub."},
      {"created", "..S.....", "Hub API unreachable for 3 consecutive checks \u2014 auto-starting hub."},
      {"exited", "..S.....", "Hub API unreachable for 3 consecutive checks \u2014 auto-starting hub."},
      {"dead", "..S.....", "Hub API unreachable for 3 consecutive checks \u2014 auto-starting hub."},
      {"running", ".....R..",
       "Hub API unreachable for 6 consecutive checks while container is up \u2014 restarting qz-hub only."},
      {"paused", ".....U..",
       "Hub API unreachable for 6 consecutive checks while the qz-hub container is paused \u2014 unpausing it."},
      {"restarting", "........",
       "Hub API unreachable for 6 consecutive checks while Docker restarts the qz-hub container by its restart "
       "policy \u2014 left to Docker; the hub is started if it keeps failing or stops."},
      {"removing", "........",
       "Hub API unreachable for 6 consecutive checks while Docker removes the qz-hub container \u2014 left until "
       "the removal ends; the hub is started once it is gone."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state.value_or("missing"));
    PollerFixture f;
    f.docker.add_container(kEngine, "qz-hub-db", {{.status = "running", .health = "healthy"}});
    if (row.state) f.docker.add_container(kEngine, "qz-hub", {{.status = *row.state}});
    f.docker.answer_prefix({"unpause"}, {test::FakeReply{}});
    HealthPoller poller(f.setup([](const std::string&) { return false; }));
    std::string acted;
    acted += f.run_cycles(poller, 8);
    EXPECT_EQ(acted, row.actions);
    std::vector<std::string> said;
    for (const std::string& entry : log_entries(f.paths.data_dir))
      if (entry.starts_with("tray.watchdog: Hub API") && entry.find("is held back") == std::string::npos)
        said.push_back(entry.substr(std::string("tray.watchdog: ").size()));
    EXPECT_EQ(said, std::vector<std::string>{row.said});
    EXPECT_EQ(f.docker.count({"unpause", "qz-hub"}), row.state == "paused" ? 1u : 0u);
    EXPECT_EQ(f.docker.count({"restart", "qz-hub"}), row.state == "running" ? 1u : 0u);
    if (row.state == "paused") {
      ASSERT_TRUE(f.outcome);
      EXPECT_EQ(f.outcome->kind, RepairOutcome::Kind::done) << f.outcome->text;
      EXPECT_EQ(f.outcome->text, "Unpaused qz-hub");
    }
  }
}

// While the 300 s spacing holds a repair back, one line says what is held
// back and when the watchdog will act: once per hold, not every cycle, and
// again for the next hold. '~' 300 s pass.
TEST(HealthPoller, TheSpacingSaysOnceWhatItHoldsBackAndUntilWhen) {
  const struct {
    const char* why;
    ContainerStep hub;
    const char* cycles;
    const char* actions;
    std::vector<std::string> said;
  } rows[] = {
      {"a start held back, twice",
       {.status = "exited", .exit_code = 137},
       "xxxxxxxxx~xxxxx",
       "..S......~S....",
       {"Hub API unreachable for 3 consecutive checks \u2014 auto-starting the hub is held back: the watchdog acted "
        "30 s ago and waits 300 s between actions; it acts in about 270 s unless the Hub answers first.",
        "Hub API unreachable for 3 consecutive checks \u2014 auto-starting the hub is held back: the watchdog acted "
        "30 s ago and waits 300 s between actions; it acts in about 270 s unless the Hub answers first."}},
      {"a restart held back",
       {.status = "running", .health = "unhealthy"},
       "xxxxxxxxxxxxxx",
       ".....R........",
       {"Hub API unreachable for 6 consecutive checks \u2014 restarting the qz-hub container is held back: the "
        "watchdog acted 60 s ago and waits 300 s between actions; it acts in about 240 s unless the Hub answers "
        "first."}},
      {"an unpause held back after a start",
       {.status = "exited", .exit_code = 137},
       "xxxpxxxxxx",
       "..Sp......",
       {"Hub API unreachable for 6 consecutive checks \u2014 unpausing the qz-hub container is held back: the "
        "watchdog acted 60 s ago and waits 300 s between actions; it acts in about 240 s unless the Hub answers "
        "first."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    f.docker.add_container(kEngine, "qz-hub-db", {{.status = "running", .health = "healthy"}});
    f.set_hub(row.hub);
    HealthPoller poller(f.setup([](const std::string&) { return false; }));
    std::string acted;
    for (const char* c = row.cycles; *c != '\0'; ++c) {
      if (*c == '~') {
        f.advance(Millis(300'000));
        acted += '~';
        continue;
      }
      if (*c == 'p') {
        f.set_hub(ContainerStep{.status = "paused"});
        acted += 'p';
        continue;
      }
      f.acted = '.';
      poller.run_cycle();
      acted += f.acted;
      f.advance(Millis(10'000));
    }
    EXPECT_EQ(acted, row.actions);
    std::vector<std::string> said;
    for (const std::string& entry : log_entries(f.paths.data_dir))
      if (entry.find("is held back") != std::string::npos)
        said.push_back(entry.substr(std::string("tray.watchdog: ").size()));
    EXPECT_EQ(said, row.said);
  }
}

// The watchdog decides from what it read (its gates, then the container,
// which may take up to 30 s), and a start may begin in between: its action
// never runs inside that start, nor on the stack a start made since, nor
// after the user stopped the Hub. At the action ('!'): 'r' another
// process's start runs (it holds the start lock), 'w' one began and ended,
// 'u' the user stopped the Hub, '.' nothing happened.
TEST(HealthPoller, AStartBetweenTheWatchdogsLookAndItsActionGetsNothingInsideIt) {
  const std::string under_way = "A Hub start is under way; the watchdog leaves the stack to it.";
  const struct {
    const char* why;
    std::string hub;  // the Hub container's state
    char between;
    const char* cycles;
    const char* actions;
    std::string skipped;  // empty: the action ran
  } rows[] = {
      {"a restart, nothing in between", "running", '.', "xxxxxx", ".....R", ""},
      {"a restart meets a start that runs", "running", 'r', "xxxxxx", ".....R", under_way},
      {"a restart after a start came and went", "running", 'w', "xxxxxx", ".....R",
       "A Hub start began since the watchdog looked."},
      {"a restart after the user stopped the Hub", "running", 'u', "xxxxxx", ".....R", "The user stopped the Hub."},
      {"an unpause meets a start that runs", "paused", 'r', "xxxxxx", ".....U", under_way},
      {"an unpause after a start came and went", "paused", 'w', "xxxxxx", ".....U",
       "A Hub start began since the watchdog looked."},
      {"a start over a dead container, nothing in between", "dead", '.', "xxx", "..S", ""},
      {"a start over a dead container meets a start that runs", "dead", 'r', "xxx", "..S",
       std::string(START_ALREADY_RUNNING)},
      {"a start over a dead container after a start came and went", "dead", 'w', "xxx", "..S",
       "A Hub start began since the watchdog looked."},
      {"a start over a dead container after the user stopped the Hub", "dead", 'u', "xxx", "..S",
       "The user stopped the Hub."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    PollerFixture f;
    f.docker.add_container(kEngine, "qz-hub-db", {{.status = "running", .health = "healthy"}});
    f.set_hub(ContainerStep{.status = row.hub});
    f.docker.answer_prefix({"unpause"}, {test::FakeReply{}});
    f.docker.answer_prefix({"rm", "-f", "-v"}, {test::FakeReply{}});
    UniqueFd other_start;
    f.before_action = [&] {
      if (row.between == 'r') other_start = hold_start_lock(f.paths.data_dir);
      if (row.between == 'w') f.start_in_another_process();
      if (row.between == 'u') write_text(f.paths.data_dir / USER_STOPPED_MARKER, std::string(USER_STOPPED_CONTENT));
    };
    HealthPoller poller(f.setup([](const std::string&) { return false; }));
    std::string acted;
    for (const char* c = row.cycles; *c != '\0'; ++c) {
      f.acted = '.';
      poller.run_cycle();
      acted += f.acted;
      f.advance(Millis(10'000));
    }
    EXPECT_EQ(acted, row.actions);
    ASSERT_TRUE(f.outcome);
    const std::size_t acted_on = row.skipped.empty() ? 1u : 0u;
    if (row.skipped.empty()) {
      EXPECT_EQ(f.outcome->kind, RepairOutcome::Kind::done) << f.outcome->text;
    } else {
      EXPECT_EQ(f.outcome->kind, RepairOutcome::Kind::skipped) << f.outcome->text;
      EXPECT_EQ(f.outcome->text, row.skipped);
    }
    EXPECT_EQ(f.docker.count({"restart"}), row.hub == "running" ? acted_on : 0u);
    EXPECT_EQ(f.docker.count({"unpause"}), row.hub == "paused" ? acted_on : 0u);
    EXPECT_EQ(f.docker.count({"rm", "-f", "-v", "qz-hub"}), row.hub == "dead" ? acted_on : 0u);
    if (row.between == 'u') {
      EXPECT_TRUE(fs::exists(f.paths.data_dir / USER_STOPPED_MARKER)) << "the user's stop was undone";
    }
  }
}

// A start killed before it could empty its record leaves it in the start
// lock, and the system gives its process id to another process; the lock
// is held meanwhile through a descriptor opened before the file was the
// user's alone, by a program that writes no record. That record is no start:
// the watchdog is not held by it for ever. Its repair, which needs the
// lock as a start does, is skipped and says why, and touches nothing.
TEST(HealthPoller, AStaleStartRecordOfALiveProcessHoldsNoWatchdog) {
  PollerFixture f;
  f.docker.add_container(kEngine, "qz-hub-db", {{.status = "running", .health = "healthy"}});
  f.set_hub(ContainerStep{.status = "running", .health = "unhealthy"});
  const fs::path lock = f.paths.data_dir / START_LOCK_FILE;
  // Earlier versions' record: the process id alone; this test's process runs.
  write_text(lock, std::to_string(::getpid()) + "\n");
  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const UniqueFd holder(held);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  waits().start_lock_wait = Millis{20};
  EXPECT_FALSE(start_in_progress(f.paths.data_dir));

  HealthPoller poller(f.setup([](const std::string&) { return false; }));
  std::string acted;
  acted += f.run_cycles(poller, 6);
  EXPECT_EQ(acted, ".....R");
  ASSERT_TRUE(f.outcome);
  EXPECT_EQ(f.outcome->kind, RepairOutcome::Kind::skipped);
  EXPECT_EQ(f.outcome->text, "Another program holds the start lock " + lock.string() + ".");
  EXPECT_EQ(f.docker.count({"restart"}), 0u);
}

// The watchdog's start of a dead Hub removes the dead container first (it
// can be neither started nor recreated over); any other Hub is left to the
// start as it is.
TEST(HealthPoller, TheWatchdogsStartRemovesADeadHubContainerFirst) {
  const struct {
    std::optional<std::string> state;
    bool removed;
  } rows[] = {{"dead", true}, {"exited", false}, {"running", false}, {std::nullopt, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state.value_or("missing"));
    PollerFixture f;
    if (row.state) f.docker.add_container(kEngine, "qz-hub", {{.status = *row.state}});
    f.docker.answer_prefix({"rm", "-f", "-v"}, {test::FakeReply{}});
    std::atomic<std::size_t> removed_before_start{99};
    {
      runtime::Runtime rt;
      std::atomic<bool> ended{false};
      watchdog_start_task(
          rt, f.paths, nullptr,
          [&](auto&&...) -> Result<std::string> {
            removed_before_start = f.docker.count({"rm"});
            return std::string("Hub started successfully");
          },
          [&](bool) { ended = true; });
      EXPECT_TRUE(test::eventually([&] { return ended.load(); }));
    }
    EXPECT_EQ(removed_before_start.load(), row.removed ? 1u : 0u);
    EXPECT_EQ(f.docker.count({"rm", "-f", "-v", "qz-hub"}), row.removed ? 1u : 0u);
    const std::vector<std::string> entries = log_entries(f.paths.data_dir);
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         "tray.watchdog: Removing dead qz-hub container before starting the hub."),
              row.removed ? 1 : 0);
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

// Two users share one engine. Another user's stack runs, and this user's
// start was refused naming its folder (the marker says so). The Hub
// container there, publishing the API port that answers, is the one the
// other data folder's stack made: for this user no Hub runs. The tray is
// not Connected, the marker that says why stays, and the watchdog, held by
// it, does nothing.
TEST(HealthPoller, AnotherDataFoldersHubOnThePortIsNotThisUsersHub) {
  PollerFixture f;
  f.hub_answers_on(5002);
  const std::string refused = "Hub stack on this Docker engine was made from another data folder (/home/b/hub)";
  write_text(f.paths.data_dir / START_FAILED_MARKER, refused);
  const auto label_hub = [&](const std::string& folder) {
    f.docker.edit([&](nlohmann::json& state) {
      for (nlohmann::json& c : state["engines"][kEngine]["containers"])
        if (c["name"] == "qz-hub") c["labels"] = {{"com.docker.compose.project.working_dir", folder}};
    });
  };
  label_hub("/home/b/.local/share/quorvel-hub");
  HealthPoller poller(f.setup([](const std::string&) { return true; }));
  EXPECT_EQ(f.run_cycles(poller, 8), "........");
  EXPECT_EQ(f.labels["status"], STATUS_DISCONNECTED);
  EXPECT_TRUE(f.enabled["start_hub"]);
  EXPECT_EQ(test::read_text(f.paths.data_dir / START_FAILED_MARKER), refused);

  // This data folder's own Hub at the same port is the Hub.
  label_hub(f.paths.data_dir.string());
  f.run_cycles(poller, 1);
  EXPECT_EQ(f.labels["status"], STATUS_CONNECTED);
  EXPECT_FALSE(fs::exists(f.paths.data_dir / START_FAILED_MARKER));
}

// The same beside another data folder's stack, where this user's launch
// found it and refused to start (kept for the process, not in a marker):
// the refusal waits for the user as a failed start does, so the watchdog,
// held by it, starts nothing (a start would only be refused again, and
// leave a marker that holds the next launch too).
TEST(HealthPoller, TheLaunchsRefusalBesideAnotherDataFoldersStackHoldsTheWatchdog) {
  PollerFixture f;
  f.hub_answers_on(5002);
  f.docker.edit([&](nlohmann::json& state) {
    for (nlohmann::json& c : state["engines"][kEngine]["containers"])
      c["labels"] = {{"com.docker.compose.project.working_dir", "/home/b/.local/share/quorvel-hub"}};
  });
  note_launch_refusal("Hub stack on this Docker engine was made from another data folder (/home/b/hub)");
  HealthPoller poller(f.setup([](const std::string&) { return true; }));
  const std::string cycles = f.run_cycles(poller, 8);
  clear_launch_refusal();
  EXPECT_EQ(cycles, "........");
  EXPECT_EQ(f.labels["status"], STATUS_DISCONNECTED);
  EXPECT_FALSE(fs::exists(f.paths.data_dir / START_FAILED_MARKER));
}

}  // namespace
}  // namespace qz
