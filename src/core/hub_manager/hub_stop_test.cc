#include "core/hub_manager/hub_stop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub_manager/auto_start.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/hub_repairs.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/stack_work.h"
#include "core/hub_manager/start_state.h"
#include "core/platform/paths.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/fake_docker/healthy_stack.h"

namespace qz {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;
using test::DockerSandbox;
using test::FakeReply;
using test::log_entries;
using test::read_text;

const std::string kEngine = "unix:///fake/stop.sock";
const std::string kHint = " Open tray \u2192 View Logs for details.";

struct StopTest : DockerSandbox {
  StopTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    sb.set_env("QZ_HUB_STACK_DEV", std::nullopt);
    docker.add_engine(kEngine);
    docker.set_compose_version("2.40.3");
    fs::create_directories(data());
  }
  fs::path data() const { return sb.data_dir(); }
  // Given from another folder: the marker and the log still go to the data
  // folder.
  fs::path compose() const { return sb.root() / "elsewhere/docker-compose.yml"; }
  fs::path env() const { return sb.root() / "elsewhere/.env.dev"; }
  std::string paths_text() const { return "compose=" + compose().string() + "\nenv=" + env().string(); }
  bool marker() const { return fs::exists(data() / USER_STOPPED_MARKER); }
};

TEST(StopHub, DockerUnavailableIsSuccessWithTheReasonAndRunsNoCompose) {
  for (const char* member : {"down", "permission_denied"}) {
    for (const bool for_update : {false, true}) {
      SCOPED_TRACE(std::string(member) + (for_update ? " for update" : " user stop"));
      StopTest t;
      t.docker.set_engine(kEngine, {{member, true}});
      IMAGE_PULL_PHASE.store(true);
      const std::uint64_t base = STACK_CHANGE_PENDING.load();

      const Result<std::string> r =
          for_update ? stop_hub_for_update(t.compose(), t.env()) : stop_hub(t.compose(), t.env());

      ASSERT_TRUE(r.ok()) << r.error();
      const std::string tail =
          for_update ? "); Hub is effectively stopped for update." : "); Hub is effectively stopped.";
      EXPECT_TRUE(r->starts_with("Docker is not available (")) << *r;
      EXPECT_TRUE(r->ends_with(tail)) << *r;
      // The access detail is in it.
      EXPECT_NE(r->find(member == std::string("down") ? "Cannot connect" : "permission denied"), std::string::npos)
          << *r;
      EXPECT_EQ(t.docker.count({"compose"}), 0u);
      EXPECT_EQ(log_entries(t.data()),
                std::vector<std::string>{std::string(for_update ? "hub.update: " : "hub.stop: ") + *r});
      // The user's wish is recorded even though Docker could not be asked.
      EXPECT_EQ(read_text(t.data() / USER_STOPPED_MARKER), for_update ? "" : USER_STOPPED_CONTENT);
      EXPECT_EQ(IMAGE_PULL_PHASE.load(), for_update);
      EXPECT_EQ(STACK_CHANGE_PENDING.load(), base);
      IMAGE_PULL_PHASE.store(false);
    }
  }
}

