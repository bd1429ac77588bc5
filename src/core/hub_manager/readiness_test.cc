/*
 * Checks how the wait for a healthy container ends, and how the database is brought up ahead of
 * the stack, against a fake Docker engine. Scripted container steps or raw `inspect` replies feed
 * the polls of wait_for_healthy, whose outcome is judged by its error text and, where a retry
 * matters, by its ErrorKind. A fake clock that advances whenever it is read drives the time-outs,
 * save in one test that uses the real clock. The bootstrap tests go through compose first and also
 * compare the log.
 */
#include "core/hub_manager/readiness.h"

#include <gtest/gtest.h>

#include "core/hub_manager/compose_up.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::ContainerStep;
using test::DockerSandbox;
using test::FakeReply;
using test::log_entries;

const std::string kEngine = "unix:///fake/ready.sock";
// In order of preference: the current container's name, then the legacy one. The order shows in
// the results, because the last usable status of a poll is the one reported.
const std::vector<std::string> kHubNames = {"qz-hub", "qz-os-hub"};

// Without a health value the container has no health check and its status reads "none" after the
// colon, as in "running:none".
ContainerStep step(const std::string& status, std::optional<std::string> health = std::nullopt) {
  return ContainerStep{.status = status, .health = std::move(health)};
}

// Each look at the clock moves it one second on, so the readiness timeout
// (shortened to 5 s) ends a wait after a handful of polls without sleeping.
struct ReadyTest : DockerSandbox {
  // A test that wants other waits has to set them after building this object, since the
  // constructor overwrites them.
  ReadyTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    docker.set_compose_version("2.40.3");
    // If the look that sets the deadline reads 1000, the deadline is 1005 and the loop's own looks
    // read 1001 to 1004 before one ends it: at most four polls, and fewer if other code reads the
    // clock too.
    waits().readiness_timeout = Millis{5000};
    waits().readiness_poll = Millis{1};
    // The clock holds a pointer to this object, so it must not be read through this function once
    // the object is gone.
    set_steady_clock_for_testing([this] { return SteadyTime(std::chrono::seconds(ticks_++)); });
  }
  // Atomic, so that looks from several threads would still each get a second of their own.
  std::atomic<long> ticks_{1000};
};

// In the table a container's last step repeats, so a single step lasts until the wait ends. Where
// two names are read, the reported status is the later usable one: with the current container
// starting and the legacy one dead, the wait goes on, yet its time-out says "dead:none". A name
// without a container gives no usable text and is skipped, so one exited container beside it is
// enough to end the wait.
TEST(WaitForHealthy, OutcomesByContainerStates) {
  const struct {
    std::string why;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::vector<ContainerStep>>> containers;
    std::string label;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {"starting then healthy",
       kHubNames,
       {{"qz-hub", {step("running", "starting"), step("running", "starting"), step("running", "healthy")}}},
       "Hub",
       std::nullopt},
      {"current exited, no legacy container",
       kHubNames,
       {{"qz-hub", {step("exited")}}},
       "Hub",
       "Hub container exited during startup (status: exited:none)."},
      {"dead counts as stopped",
       {"qz-hub-db"},
       {{"qz-hub-db", {step("dead")}}},
       "Database",
       "Database container exited during startup (status: dead:none)."},
      {"both stopped: the last one's status",
       kHubNames,
       {{"qz-hub", {step("exited")}}, {"qz-os-hub", {step("dead")}}},
       "Hub",
       "Hub container exited during startup (status: dead:none)."},
      {"legacy healthy while current exited",
       kHubNames,
       {{"qz-hub", {step("exited")}}, {"qz-os-hub", {step("running", "healthy")}}},
       "Hub",
       std::nullopt},
      {"current exited while legacy starts: keep waiting",
       kHubNames,
       {{"qz-hub", {step("exited")}}, {"qz-os-hub", {step("running", "starting")}}},
       "Hub",
       "Timed out waiting for Hub to become healthy (last status: running:starting)."},
      {"dead legacy does not end the wait for a starting current one",
       kHubNames,
       {{"qz-hub", {step("running", "starting")}}, {"qz-os-hub", {step("dead")}}},
       "Hub",
       "Timed out waiting for Hub to become healthy (last status: dead:none)."},
      {"restarting until the deadline",
       {"qz-hub-queue"},
       {{"qz-hub-queue", {step("restarting")}}},
       "Message queue",
       "Timed out waiting for Message queue to become healthy (last status: restarting:none)."},
      {"created until the deadline",
       {"qz-hub-db"},
       {{"qz-hub-db", {step("created")}}},
       "Database",
       "Timed out waiting for Database to become healthy (last status: created:none)."},
      {"no health check never becomes ready",
       {"qz-hub"},
       {{"qz-hub", {step("running")}}},
       "Hub",
       "Timed out waiting for Hub to become healthy (last status: running:none)."},
      {"unhealthy keeps waiting",
       {"qz-hub"},
       {{"qz-hub", {step("running", "unhealthy")}}},
       "Hub",
       "Timed out waiting for Hub to become healthy (last status: running:unhealthy)."},
      {"no container at all",
       kHubNames,
       {},
       "Hub",
       "Timed out waiting for Hub to become healthy (last status: unknown)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Built anew for each case, so that no container, scripted step or clock reading carries over
    // from the case before.
    ReadyTest t;
    for (const auto& [name, steps] : c.containers) t.docker.add_container(kEngine, name, steps);
    const Status status = wait_for_healthy(c.names, c.label);
    if (c.error) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), *c.error);
    } else {
      EXPECT_TRUE(status.ok()) << status.error();
    }
  }
}

