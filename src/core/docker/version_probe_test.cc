/*
 * Runs the version probe against a scripted docker client and checks what it makes of each
 * outcome: clean output, failure, silence and a hang. Every case sets the probe's time limit, the
 * engine address and the scripted reply first, then asks, so the probe sees all three. The last
 * test passes the probed texts on to the minimum-version checks.
 */
#include "core/docker/version_probe.h"

#include <gtest/gtest.h>

#include "core/docker/docker_versions.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

const std::string kEngine = "unix:///fake/docker.sock";

// Only the white space around the text goes: "  v2.40.3-3\n" gives "v2.40.3-3", its "v" kept.
// Words on standard error do not spoil an answer, but a non-zero exit does, even with a version
// printed.
TEST(ProbeDockerVersion, TrimmedTextOnlyOnCleanSuccess) {
  const struct {
    test::FakeReply reply;
    std::optional<std::string> expected;
  } cases[] = {
      {{.stdout_text = "  v2.40.3-3\n"}, "v2.40.3-3"},
      {{.stdout_text = "2.33.1\n", .stderr_text = "warning"}, "2.33.1"},
      {{.stdout_text = "2.33.1\n", .exit = 1}, std::nullopt},
      {{.stdout_text = " \n"}, std::nullopt},
      {{.stdout_text = "2.33.1\n", .hang_seconds = 60}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new sandbox for each case, so the single call expected below belongs to this case alone.
    test::DockerSandbox t;
    // Short only where the stand-in hangs: a loaded machine may be slow to start it.
    waits().docker_probe_limit = c.reply.hang_seconds > 0 ? Millis{300} : Millis{20000};
    t.sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    t.docker.answer({"compose", "version", "--short"}, {c.reply});
    EXPECT_EQ(probe_docker_version(COMPOSE_VERSION_QUERY), c.expected) << c.reply.stdout_text;
    // A stand-in cut off by the limit may not have logged its call yet.
    if (c.reply.hang_seconds == 0) {
      // ASSERT rather than EXPECT, because the next line reads the first call and needs it to
      // exist.
      ASSERT_EQ(t.docker.calls().size(), 1u);
      EXPECT_EQ(t.docker.calls().at(0).docker_host, kEngine);
    }
  }
}

// A refusal is a client that ran to its end and failed, in its own words;
// a client cut off by the limit refused nothing.
TEST(AskDockerVersion, TellsARefusalFromASlowOrSilentClient) {
  // 300 characters come back as 199 and an ellipsis, 200 characters in all. The ellipsis takes
  // three bytes in UTF-8, so the expected text is 202 bytes long.
  const std::string long_line(300, 'x');
  const struct {
    const char* why;
    test::FakeReply reply;
    std::optional<std::string> text;
    // A missing text does not imply a refusal: the hanging client and the one that prints only
    // blanks both expect nullopt here with false.
    bool refused;
    // The first line with words, trimmed, taken from standard error or, if that is empty, from
    // standard output; the exit status stands in when both are empty.
    std::string refusal;
  } cases[] = {
      {"no compose plugin",
       {.stderr_text = "docker: 'compose' is not a docker command.\nSee 'docker --help'\n", .exit = 1},
       std::nullopt,
       true,
       "docker: 'compose' is not a docker command."},
      {"words on standard output only",
       {.stdout_text = "\n  unknown flag: --short \n", .exit = 125},
       std::nullopt,
       true,
       "unknown flag: --short"},
      {"no words at all", {.exit = 3}, std::nullopt, true, "exit status: 3"},
      {"a long line is cut",
       {.stderr_text = long_line + "\n", .exit = 1},
       std::nullopt,
       true,
       std::string(199, 'x') + "\u2026"},
      {"cut off by the limit", {.stdout_text = "2.33.1\n", .hang_seconds = 60}, std::nullopt, false, ""},
      {"answers without words", {.stdout_text = " \n"}, std::nullopt, false, ""},
      {"answers", {.stdout_text = "v2.40.3\n"}, "v2.40.3", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::DockerSandbox t;
    waits().docker_probe_limit = c.reply.hang_seconds > 0 ? Millis{300} : Millis{20000};
    t.sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    t.docker.answer({"compose", "version", "--short"}, {c.reply});
    const DockerVersionAnswer got = ask_docker_version(COMPOSE_VERSION_QUERY);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(got.refusal, c.refusal);
  }
}

// The gate hands back the version it found too low, without a leading "v": "v2.32.9-desktop.1"
// comes out as "2.32.9-desktop.1".
TEST(ProbeDockerVersion, EngineAndComposeQueriesFeedTheGates) {
  test::DockerSandbox t;
  t.sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
  t.docker.add_engine(kEngine, "27.5.1");
  t.docker.set_compose_version("v2.32.9-desktop.1");
  const std::optional<std::string> engine = probe_docker_version(ENGINE_VERSION_QUERY);
  const std::optional<std::string> compose = probe_docker_version(COMPOSE_VERSION_QUERY);
  EXPECT_EQ(engine, "27.5.1");
  EXPECT_EQ(version_below(engine, MIN_DOCKER_ENGINE), "27.5.1");
  EXPECT_EQ(version_below(compose, MIN_DOCKER_COMPOSE), "2.32.9-desktop.1");
  t.docker.set_compose_version(std::nullopt);  // no compose plugin
  // The same query had an answer earlier in this sandbox, so nullopt also shows that the probe
  // asks the client again.
  EXPECT_EQ(probe_docker_version(COMPOSE_VERSION_QUERY), std::nullopt);
}

}  // namespace
}  // namespace qz