// Compose hands a container's anonymous volume on to the container that
// replaces it, after which the engine counts it as in use by name and `rm
// --volumes` leaves it: the stop removes by name, after down, the volumes of
// the stack's containers that the engine reports as anonymous, and never a
// volume of the compose file nor a user's named one, whatever its name.
TEST(StopHub, OnlyTheAnonymousVolumesOfTheStacksContainersGoWithThem) {
  const std::string queue(64, 'a');
  const std::string hub = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string users(64, 'c');
  using Labels = std::map<std::string, std::string>;
  const Labels anonymous = {{"com.docker.volume.anonymous", ""}};
  const Labels of_compose = {{"com.docker.compose.project", "qz-hub"}, {"com.docker.compose.volume", "cache"}};
  struct Volume {
    std::string name;
    Labels labels;
  };
  struct Case {
    std::string why;
    std::string engine_version;
    std::vector<std::pair<std::string, std::string>> mounts;  // container, its mounts
    std::vector<Volume> volumes;                              // the engine's, after down
    std::string compose_text;
    std::optional<Args> removal;
  };
  const std::vector<Case> cases = {
      {"anonymous volumes beside named ones and binds",
       "28.1.1",
       {{"qz-hub-queue", queue},
        {"qz-hub-db", "qz_hub_pgdata"},
        {"qz-hub", "qz_hub_pgdata," + hub + ",/home/u/.local/share/quorvel-hub/state"},
        {"qz-hub-vpn", "hub_tailscale_state," + queue}},
       {{queue, anonymous}, {hub, anonymous}, {"qz_hub_pgdata", of_compose}},
       "",
       Args{"volume", "rm", queue, hub}},
      {"named volumes only",
       "28.1.1",
       {{"qz-hub-db", "qz_hub_pgdata"}, {"qz-hub-vpn", "hub_tailscale_state"}},
       {{"qz_hub_pgdata", of_compose}},
       "",
       std::nullopt},
      // Not a name the engine gives: upper case, one digit short.
      {"names that only look alike",
       "28.1.1",
       {{"qz-hub", std::string(64, 'A') + "," + std::string(63, 'a')}},
       {{std::string(64, 'A'), {}}, {std::string(63, 'a'), {}}},
       "",
       std::nullopt},
      {"a user's named volume of 64 hexadecimal digits",
       "28.1.1",
       {{"qz-hub", users + "," + hub}},
       {{users, {}}, {hub, anonymous}},
       "",
       Args{"volume", "rm", hub}},
      {"a compose-file volume named with 64 hexadecimal digits",
       "28.1.1",
       {{"qz-hub", users}},
       {{users, of_compose}},
       "",
       std::nullopt},
      // The listing joins labels with commas: a value may make a name
      // there look like a label of its own.
      {"a user's named volume whose label's value holds the anonymous label's name",
       "28.1.1",
       {{"qz-hub", users + "," + hub + "," + std::string(64, 'd')}},
       {{users, {{"note", "mine,com.docker.volume.anonymous"}}},
        {hub, anonymous},
        {std::string(64, 'd'), {{"note", "mine,com.docker.volume.anonymous=yes"}}}},
       "",
       Args{"volume", "rm", hub}},
      {"taken by `rm --volumes` already: not listed any more", "28.1.1", {{"qz-hub", hub}}, {}, "", std::nullopt},
      // An engine older than 23.0 labels no anonymous volume: one without
      // labels counts unless the compose file names it.
      {"an engine that labels none: unlabelled anonymous volumes",
       "20.10.24+dfsg1",
       {{"qz-hub-queue", queue}, {"qz-hub", hub}},
       {{queue, {}}, {hub, {}}},
       "services: {}\n",
       Args{"volume", "rm", queue, hub}},
      {"an engine that labels none: a volume the compose file names, and a compose-file one",
       "20.10.24+dfsg1",
       {{"qz-hub", users + "," + hub}},
       {{users, {}}, {hub, of_compose}},
       "volumes:\n  mine:\n    external: true\n    name: " + users + "\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StopTest t;
    t.docker.add_engine(kEngine, c.engine_version);
    for (const auto& [name, mounts] : c.mounts) {
      t.docker.add_container(kEngine, name, {{.status = "running"}});
      t.docker.edit([&, name = name, mounts = mounts](json& state) {
        for (json& container : state["engines"][kEngine]["containers"])
          if (container["name"] == name) container["mounts"] = mounts;
      });
    }
    for (const Volume& v : c.volumes) t.docker.add_volume(kEngine, v.name, v.labels);
    test::write_text(t.compose(), c.compose_text);
    ASSERT_TRUE(stop_hub(t.compose(), t.env()).ok());
    const std::vector<test::FakeDockerCall> calls = t.docker.calls();
    ASSERT_FALSE(calls.empty());
    const std::vector<test::FakeDockerCall> removals = t.docker.calls_starting({"volume", "rm"});
    if (!c.removal) {
      EXPECT_TRUE(removals.empty());
      continue;
    }
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].argv, *c.removal);
    // After down: what `rm --volumes` took is gone by then.
    EXPECT_EQ(calls.back().argv, *c.removal);
    const auto down = std::find_if(calls.begin(), calls.end(), [](const test::FakeDockerCall& call) {
      return call.argv.size() >= 2 && Args(call.argv.end() - 2, call.argv.end()) == Args{"down", "--remove-orphans"};
    });
    ASSERT_NE(down, calls.end());
    EXPECT_LT(down - calls.begin(), static_cast<std::ptrdiff_t>(calls.size()) - 1);
  }
}