TEST(WaitForHealthy, PollsUntilHealthyReadingEveryNameInOrder) {
  ReadyTest t;
  t.docker.add_container(kEngine, "qz-hub",
                         {step("running", "starting"), step("running", "starting"), step("running", "healthy")});
  ASSERT_TRUE(wait_for_healthy(kHubNames, "Hub").ok());
  // Three polls; each reads both names, current first.
  const auto calls = t.docker.calls();
  // The last poll reads the legacy name too, although the current one is already healthy, because
  // the statuses are collected before they are judged. The exact count also shows that `docker
  // info` is not asked while at least one name gives a usable status.
  ASSERT_EQ(calls.size(), 6u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].argv.back(), kHubNames[i % 2]);
}

// These replies arrive on stdout with exit code 0, so only their text can rule them out. The third
// one even begins with "running:healthy" and still must not count as health.
TEST(WaitForHealthy, UnusableTextsAreNoInformation) {
  for (const std::string text :
       {"Error response from daemon: boom", "No such object: qz-hub", "running:healthy Error"}) {
    ReadyTest t;
    t.docker.answer_prefix({"inspect"}, {FakeReply{.stdout_text = text + "\n"}});
    const Status status = wait_for_healthy({"qz-hub"}, "Hub");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Timed out waiting for Hub to become healthy (last status: unknown).");
  }
}

TEST(WaitForHealthy, DockerDownRunsIntoTheDeadlineKeepingTheLastStatus) {
  ReadyTest t;
  t.docker.add_container(kEngine, "qz-hub", {step("running", "starting")});
  // Only `inspect` starts to fail; no reply is set for `info`. The failed reads leave the last
  // usable status in place, so the time-out can still name "running:starting".
  t.docker.answer_prefix({"inspect"}, {FakeReply{.stdout_text = "running:starting\n"},
                                       FakeReply{.stderr_text = "Cannot connect to the Docker daemon\n", .exit = 1}});
  const Status status = wait_for_healthy({"qz-hub"}, "Hub");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Timed out waiting for Hub to become healthy (last status: running:starting).");
}

// The engine stops answering during the wait (Docker quit, restarted or
// crashed): the wait rides it out, and when it still ends without health
// the failure is the engine's, which a later start may simply retry.
TEST(WaitForHealthy, AWaitThatLosesTheEngineIsTransient) {
  const FakeReply starting{.stdout_text = "running:starting\n"};
  const FakeReply healthy{.stdout_text = "running:healthy\n"};
  const FakeReply exited{.stdout_text = "exited:none\n"};
  const FakeReply gone{.stderr_text =
                           "Cannot connect to the Docker daemon at unix:///fake/ready.sock. Is the docker "
                           "daemon running?\n",
                       .exit = 1};
  const FakeReply engine_up{.stdout_text = "Server:\n Server Version: 28.1.1\n"};
  const struct {
    std::string why;
    std::vector<FakeReply> inspect;  // the last repeats
    std::vector<FakeReply> info;     // asked only after a poll that read nothing
    std::optional<std::string> error;
    ErrorKind kind = ErrorKind::transient;
  } cases[] = {
      {"the engine goes and stays away", {starting, gone}, {gone}, std::string(docker_not_running())},
      {"the engine comes back and the Hub gets healthy", {starting, gone, gone, healthy}, {gone}, std::nullopt},
      {"back, but still starting at the deadline",
       {starting, gone, starting},
       {gone, engine_up},
       "Timed out waiting for Hub to become healthy (last status: running:starting)."},
      {"back with the container it killed still exited: the restart policy's to bring back",
       {starting, gone, exited},
       {gone, engine_up},
       "Timed out waiting for Hub to become healthy (last status: exited:none)."},
      {"the engine answers while its inspect fails: the stack's own failure",
       {starting, gone},
       {engine_up},
       "Timed out waiting for Hub to become healthy (last status: running:starting).",
       ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ReadyTest t;
    // A remembered answer could hide the engine's return between the poll that lost it and the
    // check at the deadline.
    waits().docker_info_cache = Millis{0};
    // The case that gets healthy needs four polls, which is all that 5 s could give; one further
    // look at the clock would end it too early.
    waits().readiness_timeout = Millis{60000};
    t.docker.answer_prefix({"inspect"}, c.inspect);
    t.docker.answer({"info"}, c.info);
    const Status status = wait_for_healthy({"qz-hub"}, "Hub");
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << status.error();
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), *c.error);
    EXPECT_EQ(status.kind(), c.kind);
  }
}

