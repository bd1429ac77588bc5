/*
 * Checks the Hub's status, its JSON form and the liveness probe against a fake Docker engine and a
 * loopback HTTP server that plays the Hub API. StatusTest joins the two by writing the server's
 * port into .env.dev; a test then sets up containers, labels, marker and HTTP status, makes the
 * call, and looks at the answer, the marker file and the number of engine calls or requests. The
 * start flag, the launch refusal and the kept liveness answer are process-wide, so table rows
 * build a fresh fixture, and the flag and the refusal are undone after use. Preparation comes
 * before the first call, since that call may already remove the marker or fill the cache.
 */
#include "core/hub_manager/hub_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub_manager/markers.h"
#include "core/hub_manager/start_state.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/http_server.h"

namespace qz {
namespace {

using test::ContainerStep;
using test::DockerSandbox;
using test::FakeReply;
using test::HttpServer;
using Kind = HubStatus::Kind;

// The fixture registers the fake engine and points QZ_HUB_DOCKER_HOST at this same string, so
// containers added under it are the ones the status code finds.
const std::string kEngine = "unix:///fake/status.sock";

// One state of a fake container. Leaving out the health stands for a container without a health
// check, which is a different case from an "unhealthy" one: the status then rests on the API's
// answer.
ContainerStep step(const std::string& status, std::optional<std::string> health = std::nullopt, int restarts = 0) {
  return ContainerStep{.status = status, .health = std::move(health), .restart_count = restarts};
}

// The stack engine forced to kEngine, a Hub API on a loopback server whose
// port .env.dev names, and an empty liveness cache.
struct StatusTest : DockerSandbox {
  StatusTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    // The member `api` is built before this body runs, although it is declared further down, so
    // its port is already known here.
    test::write_text(sb.data_dir() / ".env.dev", "API_PORT=" + std::to_string(api.port()) + "\n");
  }
  fs::path marker() const { return sb.data_dir() / ".start-failed"; }
  // How the stack's Hub container publishes the API port.
  std::string api_binding() const { return "0.0.0.0:" + std::to_string(api.port()) + "->5002/tcp"; }
  // What answers on the API port is the Hub: its container runs and
  // publishes the port.
  void hub_publishes_api() { docker.add_container(kEngine, "qz-hub", {step("running", "healthy")}, api_binding()); }