// However many volumes the stack's containers had, each `volume rm` names
// a bounded number of them, and every one is named once.
TEST(StopHub, ManyAnonymousVolumesGoInBoundedBatches) {
  StopTest t;
  std::vector<std::string> names;
  std::string mounts;
  for (int i = 0; i < 250; ++i) {
    names.push_back(fmt::format("{:064x}", i + 1));
    mounts += (mounts.empty() ? "" : ",") + names.back();
    t.docker.add_volume(kEngine, names.back(), {{"com.docker.volume.anonymous", ""}});
  }
  // Every name twice: two containers share them.
  t.docker.add_container(kEngine, "qz-hub", {{.status = "running"}});
  t.docker.add_container(kEngine, "qz-hub-queue", {{.status = "running"}});
  t.docker.edit([&](json& state) {
    for (json& container : state["engines"][kEngine]["containers"]) container["mounts"] = mounts;
  });
  ASSERT_TRUE(stop_hub(t.compose(), t.env()).ok());
  std::vector<std::string> removed;
  for (const test::FakeDockerCall& call : t.docker.calls_starting({"volume", "rm"})) {
    EXPECT_LE(call.argv.size(), 2u + 100u);
    removed.insert(removed.end(), call.argv.begin() + 2, call.argv.end());
  }
  EXPECT_EQ(removed, names);
}

