// scripts/stage.sh (how scripts/run-tests.sh reports a stage), the scripts
// that fill the tests' engine and the tests' engine itself
// (scripts/docker-engine.sh), run as the test command runs them.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/process.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

const std::string kScripts = QZ_SCRIPTS_DIR;

namespace fs = std::filesystem;

// `bash -c TEXT` with only PATH in its environment, plus `env`.
ProcessOutput bash(const std::string& text, const EnvEdits& env = {}, Millis limit = Millis{60000}) {
  ProcessOptions options;
  options.clear_env = true;
  options.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.time_limit = limit;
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

// What starting a tests' engine takes: root, and the programs start runs.
bool can_start_test_engines() {
  if (::geteuid() != 0) return false;
  for (const char* program : {"dockerd", "docker-registry", "unshare", "nsenter", "ip", "curl", "flock"}) {
    if (bash(std::string("command -v ") + program).exit_code != 0) return false;
  }
  return fs::exists(test::REAL_DOCKER);
}

// Two clones' runs of the test command on one machine, each holding its
// engine as scripts/run-tests.sh does: a start once stopped whatever engine
// of its own ran, so a second run ended the first run's engine and emptied
// its data root in the middle of its tests. Each clone's engine is its own
// and no start or stop ends another run's; a second run of one clone is
// refused while the first lives; an engine whose run was killed half-way is
// ended by the next start.
TEST(RealTestEngines, TwoRunsOnOneMachineKeepTheirOwnEngines) {
  QZ_REQUIRE_REAL(can_start_test_engines(), "starting a tests' engine needs root, dockerd and docker-registry");
  test::Sandbox sb;
  for (const char* clone : {"a", "b"}) {
    fs::create_directories(sb.root() / clone);
    fs::copy(kScripts, sb.root() / clone / "scripts", fs::copy_options::recursive);
  }
  const EnvEdits env = {{"QZ_TEST_DOCKER_ROOT", (sb.root() / "data").string()}, {"QZ_TEST_CLONES", sb.root().string()}};
  const ProcessOutput out =
      bash("exec bash " + std::string(QZ_SCRIPT_TESTS_DIR) + "/two_engine_runs.sh", env, Millis{900000});
  // Whatever happened, neither engine outlives the test.
  bash("for c in a b; do bash \"$QZ_TEST_CLONES/$c/scripts/docker-engine.sh\" stop; done", env, Millis{300000});

  std::map<std::string, std::string> said;
  std::istringstream lines(out.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) said[line.substr(0, colon)] = line.substr(colon + 2);
  }
  const struct {
    std::string what;
    std::string expected;
  } cases[] = {
      {"a start", "0"},
      {"b start", "0"},
      {"b volumes", "marker-b"},
      {"a volumes while b runs", "marker-a"},
      {"b stop", "0"},
      {"a volumes after b's run", "marker-a"},
      {"second run's start", "1"},
      {"stop from outside a's run", "1"},
      {"a volumes after both", "marker-a"},
      {"a volumes once its run was killed", "marker-a"},
      {"a restart", "0"},
      {"a volumes after restart", ""},
      {"a stop", "0"},
      {"a answers after its stop", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(said.count(c.what), 1u) << c.what << "\n" << out.stdout_bytes << out.stderr_bytes;
    EXPECT_EQ(said[c.what], c.expected) << c.what << "\n" << out.stdout_bytes << out.stderr_bytes;
  }
  EXPECT_NE(said["second run says"].find("is in use by another run"), std::string::npos) << said["second run says"];
}

// A second run of one clone shares the first one's build folder: it was
// refused only by the engine's start, after it had configured and built
// into the folder the first run was testing from. It is refused at its start,
// before it builds, with the in-use text.
TEST(RealTestEngines, ASecondRunOfOneCloneIsRefusedBeforeItBuilds) {
  QZ_REQUIRE_REAL(::geteuid() == 0 && bash("command -v flock").exit_code == 0,
                  "the engine's lock needs root and flock");
  test::Sandbox sb;
  const fs::path clone = sb.root() / "clone";
  fs::create_directories(clone);
  fs::copy(kScripts, clone / "scripts", fs::copy_options::recursive);
  // A cmake that only says it ran: a run that gets as far as building says so.
  sb.add_program("cmake", "#!/bin/sh\necho \"$@\" >>\"$QZ_TEST_BUILT\"\n");
  const EnvEdits env = {{"QZ_TEST_CLONE", clone.string()},
                        {"QZ_TEST_BUILT", (sb.root() / "built").string()},
                        {"QZ_TEST_BIN", sb.bin().string()}};
  // The first run holds the clone's lock as scripts/run-tests.sh does.
  const ProcessOutput out = bash(
      "exec {run_fd}>>\"$(bash \"$QZ_TEST_CLONE/scripts/docker-engine.sh\" lock-file)\" && flock -n $run_fd || exit 9\n"
      "PATH=$QZ_TEST_BIN:$PATH bash \"$QZ_TEST_CLONE/scripts/run-tests.sh\" {run_fd}>&-",
      env, Millis{120000});
  bash("bash \"$QZ_TEST_CLONE/scripts/docker-engine.sh\" stop", env);

  EXPECT_EQ(out.exit_code, 1) << out.stdout_bytes << out.stderr_bytes;
  EXPECT_NE(out.stderr_bytes.find("is in use by another run"), std::string::npos) << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes.find("==> "), std::string::npos) << out.stdout_bytes;
  EXPECT_FALSE(fs::exists(sb.root() / "built")) << test::read_text(sb.root() / "built");
}

}  // namespace
}  // namespace qz
