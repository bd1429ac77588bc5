// `quorvel-hub --detached` as a user runs it: the built executable against
// the stand-in `docker`, with its own home folder.
#include "app/headless.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/host/env_file.h"
#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/launch_mode.h"
#include "core/hub_manager/markers.h"
#include "core/platform/paths.h"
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
    // A folder with content where the listener's token file belongs: the
    // update listener that a successful start spawns cannot write its token
    // and ends at once, instead of outliving the test on the shared port.
    fs::create_directories(data / "state" / "update-listener.token" / "keep");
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
      "Quorvel Hub needs Docker Compose 2.33 or newer. This computer has Compose 2.32.0. Where your distribution's "
      "own packages are older (as on Debian 12 and current Ubuntu LTS releases), install Docker Engine and its "
      "Compose plugin from Docker's own packages for your distribution, as Docker's install guide for it describes. "
      "Then start the Hub again.";
  const ProcessOutput out = t.run();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stdout_bytes, "");
  ASSERT_GE(out.stderr_bytes.size(), text.size() + 1);
  EXPECT_EQ(out.stderr_bytes.substr(out.stderr_bytes.size() - text.size() - 1), text + "\n");
  EXPECT_EQ(test::read_text(t.data / START_FAILED_MARKER), text);
}

// Compose quotes a value it cannot read in its own errors ("Invalid
// template: …"); no secret of the stack's environment file may reach the
// log, the failure marker or standard error, in any form Compose prints it.
TEST(DetachedProcess, SecretsQuotedByComposeNeverLeaveTheProcess) {
  Detached t;
  fs::create_directories(t.data);
  const fs::path env = t.data / ".env.dev";
  test::write_text(env, "POSTGRES_PASSWORD=Sekr3t${oops\nRABBITMQ_PASSWORD=R4bb\"it\\q\nJWT_SECRET=jwt-S3cret\n");
  const FakeReply refused{"",
                          "failed to read " + env.string() +
                              ": Invalid template: \"Sekr3t${oops\"\n"
                              "RABBITMQ_PASSWORD: \"R4bb\\\"it\\\\q\" JWT_SECRET: jwt-S3cret\n",
                          1};
  for (const char* verb : {"pull", "up", "down"}) t.docker.set_compose_reply(verb, refused);
  const ProcessOutput out = t.run();
  EXPECT_EQ(out.exit_code, 1);
  const std::string log = test::read_text(desktop_log_path(t.data));
  const std::string marker = test::read_text(t.data / START_FAILED_MARKER);
  // The errors themselves are kept, without the secrets.
  EXPECT_NE(marker.find("Invalid template: \"[redacted]\""), std::string::npos) << marker;
  EXPECT_NE(log.find("RABBITMQ_PASSWORD: \"[redacted]\" JWT_SECRET: [redacted]"), std::string::npos) << log;
  for (const std::string piece : {"Sekr3t", "R4bb", "jwt-S3cret"}) {
    EXPECT_EQ(log.find(piece), std::string::npos) << piece << "\n" << log;
    EXPECT_EQ(marker.find(piece), std::string::npos) << piece << "\n" << marker;
    EXPECT_EQ(out.stderr_bytes.find(piece), std::string::npos) << piece << "\n" << out.stderr_bytes;
  }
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

// A computer without a Docker client: the start fails with its reason,
// having looked the program up once, not once for every Docker call.
TEST(DetachedProcess, WithoutDockerLooksTheProgramUpOnce) {
  test::Sandbox sb;
  const fs::path asked = sb.root() / "which-runs";
  sb.add_program("which", "#!/bin/sh\necho \"$*\" >> '" + asked.string() + "'\nexit 1\n");
  // Nothing but the stand-ins on PATH, and the fixed folders moved away
  // from the clients this machine has.
  sb.set_env("PATH", sb.bin().string());
  sb.set_env("QZ_TEST_DOCKER_INSTALL_DIRS", (sb.root() / "no-docker").string());
  const auto out = run_process(QZ_HUB_BINARY, {"--detached"}, ProcessOptions{.time_limit = Millis{120000}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 1) << out->stdout_bytes << out->stderr_bytes;
  EXPECT_NE(out->stderr_bytes, "");
  EXPECT_EQ(test::read_text(asked), "docker\n");
}

// The data folder a user may hand us: `.env` missing, so `.env.dev` alone
// holds the secrets, and no engine answering. A file that cannot be read is
// refused with one line and left as it was; a Latin-1 comment costs only its
// own line, never a secret.
TEST(DetachedProcess, HostileStackFilesNeverCostTheSecrets) {
  const std::string secrets = "JWT_SECRET=jwt-kept\nPOSTGRES_PASSWORD=pg-kept\nRABBITMQ_PASSWORD=mq-kept\n";
  const std::string refusal_tail =
      ". It holds the Hub's passwords and keys, so the Hub will not start rather than replace them. Repair the file "
      "or restore it from a backup, then start the Hub again. Details are in ";
  const struct {
    const char* what;
    std::string text;
    bool oversized;       // zeros appended past 64 MiB
    std::string refusal;  // "" = the file reads; the start fails at the engine
  } cases[] = {
      {"Latin-1 comment", "# mot de passe chang\xe9 le 3 mai\n" + secrets + "QZ_TELEMETRY=off\n", false, ""},
      {"Latin-1 password",
       "JWT_SECRET=jwt-kept\nPOSTGRES_PASSWORD=pa\xdf"
       "wort\n",
       false, "the POSTGRES_PASSWORD line is not valid UTF-8 text"},
      {"over 64 MiB", secrets, true, "file is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::DockerSandbox t;
    t.sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    t.docker.add_engine(kEngine);
    t.docker.set_engine(kEngine, {{"down", true}});
    const fs::path env = t.sb.data_dir() / ".env.dev";
    test::write_text(env, c.text);
    if (c.oversized) fs::resize_file(env, (64u << 20) + 1);
    struct stat before;
    ASSERT_EQ(::stat(env.c_str(), &before), 0);

    const auto out = run_process(QZ_HUB_BINARY, {"--detached"}, ProcessOptions{.time_limit = Millis{120000}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_EQ(out->stdout_bytes, "");
    // One line, and never a secret in it.
    EXPECT_EQ(std::count(out->stderr_bytes.begin(), out->stderr_bytes.end(), '\n'), 1) << out->stderr_bytes;
    EXPECT_TRUE(out->stderr_bytes.ends_with("\n"));
    for (const char* secret : {"jwt-kept", "pg-kept", "pa\xdf"}) {
      EXPECT_EQ(out->stderr_bytes.find(secret), std::string::npos) << secret;
    }

    if (!c.refusal.empty()) {
      EXPECT_EQ(out->stderr_bytes, "Cannot read " + env.string() + ": " + c.refusal + refusal_tail +
                                       desktop_log_path(t.sb.data_dir()).string() + ".\n");
      struct stat after;
      ASSERT_EQ(::stat(env.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      if (!c.oversized) {
        EXPECT_EQ(test::read_text(env), c.text);
      }
      EXPECT_FALSE(fs::exists(t.sb.data_dir() / ".env"));
      continue;
    }
    const EnvMap kept = parse_env_file(env);
    for (const auto& [key, value] : std::map<std::string, std::string>{{"JWT_SECRET", "jwt-kept"},
                                                                       {"POSTGRES_PASSWORD", "pg-kept"},
                                                                       {"RABBITMQ_PASSWORD", "mq-kept"},
                                                                       {"QZ_TELEMETRY", "off"}}) {
      EXPECT_EQ(env_get(kept, key), value) << key;
    }
  }
}

// A data folder a user (or an accident) left in a shape the launch must
// survive: with no reachable engine, every row ends with status 1 and one
// clear line on standard error, never a hang or a crash, and the user's
// files are as they were.
TEST(DetachedProcess, HostileDataFolderEndsWithOneClearLineAndKeepsTheUsersFiles) {
  const std::string no_engine = std::string(DOCKER_NOT_RUNNING_LINUX);
  const struct {
    const char* why;
    std::function<void(const fs::path& data)> setup;
    bool run_from_data;  // the executable lives in the data folder itself
    std::string line;    // "@" stands for the data folder
    std::function<void(const fs::path& data)> check;
  } cases[] = {
      {"the executable's folder is the data folder",
       [](const fs::path& data) { test::write_text(data / "docker-compose.prod.yml", "# the user's compose\n"); }, true,
       no_engine,
       [](const fs::path& data) {
         EXPECT_EQ(test::read_text(data / "docker-compose.prod.yml"), "# the user's compose\n");
       }},
      {"the user's notes in a folder where the router's file belongs",
       [](const fs::path& data) {
         test::write_text(data / "state/traefik/dynamic/dynamic.yml/my-notes.txt", "mine\n");
       },
       false,
       "Failed to prepare Traefik runtime state: The folder @/state/traefik/dynamic/dynamic.yml stands where a file "
       "belongs and is not empty. Move it elsewhere, then start again. Details are in @/logs/desktop.log.",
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
       "Cannot read @/.env.dev: not a regular file (it is a FIFO). It holds the Hub's passwords and keys, so the Hub "
       "will not start rather than replace them. Repair the file or restore it from a backup, then start the Hub "
       "again. Details are in @/logs/desktop.log.",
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
    for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + data.string().size())) {
      line.replace(at, 1, data.string());
    }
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

// A second headless start while another process starts the stack touches
// nothing: above all, its pre-start cleanup never takes the stack down.
TEST(DetachedProcess, AStartRunningElsewhereMakesThisOneADuplicate) {
  Detached t;
  fs::create_directories(t.data);
  const int held = ::open((t.data / START_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // As a start writes it: the holder's process id (this test's, which runs).
  const std::string record = start_lock_record(::getpid());
  ASSERT_EQ(::write(held, record.data(), record.size()), static_cast<ssize_t>(record.size()));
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
                "Docker engine selection failed: No reachable Docker engine found. Start the Docker engine (sudo "
                "systemctl start docker) and try again. Details are in " +
                desktop_log_path(t.sb.data_dir()).string() + ".\n");
  EXPECT_EQ(test::read_text(config), hostile);
  EXPECT_EQ(test::read_text(t.sb.data_dir() / ".docker/config.json"), "{}\n");
}

// Debian's own engine without the Compose plugin: the start is refused
// before the stack's compose calls with what it needs and where to get it,
// never as a failing database.
TEST(DetachedProcess, AnEngineWithoutTheComposePluginIsRefusedWithWhereToGetIt) {
  Detached t;
  t.docker.set_compose_version(std::nullopt);
  const std::string text =
      "Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later, and `docker compose` does not run on "
      "this computer (docker: 'compose' is not a docker command.). Where your distribution's own packages are older "
      "(as on Debian 12 and current Ubuntu LTS releases), install Docker Engine and its Compose plugin from Docker's "
      "own packages for your distribution, as Docker's install guide for it describes. Then start the Hub again.";
  const ProcessOutput out = t.run();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(out.stderr_bytes, text + "\n");
  EXPECT_EQ(test::read_text(t.data / START_FAILED_MARKER), text);
  // Nothing of the stack was brought up or asked of the database.
  for (const test::FakeDockerCall& c : t.docker.calls()) {
    EXPECT_EQ(std::find(c.argv.begin(), c.argv.end(), "up"), c.argv.end()) << c.argv.back();
    EXPECT_EQ(std::find(c.argv.begin(), c.argv.end(), "exec"), c.argv.end()) << c.argv.back();
  }
}

// No engine at all, from a terminal: the advice names the Docker engine (a
// Linux user has no Docker Desktop) and the log file (a terminal has no
// tray).
TEST(DetachedProcess, WithoutAnEngineNamesTheDockerEngineAndTheLogFile) {
  test::DockerSandbox t;  // no engine answers, none is named
  const auto out = run_process(QZ_HUB_BINARY, {"--detached"}, ProcessOptions{.time_limit = Millis{120000}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->stdout_bytes, "");
  const fs::path log = desktop_log_path(t.sb.data_dir());
  EXPECT_EQ(out->stderr_bytes,
            "Docker engine selection failed: No reachable Docker engine found. Start the Docker engine (sudo "
            "systemctl start docker) and try again. Details are in " +
                log.string() + ".\n");
  EXPECT_NE(test::read_text(log).find("Docker engine selection failed: No reachable Docker engine found."),
            std::string::npos);
  // Passing: the next start may simply find the engine.
  EXPECT_FALSE(fs::exists(t.sb.data_dir() / START_FAILED_MARKER));
}

}  // namespace
}  // namespace qz