// An engine that takes a call and never answers holds no stop for ever:
// each Docker call of the stop has its bound, the stop goes on past a
// listing that never came, and a `down` that never ends fails the stop.
TEST(StopHub, DockerCallsThatNeverAnswerEndAtTheirBounds) {
  const std::string hub(64, 'b');
  const struct {
    const char* why;
    Args never_answers;  // the prefix of the call that hangs
    std::string outcome;
  } cases[] = {
      {"the listing of the containers' volumes", {"ps", "-a", "--no-trunc"}, "ok: Hub stopped"},
      {"the listing of the engine's volumes", {"volume", "ls"}, "ok: Hub stopped"},
      {"a removal of volumes", {"volume", "rm"}, "ok: Hub stopped"},
      {"compose rm", {"compose"}, "error: docker compose down did not finish within 1 s." + kHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StopTest t;
    waits().docker_probe_limit = Millis{200};
    waits().stack_down_limit = Millis{1000};
    t.docker.add_container(kEngine, "qz-hub", {{.status = "running"}});
    t.docker.edit([&](json& state) { state["engines"][kEngine]["containers"][0]["mounts"] = hub; });
    t.docker.add_volume(kEngine, hub, {{"com.docker.volume.anonymous", ""}});
    // Never created: the stand-in waits until it is killed.
    t.docker.answer_prefix(c.never_answers, {{.hold_until = (t.sb.root() / "never").string()}},
                           {.before_earlier = true});
    const Result<std::string> r = stop_hub(t.compose(), t.env());
    EXPECT_EQ(r ? "ok: " + *r : "error: " + r.error(), c.outcome);
    // The stop went on to take the stack down whatever hung before it.
    EXPECT_EQ(t.docker.count({"compose"}), 2u);
  }
}

TEST(StopHub, ComposeDownOutcomes) {
  const struct {
    FakeReply reply;
    std::optional<std::string> user_error;    // none: "Hub stopped"
    std::optional<std::string> update_error;  // none: "Hub stack stopped for update"
    std::string outcome_log;                  // the user stop's last entry; empty: none after the request
  } cases[] = {
      {{}, std::nullopt, std::nullopt, "docker compose down succeeded."},
      {{.stdout_text = " Container qz-hub  Removed \n"},
       std::nullopt,
       std::nullopt,
       "docker compose down succeeded. Container qz-hub  Removed"},
      {{.exit = 1},
       "docker compose down failed with exit code 1." + kHint,
       "docker compose down failed. ",
       "docker compose down failed with exit code 1."},
      {{.signal = 9},
       "docker compose down failed with exit code None." + kHint,
       "docker compose down failed. ",
       "docker compose down failed with exit code None."},
      {{.stderr_text = "network qz-hub_network has active endpoints\n", .exit = 2},
       "docker compose down failed. network qz-hub_network has active endpoints" + kHint,
       "docker compose down failed. network qz-hub_network has active endpoints",
       "docker compose down failed. network qz-hub_network has active endpoints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome_log);
    const std::uint64_t base = STACK_CHANGE_PENDING.load();
    {
      StopTest t;
      t.docker.set_compose_reply("down", c.reply);
      const Result<std::string> r = stop_hub(t.compose(), t.env());
      EXPECT_EQ(r.ok(), !c.user_error);
      EXPECT_EQ(r.ok() ? *r : r.error(), c.user_error.value_or("Hub stopped"));
      EXPECT_EQ(log_entries(t.data()),
                (std::vector<std::string>{
                    "hub.stop: Requested stop via docker compose down (user-stopped marker set)\n" + t.paths_text(),
                    "hub.stop: " + c.outcome_log}));
      const auto calls = t.docker.calls();
      // info; which data folder made the stack; which containers hold each
      // of the two named volumes (this folder's mark them); the stack's
      // volumes looked at; the containers removed with their anonymous
      // volumes (the outcome not looked at); then down.
      ASSERT_EQ(calls.size(), 7u);
      EXPECT_EQ(std::vector<std::string>(calls[2].argv.begin(), calls[2].argv.begin() + 4),
                (std::vector<std::string>{"ps", "-a", "--filter", "volume=qz_hub_pgdata"}));
      const std::vector<std::string> prefix = {"compose", "--env-file", t.env().string(),    "--project-name",
                                               "qz-hub",  "-f",         t.compose().string()};
      std::vector<std::string> rm = prefix;
      rm.insert(rm.end(), {"rm", "--stop", "--force", "--volumes"});
      std::vector<std::string> down = prefix;
      down.insert(down.end(), {"down", "--remove-orphans"});
      EXPECT_EQ(calls[5].argv, rm);
      EXPECT_EQ(calls[6].argv, down);
      EXPECT_EQ(calls[6].env_file, t.env().string());
      EXPECT_TRUE(t.marker());
      EXPECT_EQ(STACK_CHANGE_PENDING.load(), base);
    }
    {
      StopTest t;
      t.docker.set_compose_reply("down", c.reply);
      const Result<std::string> r = stop_hub_for_update(t.compose(), t.env());
      EXPECT_EQ(r.ok(), !c.update_error);
      EXPECT_EQ(r.ok() ? *r : r.error(), c.update_error.value_or("Hub stack stopped for update"));
      // Only the intent is logged; the outcome is the caller's to report.
      EXPECT_EQ(log_entries(t.data()),
                std::vector<std::string>{"hub.update: Stopping stack for update\n" + t.paths_text()});
      EXPECT_EQ(t.docker.count({"compose"}), 2u);
      EXPECT_FALSE(t.marker());
      EXPECT_EQ(STACK_CHANGE_PENDING.load(), base);
    }
  }
}

TEST(StopHub, StackDevModeLeavesTheMarkerAlone) {
  StopTest t;
  t.sb.set_env("QZ_HUB_STACK_DEV", "yes");
  ASSERT_TRUE(stop_hub(t.compose(), t.env()).ok());
  EXPECT_FALSE(t.marker());
  EXPECT_EQ(log_entries(t.data()).front(),
            "hub.stop: Requested stop via docker compose down (stack-dev mode: user-stopped marker unchanged)\n" +
                t.paths_text());
}

TEST(StopHub, ClientThatCannotStartIsAFailure) {
  for (const bool for_update : {false, true}) {
    StopTest t;
    t.use_fake_clock();
    ASSERT_TRUE(docker_available());  // the answer is reused for the stop
    // Nothing on PATH but the sandbox's bin, so no real client is found.
    t.sb.set_env("PATH", t.sb.bin().string());
    fs::remove(t.sb.bin() / "docker");
    const Result<std::string> r =
        for_update ? stop_hub_for_update(t.compose(), t.env()) : stop_hub(t.compose(), t.env());
    ASSERT_FALSE(r.ok());
    const std::string want = "Failed to run docker compose down: No such file or directory (os error 2)";
    EXPECT_EQ(r.error(), for_update ? want : want + kHint);
    if (!for_update) {
      EXPECT_EQ(log_entries(t.data()).back(), "hub.stop: " + want);
    }
  }
}

// The count is raised while the stop runs, by one more than any change
// already under way (a restart's own raise), and is back afterwards.
TEST(StopHub, CountsAsAStackChangeWhileItRuns) {
  for (const bool for_update : {false, true}) {
    StopTest t;
    // `down` is held until the test has seen the count.
    const fs::path release = t.sb.root() / "release-down";
    t.docker.set_compose_reply("down", {.hold_until = release.string()});
    const std::uint64_t base = STACK_CHANGE_PENDING.load();
    {
      StackChangeGuard restart;
      std::thread stop(
          [&] { (void)(for_update ? stop_hub_for_update(t.compose(), t.env()) : stop_hub(t.compose(), t.env())); });
      EXPECT_TRUE(test::eventually([&] {
        for (const test::FakeDockerCall& call : t.docker.calls()) {
          if (std::find(call.argv.begin(), call.argv.end(), "down") != call.argv.end()) return true;
        }
        return false;
      })) << "no `compose down` arrived";
      EXPECT_EQ(STACK_CHANGE_PENDING.load(), base + 2);
      test::write_text(release, "");
      stop.join();
      EXPECT_EQ(STACK_CHANGE_PENDING.load(), base + 1);
    }
    EXPECT_EQ(STACK_CHANGE_PENDING.load(), base);
  }
}

// A restart of the watchdog's is under way when the stack is stopped: on a
// real engine the order of the two decides what is left, so the stop lets
// the restart end before the stack goes down, and says so. A repair that
// comes while a stop runs does nothing.
TEST(StopHub, ARepairUnderWayEndsBeforeTheStackGoesDownAndNoneActsDuringAStop) {
  for (const bool for_update : {false, true}) {
    SCOPED_TRACE(for_update ? "the stop before an update" : "the user's stop");
    StopTest t;
    const HubPaths paths{t.data(), t.compose(), t.env()};
    const auto stop = [&] {
      return for_update ? stop_hub_for_update(t.compose(), t.env()) : stop_hub(t.compose(), t.env());
    };
    t.docker.add_container(kEngine, "qz-hub", {{.status = "running"}});
    const fs::path restarted = t.sb.root() / "restarted";
    t.docker.answer_prefix({"restart"}, {FakeReply{.hold_until = restarted.string()}});

    auto repair = std::async(std::launch::async, [&] { return repair_hub_container(HubRepair::restart, paths); });
    ASSERT_TRUE(test::eventually([&] { return t.docker.count({"restart"}) == 1; }));
    auto stopped = std::async(std::launch::async, stop);
    const std::string waiting = fmt::format(
        "{}The watchdog's restart of the Hub container is under way; the stop waits for it to end (at "
        "most {} s) before the stack goes down.",
        for_update ? "hub.update: " : "hub.stop: ",
        std::chrono::duration_cast<std::chrono::seconds>(repair_time_limit()).count());
    ASSERT_TRUE(test::eventually([&] {
      const std::vector<std::string> log = log_entries(t.data());
      return std::find(log.begin(), log.end(), waiting) != log.end();
    })) << ::testing::PrintToString(log_entries(t.data()));
    EXPECT_EQ(t.docker.count({"compose"}), 0u) << "the stack stays up while the restart runs";
    test::write_text(restarted, "");
    EXPECT_EQ(repair.get().kind, RepairOutcome::Kind::done);
    ASSERT_TRUE(stopped.get().ok());
    const std::vector<test::FakeDockerCall> calls = t.docker.calls();
    const auto restart =
        std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with({"restart"}); });
    const auto compose =
        std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with({"compose"}); });
    ASSERT_NE(compose, calls.end());
    EXPECT_LT(restart, compose);

    // Now a repair meets a stop whose `down` runs.
    const fs::path down_done = t.sb.root() / "down-done";
    t.docker.set_compose_reply("down", {.hold_until = down_done.string()});
    t.docker.clear_calls();
    auto second = std::async(std::launch::async, stop);
    ASSERT_TRUE(test::eventually([&] {
      for (const test::FakeDockerCall& call : t.docker.calls())
        if (std::find(call.argv.begin(), call.argv.end(), "down") != call.argv.end()) return true;
      return false;
    }));
    const RepairOutcome during = repair_hub_container(HubRepair::restart, paths);
    EXPECT_EQ(during.kind, RepairOutcome::Kind::skipped);
    EXPECT_EQ(during.text, "A stop of the Hub is under way; the watchdog leaves the stack to it.");
    test::write_text(down_done, "");
    EXPECT_TRUE(second.get().ok());
    EXPECT_EQ(t.docker.count({"restart"}), 0u);
  }
}

