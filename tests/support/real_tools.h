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

// The engine of the test machine, at its default socket.
inline constexpr const char* REAL_DOCKER_HOST = "unix:///var/run/docker.sock";

// The real client against REAL_DOCKER_HOST, whatever the test's environment
// says; a run is cut off after five minutes.
inline Result<ProcessOutput> run_real_docker(const std::vector<std::string>& args) {
  return run_process(REAL_DOCKER, args, {.env = {{"DOCKER_HOST", REAL_DOCKER_HOST}}, .time_limit = Millis{300000}});
}

inline bool real_docker_succeeds(const std::vector<std::string>& args) {
  Result<ProcessOutput> r = run_real_docker(args);
  return r.ok() && r->success();
}

// A real engine answers `docker info` (checked once per test binary).
inline bool real_engine_answers() {
  static const bool answers = tool_answers(REAL_DOCKER, {"info"});
  return answers;
}

}  // namespace qz::test

// Skips the test when `available` is false, or fails it under CI.
#define QZ_REQUIRE_REAL(available, what)                              \
  do {                                                                \
    if (!(available)) {                                               \
      if (::qz::test::under_ci()) FAIL() << "CI=true but " << (what); \
      GTEST_SKIP() << (what);                                         \
    }                                                                 \
  } while (false)
