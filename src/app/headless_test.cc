// `quorvel-hub --detached` as a user runs it: the built executable against
// the stand-in `docker`, with its own home folder.
#include "app/headless.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub_manager/launch_mode.h"
#include "core/hub_manager/markers.h"
#include "core/util/process.h"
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

// A data folder a user (or an accident) left in a shape the launch must
// survive: with no reachable engine, every row ends with status 1 and one
// clear line on standard error, never a hang or a crash, and the user's
// files are as they were.
TEST(DetachedProcess, HostileDataFolderEndsWithOneClearLineAndKeepsTheUsersFiles) {
  const std::string no_engine = "Docker is not running \u2014 please start Docker Desktop and try again.";
  const struct {
    const char* why;
    std::function<void(const fs::path& data)> setup;
    bool run_from_data;  // the executable lives in the data folder itself
    std::string line;    // "@" stands for the data folder
    std::function<void(const fs::path& data)> check;
  } cases[] = {
      {"the executable's folder is the data folder",
       [](const fs::path& data) { test::write_text(data / "docker-compose.prod.yml", "# the user's compose\n"); },
       true, no_engine,
       [](const fs::path& data) {
         EXPECT_EQ(test::read_text(data / "docker-compose.prod.yml"), "# the user's compose\n");
       }},
      {"the user's notes in a folder where the router's file belongs",
       [](const fs::path& data) {
         test::write_text(data / "state/traefik/dynamic/dynamic.yml/my-notes.txt", "mine\n");
       },
       false,
       "Failed to prepare Traefik runtime state: The folder @/state/traefik/dynamic/dynamic.yml stands where a file "
       "belongs and is not empty. Move it elsewhere, then start again. Open tray \u2192 View Logs for details.",
       [](const fs::path& data) {
         EXPECT_EQ(test::read_text(data / "state/traefik/dynamic/dynamic.yml/my-notes.txt"), "mine\n");
       }},
      {"a dangling link at the router's static file",
       [](const fs::path& data) {
         fs::create_directories(data / "state/traefik/config");
         fs::create_symlink(data / "gone.yml", data / "state/traefik/config/traefik.yml");
       },
       false, no_engine,
       [](const fs::path& data) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "state/traefik/config/traefik.yml")));
       }},
      {"a FIFO at the environment file",
       [](const fs::path& data) { ASSERT_EQ(::mkfifo((data / ".env.dev").c_str(), 0600), 0); }, false,
       "Failed to read @/.env.dev: not a regular file (it is a FIFO) Open tray \u2192 View Logs for details.",
       [](const fs::path& data) {
         EXPECT_TRUE(fs::is_fifo(data / ".env.dev"));
         EXPECT_FALSE(fs::exists(data / ".env"));
       }},
      {"a FIFO at the Hub's settings file",
       [](const fs::path& data) {
         fs::create_directories(data / "state");
         ASSERT_EQ(::mkfifo((data / "state/settings.json").c_str(), 0600), 0);
       },
       false, no_engine, [](const fs::path& data) { EXPECT_TRUE(fs::is_fifo(data / "state/settings.json")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::DockerSandbox t;
    const fs::path data = t.sb.data_dir();
    t.sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    t.docker.add_engine(kEngine);
    t.docker.set_engine(kEngine, {{"down", true}});
    fs::create_directories(data);
    c.setup(data);
    std::string binary = QZ_HUB_BINARY;
    if (c.run_from_data) {
      const fs::path in_data = data / "quorvel-hub";
      std::error_code ec;
      fs::create_hard_link(binary, in_data, ec);
      if (ec) fs::copy_file(binary, in_data);
      binary = in_data.string();
    }
    std::string line = c.line;
    if (const std::size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, data.string());
    // Twice: a second launch must not undo what the first kept.
    for (int launch = 0; launch < 2; ++launch) {
      const auto out = run_process(binary, {"--detached"}, ProcessOptions{.time_limit = Millis{120000}});
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_FALSE(out->timed_out) << "the launch hung";
      EXPECT_EQ(out->exit_code, 1) << out->stderr_bytes;
      EXPECT_EQ(out->stdout_bytes, "");
      EXPECT_EQ(out->stderr_bytes, line + "\n");
      c.check(data);
    }
  }
}

}  // namespace
}  // namespace qz
