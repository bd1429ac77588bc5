/*
 * Checks the restart decision and its JSON form. The first test takes the state from the running
 * test executable; the second passes prepared states to restart_when_required with a callback that
 * records whether it ran.
 */
#include "core/updater/restart_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/on_disk_version.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

TEST(DesktopRestartState, AnUnchangedExecutableNeedsNoRestart) {
  test::Sandbox sandbox;
  // An answer cached by an earlier test could otherwise stand in for the state of this executable.
  reset_on_disk_version_cache_for_testing();
  const DesktopRestartState state = desktop_restart_state_blocking();
  EXPECT_EQ(desktop_restart_state_json(state).dump(),
            R"({"runningVersion":"0.3.9","installedVersion":null,"restartRequired":false})");
}

TEST(DesktopRestartState, RestartsOnlyWhenRequiredAndPassesItsRefusalOn) {
  struct Row {
    DesktopRestartState state;
    Status restart_answer;
    std::string expected;  // "ok" or the error
    // Kept apart from `expected` because an error alone does not tell whether the callback ran: in
    // the last row it ran and refused.
    bool restarted;
  };
  const Status refused = make_error("An update is being installed; Quorvel Hub restarts when it is done");
  // The flag alone decides: an installed version may be present without a restart, or absent with
  // one.
  const std::vector<Row> rows = {
      {{"0.3.9", std::nullopt, false}, ok_status(), "Quorvel Hub is already running the installed version", false},
      {{"0.3.9", "0.3.9", false}, ok_status(), "Quorvel Hub is already running the installed version", false},
      {{"0.3.9", "0.4.0", true}, ok_status(), "ok", true},
      // Replaced by a file whose version could not be read: still a restart.
      {{"0.3.9", std::nullopt, true}, ok_status(), "ok", true},
      {{"0.3.9", "0.4.0", true}, refused, "An update is being installed; Quorvel Hub restarts when it is done", true},
  };
  for (const Row& row : rows) {
    // Names the failing row by its state.
    SCOPED_TRACE(desktop_restart_state_json(row.state).dump());
    bool restarted = false;
    const Status s = restart_when_required(row.state, [&] {
      restarted = true;
      return row.restart_answer;
    });
    EXPECT_EQ(s.ok() ? "ok" : s.error(), row.expected);
    EXPECT_EQ(restarted, row.restarted);
  }
  EXPECT_EQ(desktop_restart_state_json({"0.3.9", "0.4.0", true}).dump(),
            R"({"runningVersion":"0.3.9","installedVersion":"0.4.0","restartRequired":true})");
}

}  // namespace
}  // namespace qz
