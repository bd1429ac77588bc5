/*
 * Runs the whole setup step in a temporary sandbox and checks what it leaves behind: files in the
 * data folder, log entries, registered paths and the hooks it called. The fixture supplies hooks
 * that only append a line of text to one list, so comparing that list checks which tasks started,
 * with what, and in what order. A test arranges its sandbox first (files, environment variables, a
 * scripted Docker), then calls the fixture's run, then reads the results. The table-driven tests
 * build a new fixture for every row, so one row's files do not reach the next.
 */
#include "app/desktop_setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fake_main_window.h"
#include "core/hub_manager/launch_mode.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/fake_docker.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Setup against a sandbox whose `docker` answers nothing, with hooks that
// record what setup started.
struct SetupRun {
  test::Sandbox sb;
  test::FakeMainWindow window;
  // One entry per hook call, in call order. Tests compare the whole list, so an extra, missing or
  // reordered start fails them.
  std::vector<std::string> started;
  // Whatever a row's arrangement must keep alive for the run.
  std::shared_ptr<void> keep;

  // The stub fails at once, so no test reaches a real engine. Preparation still succeeds with it:
  // the first test expects traefik_changed=true, which the fallback after a failed preparation
  // does not report.
  SetupRun() { sb.add_program("docker", "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n"); }

  // The default holds the program's name alone. Setup skips element 0 of the arguments, so such a
  // run records no "link" entry.
  Status run(std::vector<std::string> args = {"/opt/hub/quorvel-hub"}) {
    // The lambdas capture this and write into the fixture. They are called while setup_desktop
    // runs on this thread, so the fixture outlives them.
    SetupHooks hooks{
        .window = window.view(),
        .resource_dir = [this]() -> Result<fs::path> { return sb.root() / "resources"; },
        .launch_args = std::move(args),
        .start_health_poller =
            [this](const HubPaths& paths, bool stack_dev) {
              // Only file names are recorded, which keeps the expected text free of the sandbox's
              // path: "poller compose.yml dev.env dev" in stack-dev mode, without the last word
              // otherwise.
              started.push_back("poller " + paths.compose_file.filename().string() + " " +
                                paths.env_file.filename().string() + (stack_dev ? " dev" : ""));
            },
        .spawn_update_listener = [this] { started.push_back("listener"); },
        .start_auto_start =
            [this](const HubPaths& paths, bool traefik_changed) {
              started.push_back("auto-start " + paths.compose_file.filename().string() +
                                (traefik_changed ? " traefik" : ""));
            },
        .handle_deep_link = [this](const std::string& arg) { started.push_back("link " + arg); },
    };
    return setup_desktop(hooks);
  }

  // Matches the text anywhere within a log entry, not only at its beginning, and reads the log
  // afresh on each call.
  bool logged(const std::string& start) const {
    const std::vector<std::string> log = test::log_entries(sb.data_dir());
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& e) { return e.find(start) != std::string::npos; });
  }
};

// Whether another open file description can take the lock now.
bool lock_is_free(const fs::path& file) {
  // Without O_CREAT the probe cannot create the lock file itself. A file that does not open counts
  // as not free.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // flock belongs to the open file description, so this second open conflicts with setup's lock
  // even inside the same process. LOCK_NB makes it answer at once instead of waiting.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(DesktopSetup, PreparesTheDataFolderHoldsTheLockAndStartsTheTasks) {
  SetupRun s;
  const fs::path data = s.sb.data_dir();
  // Three arguments give two links: element 0 is skipped, and "second" is passed on although it is
  // no URL, as setup does not filter what it hands over.
  ASSERT_TRUE(s.run({"/opt/hub/quorvel-hub", "qzhub://pair?code=AB12CD", "second"}).ok());
  EXPECT_EQ(test::read_text(data / LAUNCH_MODE_FILE), "desktop\n");
  EXPECT_FALSE(lock_is_free(data / DESKTOP_WINDOW_LOCK_FILE)) << "the desktop-window lock is held";
  EXPECT_TRUE(s.logged("setup: Desktop setup completed. compose=" + (data / "docker-compose.prod.yml").string() +
                       " env=" + (data / ".env.dev").string() +
                       " traefik_changed=true traefik_repaired_conflicts=false"));
  // The poller comes first because setup starts it before preparing the folder. The links come
  // last, after the auto-start.
  const std::vector<std::string> want = {"poller docker-compose.prod.yml .env.dev", "listener",
                                         "auto-start docker-compose.prod.yml traefik", "link qzhub://pair?code=AB12CD",
                                         "link second"};
  EXPECT_EQ(s.started, want);
  ASSERT_TRUE(desktop_hub_paths().has_value());
  EXPECT_EQ(desktop_hub_paths()->env_file, data / ".env.dev");
}

