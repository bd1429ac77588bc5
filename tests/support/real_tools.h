// Tests that need a real tool (the Docker engine, the Compose plugin, a
// YAML parser) skip where the tool is missing, except under CI (CI=true),
// where a missing tool fails the test: the CI script installs every tool,
// so a skip there would hide a broken set-up.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/process.h"

namespace qz::test {

// The real Docker client, never the stand-in.
inline constexpr const char* REAL_DOCKER = "/usr/bin/docker";

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// True when `program args…` runs and exits 0 within 30 s.
inline bool tool_answers(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.env = {{"DOCKER_HOST", std::nullopt}};
  options.time_limit = Millis{30000};
  auto run = run_process(program, args, options);
  return run.ok() && run->success();
}

// The tests' own engine (scripts/docker-engine.sh start), as
// QZ_TEST_DOCKER_HOST names it ("unix:///…/docker.sock"); empty when it is
// not set. Never the machine's engine at its default socket: that one is a
// user's, whose containers and images the tests would meet and replace.
inline std::string test_engine_host() {
  const char* host = std::getenv("QZ_TEST_DOCKER_HOST");
  return host != nullptr ? std::string(host) : std::string();
}

// The socket path of test_engine_host().
inline std::string test_engine_socket() {
  const std::string host = test_engine_host();
  constexpr std::string_view scheme = "unix://";
  return host.compare(0, scheme.size(), scheme) == 0 ? host.substr(scheme.size()) : std::string();
}

// The real client against the tests' engine, whatever the test's environment
// says; a run is cut off after `limit`. Without a tests' engine it runs
// nothing and fails.
inline Result<ProcessOutput> run_real_docker(const std::vector<std::string>& args, Millis limit = Millis{300000}) {
  const std::string host = test_engine_host();
  if (host.empty()) return make_error("QZ_TEST_DOCKER_HOST does not name the tests' engine");
  return run_process(REAL_DOCKER, args,
                     {.env = {{"DOCKER_HOST", host}, {"DOCKER_CONTEXT", std::nullopt}}, .time_limit = limit});
}

inline bool real_docker_succeeds(const std::vector<std::string>& args) {
  Result<ProcessOutput> r = run_real_docker(args);
  return r.ok() && r->success();
}

// The tests' engine answers `docker info` (checked once per test binary).
inline bool real_engine_answers() {
  static const bool answers = [] {
    Result<ProcessOutput> r = run_real_docker({"info"}, Millis{30000});
    return r.ok() && r->success();
  }();
  return answers;
}

// What QZ_REQUIRE_REAL says when real_engine_answers() is false.
inline constexpr const char* NO_TEST_ENGINE =
    "the tests' engine does not answer at QZ_TEST_DOCKER_HOST (scripts/docker-engine.sh start)";

}  // namespace qz::test

// Skips the test when `available` is false, or fails it under CI.
#define QZ_REQUIRE_REAL(available, what)                              \
  do {                                                                \
    if (!(available)) {                                               \
      if (::qz::test::under_ci()) FAIL() << "CI=true but " << (what); \
      GTEST_SKIP() << (what);                                         \
    }                                                                 \
  } while (false)
