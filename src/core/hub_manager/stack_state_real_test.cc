// Readiness, inspection and status against a real engine, on containers of a
// tiny image built FROM scratch here: one static program that sleeps, exits
// with a given status, or, called as `sh -c healthy|unhealthy`, plays the
// health check. Runs when the tests' own engine (QZ_TEST_DOCKER_HOST,
// scripts/docker-engine.sh; never the machine's) answers `docker info`;
// skips otherwise, except under CI (CI=true), where an engine that cannot be
// reached fails the run.
//
// Containers carry names of their own (never the stack's), so a real Hub
// stack on the same engine is never touched.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_engine.h"
#include "core/hub_manager/hub_status.h"
#include "core/hub_manager/readiness.h"
#include "core/hub_manager/stack_inspect.h"
#include "core/util/process.h"
#include "core/util/timing.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

constexpr const char* kClient = "/usr/bin/docker";
const std::string kSocket = test::test_engine_host();
constexpr const char* kImage = "qz-state-test-tiny:latest";

constexpr std::string_view kTinySource = R"(#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static void on_term(int s) { (void)s; _exit(0); }
int main(int argc, char** argv) {
  const char* me = strrchr(argv[0], '/');
  me = me ? me + 1 : argv[0];
  if (strcmp(me, "sh") == 0) return (argc >= 3 && strcmp(argv[2], "healthy") == 0) ? 0 : 1;
  if (argc >= 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
  signal(SIGTERM, on_term);
  for (;;) pause();
}
)";

Result<ProcessOutput> real_docker(const std::vector<std::string>& args) {
  return test::run_real_docker(args, Millis{120000});
}

// Builds the image once per test program; the error text when that fails.
const std::string& build_image() {
  static const std::string error = []() -> std::string {
    test::Sandbox sb;
    const fs::path dir = sb.root() / "image";
    test::write_text(dir / "tiny.c", std::string(kTinySource));
    Result<ProcessOutput> cc =
        run_process("cc", {"-static", "-O2", "-o", (dir / "tiny").string(), (dir / "tiny.c").string()});
    if (!cc.ok() || !cc->success())
      return "cannot build the static program: " + (cc.ok() ? cc->stderr_text() : cc.error());
    test::write_text(dir / "Dockerfile",
                     "FROM scratch\nCOPY tiny /tiny\nCOPY tiny /bin/sh\n"
                     "HEALTHCHECK --interval=1s --timeout=2s --retries=1 CMD healthy\nCMD [\"/tiny\"]\n");
    Result<ProcessOutput> build =
        run_process(kClient, {"build", "-q", "-t", kImage, dir.string()},
                    {.env = {{"DOCKER_HOST", kSocket}, {"DOCKER_CONTEXT", std::nullopt}, {"DOCKER_BUILDKIT", "0"}},
                     .time_limit = Millis{120000}});
    if (!build.ok() || !build->success()) {
      return "docker build failed: " + (build.ok() ? build->stderr_text() + build->stdout_text() : build.error());
    }
    return std::string();
  }();
  return error;
}

#define REQUIRE_REAL_ENGINE()                                           \
  do {                                                                  \
    QZ_REQUIRE_REAL(test::real_engine_answers(), test::NO_TEST_ENGINE); \
    ASSERT_EQ(build_image(), "");                                       \
  } while (false)

class RealStackState : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.set_env("QZ_HUB_DOCKER_HOST", kSocket);
    saved_ = waits();
    waits().readiness_poll = Millis{200};
    waits().readiness_timeout = Millis{30000};
    // No Hub API answers on this port: status is judged by the engine alone.
    test::write_text(sb.data_dir() / ".env.dev", "API_PORT=1\n");
  }
  void TearDown() override {
    if (!created_.empty()) {
      std::vector<std::string> args = {"rm", "-f"};
      args.insert(args.end(), created_.begin(), created_.end());
      (void)real_docker(args);
    }
    waits() = saved_;
  }

  std::string name(const std::string& role) const { return "qz-state-test-" + std::to_string(::getpid()) + "-" + role; }

  // `docker run -d` with the options, under name(role).
  std::string run(const std::string& role, std::vector<std::string> options, std::vector<std::string> command = {}) {
    const std::string n = name(role);
    (void)real_docker({"rm", "-f", n});
    std::vector<std::string> args = {"run", "-d", "--name", n};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(kImage);
    args.insert(args.end(), command.begin(), command.end());
    Result<ProcessOutput> r = real_docker(args);
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->stderr_text() : r.error());
    created_.push_back(n);
    return n;
  }

  // Polls inspect_stack_states until `done` holds for the name's record.
  template <typename Pred>
  std::optional<ContainerState> await_state(const std::string& n, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const ContainerStates states = inspect_stack_states({n});
      if (const ContainerState* s = find_container_state(states, n); s && done(*s)) return *s;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }

  test::Sandbox sb;
  Waits saved_;
  std::vector<std::string> created_;
};

