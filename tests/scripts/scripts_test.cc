// scripts/stage.sh (how scripts/run-tests.sh reports a stage) and the
// scripts that fill the tests' engine, run as the test command runs them.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/process.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

const std::string kScripts = QZ_SCRIPTS_DIR;

// `bash -c TEXT` with only PATH in its environment, plus `env`.
ProcessOutput bash(const std::string& text, const EnvEdits& env = {}) {
  ProcessOptions options;
  options.clear_env = true;
  options.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.time_limit = Millis{60000};
  Result<ProcessOutput> r = run_process("/bin/bash", {"-c", text}, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(*r) : ProcessOutput{};
}

// A failing stage is reported as failed and its status reaches the caller,
// also where the caller tests it: the engine's start there once printed its
// refusal and then "0 s", and the run went on.
TEST(Stage, ReportsEachOutcomeAndPassesTheStatusOn) {
  const struct {
    std::string name;
    std::string script;
    int exit_code;
    std::string last_line;  // what the caller printed last
    bool failed;            // the stage said it failed
  } cases[] = {
      {"tested, failing", "if stage engine sh -c 'echo refused >&2; exit 1'; then echo went-on; else echo stopped; fi",
       0, "stopped", true},
      {"tested, passing", "if stage engine true; then echo went-on; else echo stopped; fi", 0, "went-on", false},
      {"with ||, failing", "stage engine sh -c 'exit 4' || echo \"stopped $?\"", 0, "stopped 4", true},
      {"under set -e, failing", "set -e; stage engine sh -c 'exit 3'; echo went-on", 3, "==> engine: FAILED (status 3)",
       true},
      {"under set -e, passing", "set -e; stage engine true; echo went-on", 0, "went-on", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessOutput out = bash("source " + kScripts + "/stage.sh; " + c.script);
    EXPECT_EQ(out.exit_code, c.exit_code) << out.stdout_bytes << out.stderr_bytes;
    const std::string& text = out.stdout_bytes;
    EXPECT_EQ(text.rfind("==> engine\n", 0), 0u) << text;
    const bool said_time = std::regex_search(text, std::regex("\n==> engine: [0-9]+ s\n"));
    const bool said_failed =
        std::regex_search(text, std::regex("\n==> engine: FAILED \\(status [0-9]+\\) after [0-9]+ s\n"));
    EXPECT_EQ(said_failed, c.failed) << text;
    EXPECT_EQ(said_time, !c.failed) << text;
    std::string trimmed = text.substr(0, text.size() - (text.empty() ? 0 : 1));
    EXPECT_EQ(trimmed.substr(trimmed.rfind('\n') + 1).rfind(c.last_line, 0), 0u) << text;
  }
}

// The image scripts build stand-ins under real images' names (postgres:14,
// alpine:latest…): they reach only the engine QZ_TEST_DOCKER_HOST names,
// never the default socket nor a DOCKER_HOST of the user's, and without it
// they do nothing.
TEST(ImageScripts, UseOnlyTheTestsEngine) {
  test::Sandbox sb;
  const std::string nowhere = "unix://" + (sb.root() / "no-engine.sock").string();
  const struct {
    std::string name;
    EnvEdits env;
    int exit_code;
    std::string says;
  } cases[] = {
      {"no tests' engine named", {}, 2, "QZ_TEST_DOCKER_HOST is not set"},
      {"only the user's DOCKER_HOST",
       {{"DOCKER_HOST", "unix:///var/run/docker.sock"}},
       2,
       "QZ_TEST_DOCKER_HOST is not set"},
      {"the tests' engine named, a DOCKER_HOST of the user's beside it",
       {{"QZ_TEST_DOCKER_HOST", nowhere},
        {"DOCKER_HOST", "unix:///var/run/docker.sock"},
        {"DOCKER_CONTEXT", "default"}},
       1,
       "no engine answers at " + nowhere},
  };
  for (const char* script : {"test-images.sh", "stack-images.sh"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(script) + ": " + c.name);
      const ProcessOutput out = bash("exec bash " + kScripts + "/" + script, c.env);
      EXPECT_FALSE(out.timed_out);
      EXPECT_EQ(out.exit_code, c.exit_code) << out.stdout_bytes << out.stderr_bytes;
      EXPECT_NE(out.stderr_bytes.find(c.says), std::string::npos) << out.stderr_bytes;
      EXPECT_EQ(out.stdout_bytes, "");
    }
  }
}

}  // namespace
}  // namespace qz