// The user's Stop ends every start in flight, whoever began it and wherever
// it stands: in a compose call (which the stop cuts off), in the pause
// before a retry, in the health wait. The stop's `down` comes after the
// start has given up, so no `compose up` ever follows it and the stack stays
// down with the marker; the start reports that it gave up and keeps no
// failure; the user's next Start runs as usual.
TEST(StopHub, EndsEveryStartInFlightAndNoComposeUpFollowsItsTakeDown) {
  enum class Who { user, auto_start, watchdog };
  const struct {
    const char* why;
    // Where the start stands when the stop comes: held in the main
    // `compose up`, in the pause after its first failure, held in the
    // database's `compose up`, or waiting for a Hub that never gets healthy.
    char where;
  } places[] = {{"in the main compose up", 'u'},
                {"in the pause before a retry", 'p'},
                {"in the database's compose up", 'd'},
                {"in the wait for the Hub's health", 'h'}};
  for (const Who who : {Who::user, Who::auto_start, Who::watchdog}) {
    for (const auto& place : places) {
      SCOPED_TRACE(fmt::format("{} start, {}",
                               who == Who::user       ? "the user's"
                               : who == Who::watchdog ? "the watchdog's"
                                                      : "the launch's",
                               place.why));
      StopTest t;
      test::script_healthy_stack(t.docker, kEngine);
      const fs::path compose = t.data() / "docker-compose.yml";
      const fs::path env = t.data() / ".env.dev";
      test::write_text(compose, "services: {}\n");
      waits().readiness_poll = Millis{1};
      // Long enough that, were the pause or the wait not cut short, the
      // stop's `down` would come first.
      waits().compose_retry_unit = Millis{place.where == 'p' ? 10'000 : 1};
      waits().readiness_timeout = Millis{20'000};
      const auto compose_args = [&](const Args& verb) {
        Args args{"compose", "--env-file", env.string(), "--project-name", "qz-hub", "-f", compose.string()};
        args.insert(args.end(), verb.begin(), verb.end());
        return args;
      };
      const Args main_up = compose_args({"up", "-d", "--remove-orphans", "--pull", "always", "--force-recreate"});
      const Args db_up = compose_args({"up", "-d", "qz-hub-db"});
      const fs::path release = t.sb.root() / "release";
      const FakeReply odd{.stderr_text = "something odd", .exit = 1};
      FakeReply held = odd;
      held.hold_until = release.string();
      if (place.where == 'u') t.docker.answer(main_up, {held});
      if (place.where == 'p') t.docker.answer(main_up, {odd});
      if (place.where == 'd') t.docker.answer(db_up, {FakeReply{.hold_until = release.string()}});
      if (place.where == 'h') {
        t.docker.edit([](json& state) {
          for (json& c : state["engines"][kEngine]["containers"])
            if (c["name"] == "qz-hub") c["states"] = json::array({{{"status", "running"}, {"health", "starting"}}});
        });
      }

      const HubPaths paths{t.data(), compose, env};
      auto started = std::async(std::launch::async, [&]() -> std::pair<bool, std::string> {
        if (who == Who::watchdog) {
          const RepairOutcome outcome = watchdog_start_hub(paths);
          return {outcome.kind == RepairOutcome::Kind::skipped, outcome.text};
        }
        const Result<std::string> outcome =
            who == Who::user ? start_hub(compose, env, t.data()) : auto_start_hub_blocking(compose, env, t.data());
        return {!outcome.ok() && outcome.kind() == ErrorKind::transient, outcome.ok() ? *outcome : outcome.error()};
      });
      const auto logged = [&](const std::string& entry) {
        const std::vector<std::string> log = log_entries(t.data());
        return std::any_of(log.begin(), log.end(), [&](const std::string& e) { return e.starts_with(entry); });
      };
      ASSERT_TRUE(test::eventually([&] {
        switch (place.where) {
          case 'u':
            return t.docker.count(main_up) == 1;
          case 'p':
            return logged("hub.start: docker compose up -d failed (attempt 1).");
          case 'd':
            return t.docker.count(db_up) == 1;
          default:
            return logged("hub.start: Waiting for qz-hub to report running:healthy.");
        }
      }));

      const Result<std::string> stopped = stop_hub(compose, env);
      // Whatever was held goes on now, were it still there.
      test::write_text(release, "");
      const auto [given_up, text] = started.get();
      ASSERT_TRUE(stopped.ok()) << stopped.error();
      EXPECT_EQ(*stopped, HUB_STOPPED);
      EXPECT_TRUE(given_up) << text;
      EXPECT_EQ(text, START_GIVEN_UP);

      const std::vector<test::FakeDockerCall> calls = t.docker.calls();
      const auto is_compose = [&](const test::FakeDockerCall& c, const char* verb) {
        return c.starts_with(compose_args({})) && c.argv.size() > 7 && c.argv[7] == verb;
      };
      const auto down = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return is_compose(c, "down"); });
      ASSERT_NE(down, calls.end());
      EXPECT_EQ(std::count_if(down, calls.end(), [&](const auto& c) { return is_compose(c, "up"); }), 0)
          << "a compose up after the stop's take-down";
      EXPECT_TRUE(t.marker());
      EXPECT_FALSE(fs::exists(t.data() / START_FAILED_MARKER));
      const std::vector<std::string> log = log_entries(t.data());
      EXPECT_EQ(std::count(log.begin(), log.end(), std::string("hub.start: ") + std::string(START_GIVES_UP)), 1);
      EXPECT_TRUE(logged(std::string("hub.start: ") + std::string(START_GIVEN_UP)));
      EXPECT_EQ(std::count_if(log.begin(), log.end(),
                              [](const std::string& e) { return e.find("Retry attempt") != std::string::npos; }),
                0);

      // The user's next Start brings the Hub up.
      t.docker.answer(main_up, {FakeReply{}}, {.before_earlier = true});
      t.docker.edit([](json& state) {
        for (json& c : state["engines"][kEngine]["containers"])
          if (c["name"] == "qz-hub") c["states"] = json::array({{{"status", "running"}, {"health", "healthy"}}});
      });
      const Result<std::string> again = start_hub(compose, env, t.data());
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(*again, HUB_STARTED);
      EXPECT_FALSE(t.marker());
    }
  }
}

