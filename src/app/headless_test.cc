// `quorvel-hub --detached` as a user runs it: the built executable against
// the stand-in `docker`, with its own home folder.
#include "app/headless.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/launch_mode.h"
#include "core/hub_manager/markers.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/fake_docker/healthy_stack.h"

namespace qz {
namespace {

using test::FakeReply;

const std::string kEngine = "unix:///fake/headless.sock";

struct Detached : test::DockerSandbox {
  fs::path data = sb.data_dir();
  Detached() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    test::script_healthy_stack(docker, kEngine);
  }
  ProcessOutput run() {
    auto out = run_process(QZ_HUB_BINARY, {"--detached"}, ProcessOptions{.time_limit = Millis{120000}});
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : ProcessOutput{};
  }
};

TEST(DetachedProcess, StartsTheStackAndRecordsTheLaunchMode) {
  Detached t;
  const ProcessOutput out = t.run();
  EXPECT_EQ(out.stdout_bytes, "Hub started successfully (detached headless mode)\n") << out.stderr_bytes;
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(test::read_text(t.data / LAUNCH_MODE_FILE), "detached\n");
  EXPECT_FALSE(fs::exists(t.data / START_FAILED_MARKER));
  // The lock file is left unlocked: a desktop application can take it.
  const std::optional<int> lock = try_lock_desktop_window(t.data);
  ASSERT_TRUE(lock.has_value());
  ::close(*lock);

  const fs::path bin_dir = fs::path(QZ_HUB_BINARY).parent_path();
  const std::vector<std::string> log = test::log_entries(t.data);
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [&](const std::string& l) {
                           return l.starts_with("headless.start: Starting detached headless mode from " +
                                                bin_dir.string() + "\ncompose=");
                         }),
            log.end());
  // The pre-start cleanup ran before the start's own calls.
  const std::vector<test::FakeDockerCall> calls = t.docker.calls();
  const auto down = std::find_if(calls.begin(), calls.end(), [](const test::FakeDockerCall& c) {
    return std::find(c.argv.begin(), c.argv.end(), "down") != c.argv.end();
  });
  const auto version = std::find_if(calls.begin(), calls.end(), [](const test::FakeDockerCall& c) {
    return c.argv == std::vector<std::string>{"compose", "version", "--short"};
  });
  EXPECT_LT(down, version);
}

TEST(DetachedProcess, FailureGoesToStandardErrorWithStatusOne) {
  Detached t;
  t.docker.set_compose_version("2.32.0");
  const std::string text =
      "Quorvel Hub needs Docker Compose 2.33 or newer. This computer has Compose 2.32.0. Update Docker, then start "
      "the Hub again.";
  const ProcessOutput out = t.run();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stdout_bytes, "");
  ASSERT_GE(out.stderr_bytes.size(), text.size() + 1);
  EXPECT_EQ(out.stderr_bytes.substr(out.stderr_bytes.size() - text.size() - 1), text + "\n");
  EXPECT_EQ(test::read_text(t.data / START_FAILED_MARKER), text);
}

TEST(DetachedProcess, RunningDesktopKeepsItsLaunchMode) {
  Detached t;
  fs::create_directories(t.data);
  test::write_text(t.data / LAUNCH_MODE_FILE, "desktop\n");
  const std::optional<int> held = try_lock_desktop_window(t.data);
  ASSERT_TRUE(held.has_value());
  const ProcessOutput out = t.run();
  ::close(*held);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
  EXPECT_EQ(test::read_text(t.data / LAUNCH_MODE_FILE), "desktop\n");
}

// A second headless start while another process starts the stack touches
// nothing: above all, its pre-start cleanup never takes the stack down.
TEST(DetachedProcess, AStartRunningElsewhereMakesThisOneADuplicate) {
  Detached t;
  fs::create_directories(t.data);
  const int held = ::open((t.data / START_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const ProcessOutput out = t.run();
  ::close(held);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes,
            "A Hub start operation is already in progress \u2014 skipping duplicate request. (detached headless "
            "mode)\n");
  for (const test::FakeDockerCall& c : t.docker.calls()) {
    EXPECT_EQ(std::find(c.argv.begin(), c.argv.end(), "down"), c.argv.end()) << c.argv.back();
    EXPECT_EQ(std::find(c.argv.begin(), c.argv.end(), "up"), c.argv.end()) << c.argv.back();
  }
}

// 200 KB of nesting in the user's Docker configuration overflowed the stack
// of every launch. It now reads as invalid, with the warning of any broken
// configuration, and the start goes on to fail for want of an engine.
TEST(DetachedProcess, DeeplyNestedDockerConfigIsWarnedAboutNotACrash) {
  test::DockerSandbox t;  // no engine answers
  const fs::path config = t.sb.home() / ".docker/config.json";
  const std::string hostile = "{\"proxies\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  test::write_text(config, hostile);
  const auto out = run_process(QZ_HUB_BINARY, {"--detached"}, ProcessOptions{.time_limit = Millis{120000}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 1) << out->stderr_bytes;
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_EQ(out->stderr_bytes,
            "Cannot parse host Docker config at " + config.string() +
                ": nested deeper than 512 levels. Proceeding with empty config.\n" +
                with_view_logs_hint("Docker engine selection failed: No reachable Docker engine found. Start Docker "
                                    "Desktop (or your Docker Engine) and try again.") +
                "\n");
  EXPECT_EQ(test::read_text(config), hostile);
  EXPECT_EQ(test::read_text(t.sb.data_dir() / ".docker/config.json"), "{}\n");
}

}  // namespace
}  // namespace qz
