#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/hub_manager/auto_start.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/start_state.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using test::log_entries;

const std::string kEngine = "unix:///fake/restart.sock";

// With Docker stopped the stop's outcome is dropped and the start's failure
// is what the restart answers; the count covers the whole restart, one more
// while its stop runs, and is back afterwards.
TEST(RestartHubBlocking, StopOutcomeIgnoredStartOutcomeReturnedCountPaired) {
  DockerSandbox t;
  t.sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
  t.docker.add_engine(kEngine);
  t.docker.set_engine(kEngine, {{"down", true}, {"hang_seconds", 0.3}});
  t.docker.set_compose_version("2.40.3");
  const fs::path data = t.sb.data_dir();
  fs::create_directories(data);
  const fs::path compose = data / "docker-compose.yml";
  const fs::path env = data / ".env.dev";

  const Result<std::string> alone = start_hub_blocking(compose, env, data);
  ASSERT_FALSE(alone.ok());
  test::reset_process_state();

  // The restart's stop asks the engine first; that call is held until the
  // test has seen the count.
  const fs::path release = t.sb.root() / "release-engine";
  t.docker.set_engine(kEngine, {{"hold_until", release.string()}});
  t.docker.clear_calls();
  const std::uint64_t base = STACK_CHANGE_PENDING.load();
  std::optional<Result<std::string>> restarted;
  std::thread job([&] { restarted.emplace(restart_hub_blocking(compose, env, data)); });
  EXPECT_TRUE(test::eventually([&] { return t.docker.count({"info"}) > 0; })) << "the stop never asked the engine";
  EXPECT_EQ(STACK_CHANGE_PENDING.load(), base + 2);
  test::write_text(release, "");
  job.join();

  EXPECT_EQ(STACK_CHANGE_PENDING.load(), base);
  ASSERT_FALSE(restarted->ok());
  EXPECT_EQ(restarted->error(), alone.error());
  EXPECT_FALSE(START_IN_PROGRESS.load());
  const std::vector<std::string> entries = log_entries(data);
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
    return e.starts_with("hub.update: Docker is not available (") &&
           e.ends_with("Hub is effectively stopped for update.");
  }));
}

}  // namespace
}  // namespace qz