  HttpServer api;
};

// Sets START_IN_PROGRESS for its life.
struct StartRunning {
  // The flag is process-wide: left set, it would make each later status read return Starting
  // before Docker is asked.
  StartRunning() { START_IN_PROGRESS = true; }
  ~StartRunning() { START_IN_PROGRESS = false; }
};

HubStatus error(std::string message) { return HubStatus{Kind::error, std::move(message)}; }

// Each row compares the whole HubStatus, message included, and then whether the marker file is
// still there, because a Running result deletes it while Stopped, Starting and Error leave it.
TEST(ReadHubStatus, Table) {
  const HubStatus running{Kind::running, ""}, stopped{Kind::stopped, ""}, starting{Kind::starting, ""};
  // Four is the smallest count that fails, as the allowance is 3 and the comparison is strict; the
  // row with 3 restarts stays Starting. The text must match the production message exactly, arrow
  // included.
  const std::string restarted4 = "Hub has restarted 4 times. Open tray \u2192 View Logs for details.";
  const struct {
    std::string why;
    std::vector<std::pair<std::string, std::vector<ContainerStep>>> containers;
    // No value writes no file at all, while a blank text writes a file that holds no failure: the
    // status is then Stopped, yet the file stays, since reading it does not remove it.
    std::optional<std::string> marker;
    int api_status;  // 0: nothing listens
    HubStatus want;
    bool marker_after;
    bool docker_down = false;
    bool start_in_progress = false;
    bool publishes_api = true;  // the containers publish the API port
  } cases[] = {
      {"start under way, even with Docker down", {}, "failed", 0, starting, true, true, true},
      {"Docker down",
       {{"qz-hub", {step("running", "healthy")}}},
       std::nullopt,
       200,
       HubStatus{Kind::docker_not_available, ""},
       false,
       true},
      {"healthy clears the failure", {{"qz-hub", {step("running", "healthy")}}}, "old failure", 503, running, false},
      {"legacy container healthy", {{"qz-os-hub", {step("running", "healthy")}}}, std::nullopt, 0, running, false},
      {"current exited, legacy running",
       {{"qz-hub", {step("exited")}}, {"qz-os-hub", {step("running", "healthy")}}},
       std::nullopt,
       0,
       running,
       false},
      {"no container with a failure",
       {},
       "  Compose failed: port 80 in use \n",
       200,
       error("Compose failed: port 80 in use"),
       true},
      {"no container", {}, std::nullopt, 200, stopped, false},
      {"blank marker is no failure", {}, " \n", 200, stopped, true},
      {"exited with a failure", {{"qz-hub", {step("exited")}}}, "boom", 0, error("boom"), true},
      {"created", {{"qz-hub", {step("created")}}}, std::nullopt, 0, stopped, false},
      {"starting, API answers 204", {{"qz-hub", {step("running", "starting")}}}, "boom", 204, running, false},
      {"starting, another program answers on the API port",
       {{"qz-hub", {step("running", "starting")}}},
       std::nullopt,
       204,
       starting,
       false,
       false,
       false,
       false},
      {"starting, API answers 503", {{"qz-hub", {step("running", "starting")}}}, "boom", 503, starting, true},
      {"starting, API redirects", {{"qz-hub", {step("running", "starting")}}}, std::nullopt, 301, starting, false},
      {"starting, API down", {{"qz-hub", {step("running", "unhealthy")}}}, "boom", 0, starting, true},
      {"no health check: the API decides", {{"qz-hub", {step("running")}}}, std::nullopt, 200, running, false},
      {"no health check, API down", {{"qz-hub", {step("running")}}}, std::nullopt, 0, starting, false},
      {"restarting too often",
       {{"qz-hub", {step("restarting", std::nullopt, 4)}}, {"qz-hub-db", {step("running", "healthy")}}},
       std::nullopt,
       0,
       error(restarted4),
       false},
      {"restarting within the allowance",
       {{"qz-hub", {step("restarting", std::nullopt, 3)}}, {"qz-hub-db", {step("running", "healthy")}}},
       std::nullopt,
       0,
       starting,
       false},
      {"restarting, database unhealthy",
       {{"qz-hub", {step("restarting", std::nullopt, 10)}}, {"qz-hub-db", {step("running", "unhealthy")}}},
       std::nullopt,
       0,
       starting,
       false},
      {"restarting, database without health check",
       {{"qz-hub", {step("restarting", std::nullopt, 10)}}, {"qz-hub-db", {step("running")}}},
       std::nullopt,
       0,
       starting,
       false},
      {"restarting, no database",
       {{"qz-hub", {step("restarting", std::nullopt, 10)}}},
       std::nullopt,
       0,
       starting,
       false},
      {"legacy restarting: its own count",
       {{"qz-os-hub", {step("restarting", std::nullopt, 7)}}, {"qz-hub-db", {step("running", "healthy")}}},
       std::nullopt,
       0,
       error("Hub has restarted 7 times. Open tray \u2192 View Logs for details."),
       false},
      {"dead", {{"qz-hub", {step("dead")}}}, "boom", 0, starting, true},
      {"paused", {{"qz-hub", {step("paused")}}}, std::nullopt, 0, starting, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new fixture per row keeps a liveness answer, a marker or a container of one row from
    // deciding the next.
    StatusTest t;
    for (const auto& [name, steps] : c.containers)
      t.docker.add_container(kEngine, name, steps, c.publishes_api ? t.api_binding() : "");
    if (c.docker_down) t.docker.set_engine(kEngine, {{"down", true}});
    if (c.marker) test::write_text(t.marker(), *c.marker);
    // Stopping the server leaves its port in .env.dev, so the probe still asks there and finds
    // nothing listening.
    if (c.api_status == 0) {
      t.api.stop();
    } else {
      t.api.set_status(c.api_status);
    }
    // Declared after the fixture, so it is destroyed first and the flag is lowered before the
    // sandbox goes away.
    std::optional<StartRunning> start;
    if (c.start_in_progress) start.emplace();
    EXPECT_EQ(read_hub_status(), c.want);
    EXPECT_EQ(fs::exists(t.marker()), c.marker_after);
    // A start under way is answered before docker_available() is called, so not even `docker info`
    // may run.
    if (c.start_in_progress) {
      EXPECT_EQ(t.docker.count(), 0u);
    }
  }
}

// A count that does not parse is taken as 0, which is within the allowance, so the result is
// Starting and not an error. 4294967296 is one more than the largest 32-bit value; "-5" fails at
// its sign; the empty text has no digits.
TEST(ReadHubStatus, UnreadableRestartCountIsZero) {
  for (const std::string count : {"abc", "-5", "4294967296", ""}) {
    StatusTest t;
    t.docker.add_container(kEngine, "qz-hub", {step("restarting")});
    t.docker.add_container(kEngine, "qz-hub-db", {step("running", "healthy")});
    t.docker.answer({"inspect", "--type", "container", "--format", "{{.RestartCount}}", "qz-hub"},
                    {FakeReply{.stdout_text = count + "\n"}});
    EXPECT_EQ(read_hub_status(), (HubStatus{Kind::starting, ""})) << count;
  }
  StatusTest t;
  t.docker.add_container(kEngine, "qz-hub", {step("restarting")});
  t.docker.add_container(kEngine, "qz-hub-db", {step("running", "healthy")});
  // The spaces and line break are trimmed first, then one leading "+" is dropped, which leaves 12;
  // as 12 is more than 3, the count is reported.
  t.docker.answer({"inspect", "--type", "container", "--format", "{{.RestartCount}}", "qz-hub"},
                  {FakeReply{.stdout_text = " +12 \n"}});
  EXPECT_EQ(read_hub_status(), error("Hub has restarted 12 times. Open tray \u2192 View Logs for details."));
}

TEST(ReadHubStatus, DockerRunsPerStatus) {
  StatusTest t;
  t.docker.add_container(kEngine, "qz-hub", {step("running", "healthy")});
  EXPECT_EQ(read_hub_status().kind, Kind::running);
  // `docker info` (then cached), one inspect of the running container's
  // state and one of its folder labels.
  EXPECT_EQ(t.docker.count(), 3u);
  // With the counter back at zero, the second read shows the two inspects that remain once the
  // `docker info` answer is kept. A healthy container settles the status by itself, so the API
  // probe and its container listing add no call.
  t.docker.clear_calls();
  EXPECT_EQ(read_hub_status().kind, Kind::running);
  EXPECT_EQ(t.docker.count(), 2u);
}

// Two users share one engine, and the Hub container there, healthy, is the
// one another data folder's stack made: for this user no Hub runs, whether
// or not a start of this user's failed. What waits for the user is the
// failed start's text, else the launch's refusal beside that stack. Before,
// that Hub read as this user's Running, and the failure's marker went.
TEST(ReadHubStatus, AnotherDataFoldersHubIsNoHubOfThisUsers) {
  const std::string other = "/home/someone-else/.local/share/quorvel-hub";
  const std::string refusal = "Hub stack on this engine was made from another data folder (" + other + ").";
  const struct {
    const char* why;
    std::string folder;  // "@": this data folder
    std::optional<std::string> marker;
    std::optional<std::string> launch_refused;
    HubStatus want;
    bool marker_after;
  } rows[] = {
      {"another folder's Hub", other, std::nullopt, std::nullopt, HubStatus{Kind::stopped, ""}, false},
      {"another folder's Hub, a failed start", other, "refused", std::nullopt, error("refused"), true},
      {"another folder's Hub, the launch refused", other, std::nullopt, refusal, error(refusal), false},
      {"this folder's Hub", "@", "old failure", std::nullopt, HubStatus{Kind::running, ""}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    StatusTest t;
    // The container is healthy and publishes the port in all rows, so the folder label alone
    // separates Running from the other results.
    t.hub_publishes_api();
    const std::string folder = row.folder == "@" ? t.sb.data_dir().string() : row.folder;
    // The label is written into the fake engine's state after the container exists; "@" had to
    // wait until now because the data folder is known only once the fixture is built.
    t.docker.edit([&](nlohmann::json& state) {
      for (nlohmann::json& c : state["engines"][kEngine]["containers"])
        c["labels"]["com.docker.compose.project.working_dir"] = folder;
    });
    if (row.marker) test::write_text(t.marker(), *row.marker);
    if (row.launch_refused) note_launch_refusal(*row.launch_refused);
    EXPECT_EQ(read_hub_status(), row.want);
    // The refusal outlives the fixture's scope unless cleared, and the next row would then report
    // it. EXPECT_EQ does not end the test on a mismatch, so this runs after a failed comparison
    // too.
    clear_launch_refusal();
    EXPECT_EQ(fs::exists(t.marker()), row.marker_after);
  }
}

// Four kinds are plain JSON strings; an error is an object, and the quotes inside its message must
// come out escaped.
TEST(HubStatusJson, Forms) {
  EXPECT_EQ(hub_status_json({Kind::running, ""}).dump(), R"("Running")");
  EXPECT_EQ(hub_status_json({Kind::stopped, ""}).dump(), R"("Stopped")");
  EXPECT_EQ(hub_status_json({Kind::starting, ""}).dump(), R"("Starting")");
  EXPECT_EQ(hub_status_json({Kind::docker_not_available, ""}).dump(), R"("DockerNotAvailable")");
  EXPECT_EQ(hub_status_json(error("a \"b\"")).dump(), R"({"Error":{"message":"a \"b\""}})");
}

// The codes sit on both sides of the 2xx range: 299 still counts as live, 301 does not. The
// container publishes the port throughout, so the HTTP status is what decides.
TEST(ProbeHubLive, StatusDecidesAndRequestGoesToTheLivenessPath) {
  const struct {
    int status;
    bool live;
  } cases[] = {{200, true}, {204, true}, {299, true}, {301, false}, {404, false}, {503, false}};
  for (const auto& c : cases) {
    StatusTest t;
    t.hub_publishes_api();
    t.api.set_status(c.status);
    EXPECT_EQ(probe_hub_live(), c.live) << c.status;
    const auto requests = t.api.requests();
    // Must be ASSERT, since the lines below index the first request; exactly one also shows that
    // the probe neither retries nor sends a second request after a 301.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/health/live");
  }
}

TEST(ProbeHubLive, AnswerReusedForUnderTwoSeconds) {
  StatusTest t;
  // Time moves only through advance(), so the ages below are exact however slowly the test runs.
  t.use_fake_clock();
  t.hub_publishes_api();
  t.api.set_status(204);
  EXPECT_TRUE(probe_hub_live());
  // The server now disagrees with the kept answer, so a true result can come only from the cache.
  t.api.set_status(503);
  t.advance(Millis{1500});
  EXPECT_TRUE(probe_hub_live());  // cached
  EXPECT_EQ(t.api.requests().size(), 1u);
  t.advance(Millis{1000});  // 2.5 s after the first answer
  EXPECT_FALSE(probe_hub_live());
  EXPECT_EQ(t.api.requests().size(), 2u);
  // A negative answer is kept as well. It dates from the 2.5 s mark, so it is 1999 ms old here,
  // and the request count stays at 2.
  t.advance(Millis{1999});
  EXPECT_FALSE(probe_hub_live());
  EXPECT_EQ(t.api.requests().size(), 2u);
}

TEST(ProbeHubLive, IgnoresProxiesAndDefaultsToPort5002) {
  StatusTest t;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    t.sb.set_env(name, "http://127.0.0.1:9");
  t.sb.set_env("no_proxy", std::nullopt);
  t.sb.set_env("NO_PROXY", std::nullopt);
  t.hub_publishes_api();
  t.api.set_status(204);
  EXPECT_TRUE(probe_hub_live());
  EXPECT_EQ(t.api.requests().size(), 1u);

  // A port .env.dev does not give validly falls back to 5002, not to ours.
  test::reset_process_state();
  // 70000 does not fit a 16-bit port. The answer kept from the first probe has to be gone by now,
  // or the next call would return it and an unchanged request count would prove nothing. That
  // call's result is ignored because whatever runs on 5002 on this machine may answer.
  test::write_text(t.sb.data_dir() / ".env.dev", "API_PORT=70000\n");
  (void)probe_hub_live();
  EXPECT_EQ(t.api.requests().size(), 1u);
}

// The start page's "Hub API: Answering" is the Hub's own answer: another
// program on the API port (the Hub stopped, or its container publishing
// another port) is not live. The engine is asked only after a 2xx, and not
// in stack-dev mode, where the developer's stack is taken at its answer.
TEST(ProbeHubLive, OnlyTheHubsOwnContainerOnThePortIsLive) {
  const struct {
    const char* why;
    std::string ports;  // of the running Hub container; "-": none runs
    int status;
    bool stack_dev;
    bool live;
    // Counts `docker ps` runs alone, the listing that shows who publishes the port.
    std::size_t engine_calls;
  } rows[] = {
      {"the Hub's container publishes the port", "api", 204, false, true, 1},
      {"no Hub container runs: another program answers", "-", 204, false, false, 1},
      {"the Hub's container publishes another port", "0.0.0.0:1->5002/tcp", 204, false, false, 1},
      {"published on IPv6 alone: the probe's 127.0.0.1 is another program's", ":::{}", 204, false, false, 1},
      {"no 2xx: the engine is not asked", "api", 503, false, false, 0},
      {"stack-dev: the answer alone", "-", 204, true, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    StatusTest t;
    // Turns the table's shorthand into a real binding, as the server's port differs from fixture
    // to fixture.
    const std::string ports = row.ports == "api"     ? t.api_binding()
                              : row.ports == ":::{}" ? ":::" + std::to_string(t.api.port()) + "->5002/tcp"
                                                     : row.ports;
    if (row.ports != "-") t.docker.add_container(kEngine, "qz-hub", {step("running", "healthy")}, ports);
    if (row.stack_dev) t.sb.set_env("QZ_HUB_STACK_DEV", "1");
    t.api.set_status(row.status);
    EXPECT_EQ(probe_hub_live(), row.live);
    EXPECT_EQ(t.docker.count({"ps"}), row.engine_calls);
  }
}

TEST(ProbeHubLive, HangingApiIsBoundedAndNotLive) {
  StatusTest t;
  // Shortens the request bound so the test ends quickly. No container is needed: a request that
  // runs out of time is not live, and the engine is then not asked.
  waits().hub_live_request = Millis{150};
  t.api.set_stalled(true);
  // The API never answers: without the bound the probe would not return.
  EXPECT_FALSE(probe_hub_live());
}

}  // namespace
}  // namespace qz