// The watchdog's start is one of its repairs: a stop waits for it, saying
// so, before the stack goes down (here it has given up but not yet ended),
// and none begins while a stop runs.
TEST(StopHub, TheWatchdogsStartIsARepairThatAStopWaitsForAndThatNoneBeginsDuringIt) {
  StopTest t;
  const HubPaths paths{t.data(), t.compose(), t.env()};
  const fs::path ended = t.sb.root() / "ended";
  std::atomic<bool> gave_up{false};
  const StartSequence slow = [&](const fs::path&, const fs::path&, const fs::path&) -> Result<std::string> {
    while (!start_must_give_up() && !fs::exists(ended)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gave_up = true;
    while (!fs::exists(ended)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::string(HUB_STARTED);
  };
  auto start = std::async(std::launch::async, [&] { return watchdog_start_hub(paths, nullptr, slow); });
  ASSERT_TRUE(test::eventually([] { return START_IN_PROGRESS.load(); }));
  auto stopped = std::async(std::launch::async, [&] { return stop_hub(t.compose(), t.env()); });
  // Let go before the futures are waited for, also when an assertion ends
  // the test.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { test::write_text(ended, ""); });
  const std::string waiting = fmt::format(
      "hub.stop: The watchdog's start of the Hub is under way; the stop waits for it to end (at most {} s) before the "
      "stack goes down.",
      std::chrono::duration_cast<std::chrono::seconds>(repair_time_limit()).count());
  ASSERT_TRUE(test::eventually([&] {
    const std::vector<std::string> log = log_entries(t.data());
    return gave_up.load() && std::find(log.begin(), log.end(), waiting) != log.end();
  })) << ::testing::PrintToString(log_entries(t.data()));
  EXPECT_EQ(t.docker.count({"compose"}), 0u) << "the stack went down before the watchdog's start had ended";
  test::write_text(ended, "");
  const RepairOutcome outcome = start.get();
  EXPECT_EQ(outcome.kind, RepairOutcome::Kind::skipped);
  EXPECT_EQ(outcome.text, START_GIVEN_UP);
  ASSERT_TRUE(stopped.get().ok());
  EXPECT_GT(t.docker.count({"compose"}), 0u);

  // A stop whose `down` runs: the watchdog's start does not begin.
  const fs::path down_done = t.sb.root() / "down-done";
  t.docker.set_compose_reply("down", {.hold_until = down_done.string()});
  t.docker.clear_calls();
  auto second = std::async(std::launch::async, [&] { return stop_hub(t.compose(), t.env()); });
  ASSERT_TRUE(test::eventually([&] {
    for (const test::FakeDockerCall& call : t.docker.calls())
      if (std::find(call.argv.begin(), call.argv.end(), "down") != call.argv.end()) return true;
    return false;
  }));
  bool ran = false;
  const RepairOutcome during =
      watchdog_start_hub(paths, nullptr, [&](const fs::path&, const fs::path&, const fs::path&) {
        ran = true;
        return Result<std::string>(std::string(HUB_STARTED));
      });
  EXPECT_EQ(during.kind, RepairOutcome::Kind::skipped);
  EXPECT_EQ(during.text, "A stop of the Hub is under way; the watchdog leaves the stack to it.");
  EXPECT_FALSE(ran);
  test::write_text(down_done, "");
  EXPECT_TRUE(second.get().ok());
}

// The launch's auto-start decided to start, and the user pressed Stop before
// its start began: the start is held back, nothing is run and the marker
// stays, so that the Hub stays stopped.
TEST(StopHub, AStopAfterTheAutoStartsDecisionHoldsItsStartBack) {
  StopTest t;
  test::script_healthy_stack(t.docker, kEngine);
  ASSERT_TRUE(stop_hub(t.compose(), t.env()).ok());
  t.docker.clear_calls();
  const Result<std::string> started = auto_start_hub_blocking(t.compose(), t.env(), t.data());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), START_GIVEN_UP);
  EXPECT_EQ(started.kind(), ErrorKind::transient);
  EXPECT_EQ(t.docker.count({"compose"}), 0u);
  EXPECT_TRUE(t.marker());
  EXPECT_FALSE(fs::exists(t.data() / START_FAILED_MARKER));
}