TEST(WaitForHealthy, RealTimeoutEndsWithoutFakeClock) {
  ReadyTest t;
  // An empty function brings the real clock back. This has to follow the construction of
  // ReadyTest, which installs the fake one.
  set_steady_clock_for_testing({});
  waits().readiness_timeout = Millis{60};
  waits().readiness_poll = Millis{5};
  t.docker.add_container(kEngine, "qz-hub", {step("restarting")});
  // The container restarts for ever: only the bound ends the wait.
  const Status status = wait_for_healthy({"qz-hub"}, "Hub");
  EXPECT_FALSE(status.ok());
}

// Without output from compose the message falls back to the exit code, which reads "None" when a
// signal ended the process. With output, the trimmed text takes its place.
TEST(BootstrapDatabase, ComposeFailuresCarryTheHintAndAreLogged) {
  const struct {
    FakeReply up;
    std::string text;
    ErrorKind kind = ErrorKind::other;
  } cases[] = {
      {{.exit = 1}, "Database bootstrap failed with exit code 1."},
      {{.signal = 15}, "Database bootstrap failed with exit code None."},
      {{.stderr_text = " no space left on device \n", .exit = 1}, "Database bootstrap failed. no space left on device"},
      // Setup may still be copying the compose file: the next start finds it.
      {{.stderr_text = "open /d/docker-compose.yml: no such file or directory\n", .exit = 1},
       "Database bootstrap failed. open /d/docker-compose.yml: no such file or directory",
       ErrorKind::transient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ReadyTest t;
    t.docker.set_compose_reply("up", c.up);
    const fs::path data = t.sb.data_dir();
    const Status status = bootstrap_database(data / "docker-compose.yml", data / ".env.dev", data);
    ASSERT_FALSE(status.ok());
    // The view-logs hint belongs to the returned error only. The log entry compared below goes
    // without it, as its reader is already there.
    EXPECT_EQ(status.error(), c.text + " Open tray \u2192 View Logs for details.");
    EXPECT_EQ(status.kind(), c.kind);
    EXPECT_EQ(log_entries(data),
              (std::vector<std::string>{
                  "hub.start: Starting database service first to ensure initialization before full stack startup.",
                  "hub.start: " + c.text}));
    // A failed `up` returns before the wait begins, so no container is inspected.
    EXPECT_EQ(t.docker.count({"inspect"}), 0u);
  }
}

// The failing case ends at its second poll, without running into the deadline. Its text grows in
// layers: the wait's own error, the bootstrap's words put before it, and the hint added to what
// the caller gets.
TEST(BootstrapDatabase, UpThenWaitForDatabaseHealth) {
  const struct {
    std::vector<ContainerStep> db;
    std::optional<std::string> failure;
  } cases[] = {
      {{step("running", "starting"), step("running", "healthy")}, std::nullopt},
      {{step("running", "starting"), step("exited")},
       "Database did not become healthy after bootstrap: Database container exited during startup (status: "
       "exited:none)."},
  };
  for (const auto& c : cases) {
    ReadyTest t;
    t.docker.add_container(kEngine, "qz-hub-db", c.db);
    const fs::path data = t.sb.data_dir();
    const Status status = bootstrap_database(data / "docker-compose.yml", data / ".env.dev", data);
    std::vector<std::string> log = {
        "hub.start: Starting database service first to ensure initialization before full stack startup.",
        "hub.start: Database bootstrap command succeeded. Waiting for qz-hub-db health."};
    if (c.failure) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), *c.failure + " Open tray \u2192 View Logs for details.");
      // The failure adds a third entry; a success leaves the two progress entries alone.
      log.push_back("hub.start: " + *c.failure);
    } else {
      EXPECT_TRUE(status.ok()) << status.error();
    }
    EXPECT_EQ(log_entries(data), log);
    const auto calls = t.docker.calls();
    ASSERT_GE(calls.size(), 1u);
    // Compared from the end, because compose's own options come before the subcommand. Naming the
    // service keeps this call from starting the rest of the stack.
    EXPECT_EQ(std::vector<std::string>(calls[0].argv.end() - 3, calls[0].argv.end()),
              (std::vector<std::string>{"up", "-d", "qz-hub-db"}));
    EXPECT_EQ(calls[0].env_file, (data / ".env.dev").string());
  }
}

}  // namespace
}  // namespace qz
