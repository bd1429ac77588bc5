/*
 * Runs the compose helpers against a fake docker client in a sandbox and checks command lines,
 * failure kinds, returned errors and log lines. Tests that start a client build their own
 * ComposeTest, set the fake's replies or the environment, make the call, and then read back the
 * recorded calls and the log. The failure-kind tests need no sandbox: they feed in message texts
 * and compare both the narrow predicate and the overall kind. Expected texts are matched word for
 * word, so a reworded message in the helpers must be changed here too.
 */
#include "core/hub_manager/compose.h"

#include <gtest/gtest.h>

#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using test::FakeReply;
using test::log_entries;

// One address serves as the setting, as the fake's registered engine and as the docker_host
// expected of a recorded call, so these must stay the same string.
const std::string kEngine = "unix:///fake/compose.sock";

// A plain struct and not a gtest fixture: tests use TEST and construct it as a local, which lets a
// loop take a new sandbox for each case.
struct ComposeTest : DockerSandbox {
  ComposeTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    docker.set_compose_version("2.40.3");
  }
  fs::path data() const { return sb.data_dir(); }
};

TEST(ComposeCommand, FixedFormEnvFileTrimmedOnlyInEnvironment) {
  ComposeTest t;
  // A trailing space stays in the argument; ENV_FILE carries the trimmed
  // text. Invalid UTF-8 is replaced in both.
  const fs::path env_file = t.sb.root() / "stack dir/.env.dev ";
  // The byte 0xFF never occurs in valid UTF-8, which forces the replacement. The escape ends at
  // the dot; a hex digit placed right after it would be read as part of the escape.
  const fs::path compose_file = t.sb.root() / "stack dir/compose-\xff.yml";
  const ComposeCommand cmd = compose_command(compose_file, env_file, {"up", "-d", "--remove-orphans", "qz-hub-queue"});
  const std::string lossy_compose = t.sb.root().string() + "/stack dir/compose-\uFFFD.yml";
  // The project options come before the subcommand, because Compose takes them as global flags;
  // the caller's arguments follow unchanged.
  const std::vector<std::string> want = {
      "compose", "--env-file", env_file.string(),  "--project-name", "qz-hub", "-f", lossy_compose,
      "up",      "-d",         "--remove-orphans", "qz-hub-queue"};
  EXPECT_EQ(cmd.args, want);

  Result<ProcessOutput> run = run_compose(cmd);
  // A client that could not be run is an error of the Result; one that ran and failed is a Result
  // with a nonzero exit code. Hence two checks, the first fatal because the next line
  // dereferences.
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text();
  const auto calls = t.docker.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The same list again, now as the client received it: the spaces in both paths split no
  // argument.
  EXPECT_EQ(calls[0].argv, want);
  EXPECT_EQ(calls[0].env_file, t.sb.root().string() + "/stack dir/.env.dev");
  EXPECT_EQ(calls[0].docker_host, kEngine);
}

TEST(ComposeCommand, ExitCodeTextIsDecimalOrNoneForSignal) {
  ProcessOutput exited;
  exited.exit_code = 125;
  ProcessOutput killed;
  // Only the signal is set: a killed process has no exit code of its own to print, even though the
  // field still exists.
  killed.signal = 9;
  EXPECT_EQ(exit_code_text(exited), "125");
  EXPECT_EQ(exit_code_text(killed), "None");
}

// The client's words for a missing compose file make a start failure
// transient.
TEST(ComposeFailureKind, MissingComposeFileIsTransient) {
  // The match needs both "compose" and the missing-file phrase, and it is case-sensitive: the
  // third text lacks the first part, the fourth differs from the second only in capitals, and the
  // fifth has "compose" without the phrase.
  const struct {
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"  stat docker-compose.yml: no such file or directory  ", ErrorKind::transient},
      {"compose: no such file or directory", ErrorKind::transient},
      {"no such file or directory", ErrorKind::other},
      {"Compose: No such file or directory", ErrorKind::other},
      {"docker compose up -d failed. port is already allocated", ErrorKind::other},
  };
  for (const auto& c : cases) {
    // The overall kind can be transient through another rule as well, so the predicate is checked
    // by itself to show which rule matched.
    EXPECT_EQ(is_compose_missing_error(c.text), c.kind == ErrorKind::transient) << c.text;
    EXPECT_EQ(compose_failure_kind(c.text), c.kind) << c.text;
  }
}

