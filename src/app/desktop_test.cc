// The desktop mode of the executable without a display, and what the
// command-line modes load: the window libraries only in desktop mode.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/paths.h"
#include "core/util/process.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

const std::string kNoDisplay = "error while running Quorvel Hub Desktop: cannot open display";

struct DesktopProcess : ::testing::Test {
  test::Sandbox sb;
  DesktopProcess() {
    // --detached must fail at once, not reach a real engine.
    sb.add_program("docker", "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  }

  ProcessOutput run(const std::vector<std::string>& args, std::optional<std::string> display, EnvEdits extra = {}) {
    EnvEdits env = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}, {"DOCKER_HOST", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto out = run_process(QZ_HUB_BINARY, args, {.env = env, .time_limit = Millis{60000}});
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : ProcessOutput{};
  }
};

TEST_F(DesktopProcess, WithoutADisplayExits101WithOneLineAndCreatesNoFolder) {
  const struct {
    const char* why;
    std::vector<std::string> args;
    std::optional<std::string> display;
  } rows[] = {
      {"no DISPLAY", {}, std::nullopt},
      {"an argument that names no mode", {"-v"}, std::nullopt},
      {"a display nobody serves", {}, ":65000"},
      {"a display over TCP that refuses", {"--help=1"}, "localhost:95"},
  };
  for (const auto& row : rows) {
    const ProcessOutput out = run(row.args, row.display);
    EXPECT_EQ(out.exit_code, 101) << row.why;
    EXPECT_EQ(out.stdout_bytes, "") << row.why;
    EXPECT_EQ(out.stderr_bytes.rfind(kNoDisplay, 0), 0u) << row.why << ": " << out.stderr_bytes;
    EXPECT_EQ(std::count(out.stderr_bytes.begin(), out.stderr_bytes.end(), '\n'), 1) << row.why;
    EXPECT_FALSE(fs::exists(app_support_dir() / "zorvane.app.hub")) << row.why;
    EXPECT_FALSE(fs::exists(hub_data_dir())) << row.why;
  }
}

// The loader's trace names every library the process opens.
TEST_F(DesktopProcess, OnlyTheDesktopModeLoadsTheWindowLibraries) {
  const struct {
    const char* why;
    std::vector<std::string> args;
    bool loads_window;
  } rows[] = {
      {"version", {"--version"}, false},
      {"help", {"--help"}, false},
      {"headless start", {"--detached"}, false},
      // Shows that the trace would see them: the desktop mode opens them
      // before it finds there is no display.
      {"desktop without a display", {}, true},
  };
  for (const auto& row : rows) {
    const ProcessOutput out = run(row.args, std::nullopt, {{"LD_DEBUG", "libs"}});
    for (const char* library : {"libquorvel-hub-shell", "libgtk-3", "libwebkit2gtk-4.1", "libjavascriptcoregtk"}) {
      EXPECT_EQ(out.stderr_bytes.find(library) != std::string::npos, row.loads_window) << row.why << ": " << library;
    }
  }
}

}  // namespace
}  // namespace qz