// The anonymous volumes a stop finds on the stack's containers are noted
// before the containers go: once they are gone nothing else names those
// volumes, and a stop whose clean-up was cut off (the app ended after `rm`,
// the engine did not list its volumes) leaves them to the next stop, which
// removes them and forgets them.
TEST(StopHub, AVolumeNotedByAStopCutOffIsRemovedByTheNextStop) {
  StopTest t;
  const std::string queue(64, 'a');
  const fs::path record = t.data() / NOTED_VOLUMES_FILE;
  t.docker.add_container(kEngine, "qz-hub-queue", {{.status = "running"}});
  t.docker.edit([&](json& state) { state["engines"][kEngine]["containers"][0]["mounts"] = queue; });
  t.docker.add_volume(kEngine, queue, {{"com.docker.volume.anonymous", ""}});
  const fs::path rm_done = t.sb.root() / "rm-done";
  t.docker.set_compose_reply("rm", {.hold_until = rm_done.string()});
  t.docker.answer_prefix({"volume", "ls"},
                         {FakeReply{.stderr_text = "error during connect: i/o timeout\n", .exit = 1}});

  auto first = std::async(std::launch::async, [&] { return stop_hub(t.compose(), t.env()); });
  ASSERT_TRUE(test::eventually([&] { return t.docker.count({"compose"}) == 1; }));
  // A kill now keeps the note.
  EXPECT_EQ(read_text(record), queue + "\n");
  test::write_text(rm_done, "");
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(t.docker.count({"volume", "rm"}), 0u);
  EXPECT_EQ(read_text(record), queue + "\n");

  // The containers went with the first stop; the engine lists again.
  t.docker.edit([&](json& state) {
    state["engines"][kEngine]["containers"] = json::array();
    state.erase("rules");
  });
  t.docker.clear_calls();
  ASSERT_TRUE(stop_hub(t.compose(), t.env()).ok());
  const std::vector<test::FakeDockerCall> removals = t.docker.calls_starting({"volume", "rm"});
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].argv, (Args{"volume", "rm", queue}));
  EXPECT_FALSE(fs::exists(record)) << "nothing is left to note";
}

}  // namespace
}  // namespace qz