TEST(DesktopSetup, GoesOnWhenAnotherProcessHoldsTheLock) {
  SetupRun s;
  const fs::path data = s.sb.data_dir();
  fs::create_directories(data);
  // A different mode is written beforehand so that the final "desktop" can only come from this
  // run.
  test::write_text(data / LAUNCH_MODE_FILE, "detached\n");
  // Another open file description stands for another process.
  const int other = ::open((data / DESKTOP_WINDOW_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // The other descriptor stays open for the whole run and is closed before the assertions, which
  // may leave the test early.
  const Status done = s.run();
  ::close(other);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(test::read_text(data / LAUNCH_MODE_FILE), "desktop\n");
}

TEST(DesktopSetup, WithoutTheMainWindowFailsBeforeTouchingAnything) {
  SetupRun s;
  s.window.window = std::nullopt;
  const Status done = s.run();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "main window not found");
  // setup_desktop returns after its window part fails, so the hub part, which starts the poller
  // and prepares the folder, is not entered.
  EXPECT_FALSE(fs::exists(s.sb.data_dir()));
  EXPECT_TRUE(s.started.empty());
}

// A preparation of the data folder that fails leaves the window to show it:
// the reason waits in the start-failed marker, which the start page shows as
// a failed start, and the launch goes on with the folder's usual paths. A
// registry or network that cannot be reached is not kept: the marker would
// hold every automatic start off once the network is back. Only a failure
// that leaves no marker to write ends the launch.
TEST(DesktopSetup, APreparationFailureIsKeptAsAFailedStartForTheWindowUnlessTheNetworkIsAway) {
  // The three registry rows share this beginning, so only the text after it decides whether the
  // failure counts as transient.
  const std::string no_image = "Unable to find image 'alpine:3.20' locally\ndocker: Error response from daemon: ";
  // The write probe and the repair both need the image; the stand-in
  // answers both with `pull_error`.
  const auto offline = [](std::string pull_error) {
    // The text is captured by value because the returned function runs later, in the row loop,
    // when offline's own parameter is gone.
    return [pull_error](SetupRun& s) {
      auto docker = std::make_shared<test::FakeDocker>(s.sb.bin(), s.sb.root() / "fake-docker");
      const std::string engine = "unix:///fake/offline.sock";
      docker->add_engine(engine);
      // 125 is the exit code `docker run` uses when Docker itself fails, as opposed to the command
      // in the container.
      docker->answer_prefix({"run", "--rm"}, {{.stderr_text = pull_error + "\n", .exit = 125}});
      s.sb.set_env("DOCKER_HOST", engine);
      s.sb.set_env("QZ_HUB_DOCKER_HOST", engine);
      // The fake is created inside the arrangement but needed during run, so the fixture takes
      // shared ownership of it.
      s.keep = docker;
    };
  };
  // A row with set_up false ends right after its error and started list are checked, so its kept
  // value is not read.
  struct Row {
    const char* why;
    std::function<void(SetupRun&)> arrange;
    bool set_up;         // setup returns success
    bool kept;           // the failure waits in the marker
    std::string reason;  // start of the failure's text, or of setup's error
  };
  const Row rows[] = {
      {"the registry refuses the connection",
       offline(no_image +
               "Get \"https://registry-1.docker.io/v2/\": dial tcp 127.0.0.1:443: connect: connection refused."),
       true, false, "Docker permission repair failed for "},
      {"the registry's name does not resolve",
       offline(no_image +
               "Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup registry-1.docker.io: no such host."),
       true, false, "Docker permission repair failed for "},
      {"the registry refuses the image",
       offline(no_image +
               "pull access denied for alpine, repository does not exist or may require 'docker login': denied: "
               "requested access to the resource is denied."),
       true, true, "Docker permission repair failed for "},
      {"the environment file is a folder",
       [](SetupRun& s) { fs::create_directories(s.sb.data_dir() / ".env.dev" / "x"); }, true, true, ""},
      {"the data folder is a file: not even the marker can be written",
       [](SetupRun& s) {
         // The parent must exist before a plain file can take the data folder's place. With that
         // file there, neither the folder nor a marker inside it can be created.
         fs::create_directories(s.sb.data_dir().parent_path());
         test::write_text(s.sb.data_dir(), "not a folder");
       },
       false, true, "Failed to create "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    SetupRun s;
    row.arrange(s);
    const fs::path data = s.sb.data_dir();
    const Status done = s.run({"/opt/hub/quorvel-hub", "qzhub://pair?code=AB12CD"});
    ASSERT_EQ(done.ok(), row.set_up) << (done.ok() ? "" : done.error());
    if (!row.set_up) {
      EXPECT_TRUE(done.error().starts_with(row.reason)) << done.error();
      // The poller starts before the preparation, so it is the one entry even when setup then
      // gives up.
      EXPECT_EQ(s.started, std::vector<std::string>{"poller docker-compose.prod.yml .env.dev"});
      continue;
    }
    if (row.kept) {
      const std::string marker = test::read_text(data / ".start-failed");
      EXPECT_TRUE(marker.starts_with(row.reason)) << marker;
      // The row with an empty reason passes the prefix check with any text, so this line is what
      // requires a recorded cause there.
      EXPECT_FALSE(marker.empty());
      // Only the marker's first line is compared. Without a line break, find returns npos and
      // substr yields the whole text.
      EXPECT_TRUE(s.logged("setup: Hub data folder preparation failed: " + marker.substr(0, marker.find('\n'))))
          << test::read_text(desktop_log_path(data));
    } else {
      EXPECT_FALSE(fs::exists(data / ".start-failed")) << test::read_text(data / ".start-failed");
      EXPECT_TRUE(s.logged("setup: Hub data folder preparation failed (transient, not kept): " + row.reason))
          << test::read_text(desktop_log_path(data));
    }
    EXPECT_EQ(test::read_text(data / LAUNCH_MODE_FILE), "desktop\n");
    // The auto-start entry lacks " traefik" here: after a failed preparation setup goes on with a
    // substitute result that does not set traefik_changed.
    const std::vector<std::string> want = {"poller docker-compose.prod.yml .env.dev", "listener",
                                           "auto-start docker-compose.prod.yml", "link qzhub://pair?code=AB12CD"};
    EXPECT_EQ(s.started, want);
    ASSERT_TRUE(desktop_hub_paths().has_value());
    EXPECT_EQ(desktop_hub_paths()->compose_file, data / "docker-compose.prod.yml");
    EXPECT_EQ(desktop_hub_paths()->env_file, data / ".env.dev");
  }
}

// The mode column also varies the accepted words: " Yes " shows that surrounding blanks and letter
// case do not matter.
TEST(DesktopSetup, StackDevModeChecksTheDevelopersFilesAndOnlyAttaches) {
  const struct {
    const char* why;
    const char* mode;
    std::optional<std::string> compose, env;  // "@" stands for a file that exists
    std::string want_error;
  } rows[] = {
      {"only the env path", " Yes ", std::nullopt, "@", "QZ_HUB_STACK_DEV_COMPOSE_PATH is not set."},
      {"blank compose path", "1", "  ", "@", "QZ_HUB_STACK_DEV_COMPOSE_PATH is not set."},
      {"only the compose path", "true", "@", std::nullopt, "QZ_HUB_STACK_DEV_ENV_PATH is not set."},
      {"missing compose file", "on", "/nowhere/compose.yml", "@",
       "stack-dev compose file does not exist: /nowhere/compose.yml"},
      {"missing env file", "yes", "@", "/nowhere/.env", "stack-dev env file does not exist: /nowhere/.env"},
      {"both files", "1", "@", "@", ""},
  };
  for (const auto& row : rows) {
    SetupRun s;
    const fs::path dev = s.sb.root() / "dev";
    test::write_text(dev / "compose.yml", "services: {}\n");
    // The mounted root differs from the sandbox's data folder, so attaching refreshes the probes
    // in both and writes the "hw.probe" entry checked below.
    test::write_text(dev / "dev.env", "ROOT_FOLDER_HOST=" + (s.sb.root() / "mounted").string() + "\n");
    // Turns "@" into the real path of the given file and passes other values through. With no
    // value the variable counts as not set, and so does the blank one, which is trimmed first.
    const auto value = [&](const std::optional<std::string>& v, const char* file) -> std::optional<std::string> {
      if (v == "@") return (dev / file).string();
      return v;
    };
    s.sb.set_env("QZ_HUB_STACK_DEV", row.mode);
    s.sb.set_env("QZ_HUB_STACK_DEV_COMPOSE_PATH", value(row.compose, "compose.yml"));
    s.sb.set_env("QZ_HUB_STACK_DEV_ENV_PATH", value(row.env, "dev.env"));
    const Status done = s.run({"/opt/hub/quorvel-hub", "qzhub://pair?code=AB12CD"});
    // The launch mode is written before the developer's files are checked, so this holds for the
    // rejected rows too.
    EXPECT_EQ(test::read_text(s.sb.data_dir() / LAUNCH_MODE_FILE), "desktop\n") << row.why;
    if (!row.want_error.empty()) {
      ASSERT_FALSE(done.ok()) << row.why;
      EXPECT_EQ(done.error(), "Invalid stack-dev launch configuration: " + row.want_error) << row.why;
      continue;
    }
    ASSERT_TRUE(done.ok()) << row.why << ": " << done.error();
    EXPECT_EQ(s.started, std::vector<std::string>{"poller compose.yml dev.env dev"})
        << row.why << ": no listener, auto-start or links";
    EXPECT_EQ(desktop_hub_paths()->compose_file, dev / "compose.yml");
    // The developer's settings replace the compose and environment files only; the data folder
    // stays the Hub's own.
    EXPECT_EQ(desktop_hub_paths()->data_dir, s.sb.data_dir());
    EXPECT_TRUE(s.logged("setup: stack-dev mode active: attaching to externally managed stack (compose=" +
                         (dev / "compose.yml").string()));
    EXPECT_TRUE(s.logged("hw.probe: stack-dev host hardware probes refreshed for mounted data root " +
                         (s.sb.root() / "mounted").string()));
  }
}

TEST(DesktopSetup, StackDevModeIsOffForOtherWords) {
  for (const char* mode : {"2", "enabled", ""}) {
    SetupRun s;
    s.sb.set_env("QZ_HUB_STACK_DEV", mode);
    // Success is itself a sign of normal mode: no stack-dev paths are set here, and stack-dev mode
    // would have rejected that.
    ASSERT_TRUE(s.run().ok()) << mode;
    // The default file names and the absent " dev" show that the poller was told normal mode as
    // well.
    EXPECT_EQ(s.started.front(), "poller docker-compose.prod.yml .env.dev") << mode;
  }
}

}  // namespace
}  // namespace qz