// A registry or network that cannot be reached, as the client and Compose
// print it, makes a start failure transient; a registry that answers and
// refuses, and the stack's own failures, do not.
TEST(ComposeFailureKind, AnUnreachableRegistryOrNetworkIsTransient) {
  // The daemon's prefix "Error response from daemon" stands in both groups and so must not decide.
  // The bind and disk-space rows guard against taking a local failure for a network one.
  const struct {
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp 127.0.0.1:5000: connect: "
       "connection refused",
       ErrorKind::transient},
      {"Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup "
       "registry-1.docker.io on 127.0.0.53:53: no such host",
       ErrorKind::transient},
      {"qz-hub Error failed to resolve reference \"docker.io/library/postgres:14\": failed to do request: Head "
       "\"https://registry-1.docker.io/v2/library/postgres/manifests/14\": dial tcp 104.16.0.1:443: i/o timeout",
       ErrorKind::transient},
      {"Error response from daemon: Get \"https://registry-1.docker.io/v2/\": net/http: TLS handshake timeout",
       ErrorKind::transient},
      {"Error response from daemon: Get \"https://registry-1.docker.io/v2/\": net/http: request canceled while "
       "waiting for connection (Client.Timeout exceeded while awaiting headers)",
       ErrorKind::transient},
      {"Error response from daemon: Get \"https://registry-1.docker.io/v2/\": context deadline exceeded",
       ErrorKind::transient},
      {"dial tcp: lookup registry-1.docker.io: Temporary failure in name resolution", ErrorKind::transient},
      {"Get \"https://ghcr.io/v2/\": proxyconnect tcp: dial tcp 10.0.0.1:3128: connect: no route to host",
       ErrorKind::transient},
      {"connect: network is unreachable", ErrorKind::transient},
      {"read tcp 10.0.0.2:51234->104.16.0.1:443: read: connection reset by peer", ErrorKind::transient},
      {"Error response from daemon: pull access denied for qz-hub, repository does not exist or may require "
       "'docker login'",
       ErrorKind::other},
      {"Error response from daemon: manifest for postgres:99 not found: manifest unknown", ErrorKind::other},
      {"Error response from daemon: unauthorized: authentication required", ErrorKind::other},
      {"Error starting userland proxy: listen tcp4 0.0.0.0:80: bind: address already in use", ErrorKind::other},
      {"write /var/lib/docker/tmp/x: no space left on device", ErrorKind::other},
  };
  for (const auto& c : cases) {
    // compose_up also calls this predicate directly on the error of whichever step failed, so it
    // has to be right without compose_failure_kind around it.
    EXPECT_EQ(is_unreachable_network_error(c.text), c.kind == ErrorKind::transient) << c.text;
    EXPECT_EQ(compose_failure_kind(c.text), c.kind) << c.text;
  }
}

TEST(PullStackImages, OutcomesAndLogLines) {
  // The rows fix how output becomes text: it is trimmed, a single stream stands alone, two streams
  // get labels as in "stdout: a | stderr: b", and the exit code is named only when both are empty.
  const struct {
    FakeReply reply;
    std::optional<std::string> error;  // none: success
    // On failure this is still the opening line: the pull returns its error and leaves logging it
    // to the caller.
    std::string last_log;
  } cases[] = {
      {{}, std::nullopt, "hub.start: docker compose pull succeeded."},
      {{.stdout_text = " Pulled qz-hub \n", .stderr_text = ""},
       std::nullopt,
       "hub.start: docker compose pull succeeded. Pulled qz-hub"},
      {{.stdout_text = "", .stderr_text = "", .exit = 1},
       "docker compose pull failed with exit code 1",
       "hub.start: Pulling stack images before startup…"},
      {{.stdout_text = "", .stderr_text = "", .exit = 0, .hang_seconds = 0, .signal = 9},
       "docker compose pull failed with exit code None",
       "hub.start: Pulling stack images before startup…"},
      {{.stdout_text = "", .stderr_text = "manifest unknown\n", .exit = 18},
       "docker compose pull failed. manifest unknown",
       "hub.start: Pulling stack images before startup…"},
      {{.stdout_text = "a", .stderr_text = "b", .exit = 1},
       "docker compose pull failed. stdout: a | stderr: b",
       "hub.start: Pulling stack images before startup…"},
  };
  for (const auto& c : cases) {
    // A new sandbox for each case keeps the call count at one and the opening line first in the
    // log.
    ComposeTest t;
    t.docker.set_compose_reply("pull", c.reply);
    const fs::path compose_file = t.data() / "docker-compose.yml";
    const fs::path env_file = t.data() / ".env.dev";
    const Status status = pull_stack_images(compose_file, env_file, t.data());
    SCOPED_TRACE(c.reply.stdout_text + "|" + c.reply.stderr_text + "|" + std::to_string(c.reply.exit));
    if (c.error) {
      // Fatal, since error() is read next; it leaves the whole test, so the remaining cases do not
      // run.
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), *c.error);
    } else {
      EXPECT_TRUE(status.ok()) << status.error();
    }
    const auto entries = log_entries(t.data());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "hub.start: Pulling stack images before startup…");
    EXPECT_EQ(entries.back(), c.last_log);
    // The pull names no services: the profiles of the environment file decide.
    const auto calls = t.docker.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv.back(), "pull");
    // Eight is "compose", three options with their values, and "pull": 1 + 6 + 1. A service name
    // would make it nine.
    EXPECT_EQ(calls[0].argv.size(), 8u);
  }
}

TEST(PullStackImages, ClientThatCannotStartIsReportedWithoutLogging) {
  ComposeTest t;
  // Nothing on PATH (so no real client either); the located program is a
  // file that is not executable.
  t.sb.set_env("PATH", t.sb.bin().string());
  // With the fake gone from the only PATH directory, the lookup has to fall back to the install
  // directories, where the next line puts the unusable file.
  fs::remove(t.sb.bin() / "docker");
  test::write_text(t.docker.install_dirs().front() / "docker", "not a program");
  const Status status = pull_stack_images(t.data() / "c.yml", t.data() / ".env.dev", t.data());
  ASSERT_FALSE(status.ok());
  // Error 13 is EACCES, the system's answer to executing a file without execute permission; a
  // client not found at all would give a different error.
  EXPECT_EQ(status.error(), "Failed to run docker compose pull: Permission denied (os error 13)");
  // The opening line is written before the client is launched, so it is present even here, and it
  // stays the only entry.
  EXPECT_EQ(log_entries(t.data()), std::vector<std::string>{"hub.start: Pulling stack images before startup…"});
}

}  // namespace
}  // namespace qz