TEST_F(RealStackState, ReadinessAndInspectionOfEveryKindOfContainer) {
  REQUIRE_REAL_ENGINE();
  const std::string healthy = run("healthy", {});
  const std::string unhealthy =
      run("unhealthy", {"--health-cmd", "unhealthy", "--health-interval", "1s", "--health-retries", "1"});
  const std::string plain = run("plain", {"--no-healthcheck"});
  const std::string exited = run("exited", {"--no-healthcheck"}, {"/tiny", "exit", "3"});
  const std::string restarting = run("restarting", {"--no-healthcheck", "--restart", "always"}, {"/tiny", "exit", "1"});

  EXPECT_TRUE(wait_for_healthy({healthy}, "Hub").ok());
  waits().readiness_timeout = Millis{4000};
  const Status never = wait_for_healthy({unhealthy}, "Hub");
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(never.error() == "Timed out waiting for Hub to become healthy (last status: running:unhealthy)." ||
              never.error() == "Timed out waiting for Hub to become healthy (last status: running:starting).")
      << never.error();
  ASSERT_TRUE(await_state(exited, [](const ContainerState& s) { return s.status == "exited"; }));
  EXPECT_EQ(wait_for_healthy({exited, name("missing")}, "Hub").error(),
            "Hub container exited during startup (status: exited:none).");
  ASSERT_TRUE(await_state(unhealthy, [](const ContainerState& s) { return s.health == "unhealthy"; }));
  ASSERT_TRUE(await_state(restarting, [](const ContainerState& s) { return s.status == "restarting"; }));

  // One inspect for all, missing names left out.
  const ContainerStates states = inspect_stack_states({healthy, unhealthy, plain, exited, restarting, name("missing")});
  ASSERT_EQ(states.size(), 5u);
  const ContainerState& h = states.at(healthy);
  EXPECT_EQ(h.status, "running");
  EXPECT_EQ(h.health, "healthy");
  EXPECT_TRUE(h.started_at.has_value());
  EXPECT_FALSE(h.finished_at.has_value());  // the engine's zero time
  EXPECT_EQ(service_progress_state(h.status, h.health), ServiceState::ready);
  EXPECT_EQ(states.at(unhealthy).health, "unhealthy");
  EXPECT_EQ(service_progress_state(states.at(unhealthy).status, states.at(unhealthy).health), ServiceState::starting);
  EXPECT_EQ(states.at(plain).health, "none");
  EXPECT_EQ(service_progress_state(states.at(plain).status, "none"), ServiceState::ready);
  const ContainerState& x = states.at(exited);
  EXPECT_EQ(x.status, "exited");
  EXPECT_EQ(x.exit_code, 3);
  EXPECT_TRUE(x.finished_at.has_value());
  // The engine stamps a container that exits at once with a finish time a
  // few microseconds before its start time: allow it a second.
  ASSERT_TRUE(x.finished_at && x.started_at);
  EXPECT_GE(x.finished_at->seconds + std::chrono::seconds(1), x.started_at->seconds);
  EXPECT_EQ(service_progress_state(x.status, x.health), ServiceState::failed);
  EXPECT_TRUE(states.at(restarting).status == "restarting" || states.at(restarting).status == "running");
}

TEST_F(RealStackState, HubStatusFromTheRealEngine) {
  REQUIRE_REAL_ENGINE();
  const std::string db = run("db", {});
  const std::string hub = run("hub", {});
  const ContainerNamePair hub_names{hub, name("legacy")};
  ASSERT_TRUE(wait_for_healthy({db}, "Database").ok());
  ASSERT_TRUE(wait_for_healthy({hub}, "Hub").ok());

  test::write_text(sb.data_dir() / ".start-failed", "old failure\n");
  EXPECT_EQ(read_hub_status_of(hub_names, db), (HubStatus{HubStatus::Kind::running, ""}));
  EXPECT_FALSE(fs::exists(sb.data_dir() / ".start-failed"));

  // Only the legacy name exists, and has exited.
  const std::string legacy = run("legacy", {"--no-healthcheck"}, {"/tiny", "exit", "0"});
  ASSERT_TRUE(await_state(legacy, [](const ContainerState& s) { return s.status == "exited"; }));
  EXPECT_EQ(read_hub_status_of({name("gone"), legacy}, db), (HubStatus{HubStatus::Kind::stopped, ""}));

  // A backend that keeps failing, beside a healthy database.
  const std::string looping = run("looping", {"--no-healthcheck", "--restart", "always"}, {"/tiny", "exit", "1"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  HubStatus status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = read_hub_status_of({looping, name("none")}, db);
    if (status.kind == HubStatus::Kind::error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(status.kind, HubStatus::Kind::error);
  EXPECT_TRUE(status.message.starts_with("Hub has restarted ")) << status.message;
  EXPECT_TRUE(status.message.ends_with(" times. Open tray \u2192 View Logs for details.")) << status.message;
}

}  // namespace
}  // namespace qz
