/*
 * Runs the close, second-launch and restart logic without a display, by handing it DesktopLinks
 * whose callbacks write into one ordered trace. A test sets the flags of a Desktop, calls the
 * function under test with links(), then compares trace() with the expected sequence. The stored
 * geometry and the log entries are checked apart from the trace. HOST_UPDATE_IN_PROGRESS is shared
 * by the whole process, so a test that raises it lowers it again before its assertions.
 */
#include "app/desktop_lifecycle.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fake_main_window.h"
#include "core/hub_manager/stack_work.h"
#include "core/updater/host_update_guard.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

// The neighbours of the window logic, all writing into the window's one
// trace so that a row states the order of everything that happened.
struct Desktop {
  test::FakeMainWindow window;
  bool program_found = true;
  bool relaunch_starts = true;
  bool differs = false;

  // Left empty, links() passes a null function; on_main_window_close tests for that before calling
  // and then takes the path that hides to the tray.
  std::optional<bool> tray_host;  // none: the links cannot tell

  // The callbacks capture this, so the Desktop must outlive the links and whatever copied them.
  // Flags such as differs are read when a callback runs, but whether tray_host is set at all is
  // settled when links() is called.
  DesktopLinks links() {
    return DesktopLinks{
        .window = window.view(),
        .request_exit = [this](int status) { window.record("exit " + std::to_string(status)); },
        .window_hidden = [this] { window.record("tray Show Hub"); },
        .tray_host_registered = tray_host ? std::function<bool()>([this] { return *tray_host; }) : nullptr,
        .locate_program = [this]() -> Result<std::filesystem::path> {
          // With this error relaunch_installed returns before calling relaunch, so the trace shows
          // no relaunch entry.
          if (!program_found) return make_error("Could not find the Quorvel Hub program");
          return std::filesystem::path("/opt/hub/quorvel-hub");
        },
        .relaunch = [this](const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::uint64_t delay) -> Status {
          std::string call = "relaunch " + program.string();
          for (const std::string& arg : args) call += " " + arg;
          // Recorded before the failure is reported, so a relaunch that fails still shows up as
          // attempted.
          window.record(call + " after " + std::to_string(delay) + "s");
          if (!relaunch_starts) return make_error("Failed to relaunch: no shell");
          return ok_status();
        },
        .installed_version_differs =
            [this] {
              // Leaves a mark so that a row can also prove the check was skipped.
              window.record("version check");
              return differs;
            },
        .handle_deep_link = [this](const std::string& arg) { window.record("link " + arg); },
    };
  }
  // Joins the calls with "; " and drops the "save " entries, so storing the geometry has to be
  // checked through the window's store. Reading does not use the calls up: a later trace() starts
  // again from the first one.
  std::string trace() {
    std::string text;
    for (const std::string& call : window.taken())
      if (!call.starts_with("save ")) text += (text.empty() ? "" : "; ") + call;
    return text;
  }
};

TEST(SecondInstance, RelaunchesRestartsOrShowsTheWindow) {
  // The argument comes from relaunch_args(false) and the 2s from RELAUNCH_DELAY_SECS; a change to
  // either breaks the rows built on this text.
  const std::string relaunch = "relaunch /opt/hub/quorvel-hub --relaunch-after-update after 2s";
  // The arguments decide whether the version check runs. In the row where the relaunch cannot
  // start, differs is true, yet no "version check" is expected: the relaunch argument itself
  // counts as input. Blank arguments after the program do not count as input, but they are still
  // passed on as links, hence the trailing "link  ; link ".
  const struct {
    const char* why;
    std::vector<std::string> args;
    bool program_found, relaunch_starts, differs, updating;
    std::string want;
  } rows[] = {
      {"plain launch, same version",
       {"/usr/bin/quorvel-hub"},
       true,
       true,
       false,
       false,
       "version check; show; link /usr/bin/quorvel-hub"},
      {"relaunch after an update",
       {"/usr/bin/quorvel-hub", "--relaunch-after-update"},
       true,
       true,
       false,
       false,
       relaunch + "; exit 0"},
      {"relaunch that cannot start goes on as a launch carrying input",
       {"/usr/bin/quorvel-hub", "--relaunch-after-update"},
       true,
       false,
       true,
       false,
       relaunch + "; show; link /usr/bin/quorvel-hub; link --relaunch-after-update"},
      {"relaunch without a program path",
       {"/usr/bin/quorvel-hub", "--relaunch-after-update"},
       false,
       true,
       false,
       false,
       "show; link /usr/bin/quorvel-hub; link --relaunch-after-update"},
      {"newer version on disk restarts without showing",
       {"/usr/bin/quorvel-hub"},
       true,
       true,
       true,
       false,
       "version check; " + relaunch + "; exit 0"},
      {"restart refused during an update shows the window",
       {"/usr/bin/quorvel-hub"},
       true,
       true,
       true,
       true,
       "version check; show; link /usr/bin/quorvel-hub"},
      {"restart that cannot start shows the window",
       {"/usr/bin/quorvel-hub"},
       true,
       false,
       true,
       false,
       "version check; " + relaunch + "; show; link /usr/bin/quorvel-hub"},
      {"a link skips the version check",
       {"quorvel-hub", "qzhub://pair?code=AB12CD"},
       true,
       true,
       true,
       false,
       "show; link quorvel-hub; link qzhub://pair?code=AB12CD"},
      {"blank arguments carry no input",
       {"quorvel-hub", " ", ""},
       true,
       true,
       false,
       false,
       "version check; show; link quorvel-hub; link  ; link "},
      {"no arguments at all", {}, true, true, false, false, "version check; show"},
  };
  for (const auto& row : rows) {
    // A new sandbox and Desktop for each row keep one row's trace and files out of the next.
    test::Sandbox sb;
    Desktop d;
    d.program_found = row.program_found;
    d.relaunch_starts = row.relaunch_starts;
    d.differs = row.differs;
    HOST_UPDATE_IN_PROGRESS = row.updating;
    on_second_instance(d.links(), row.args, "/somewhere");
    // Lowered before the comparison, so that a failing row cannot leave the flag raised for later
    // ones.
    HOST_UPDATE_IN_PROGRESS = false;
    EXPECT_EQ(d.trace(), row.want) << row.why;
  }
}

TEST(SecondInstance, RestartLogsStoresTheGeometryAndExits) {
  test::Sandbox sb;
  Desktop d;
  ASSERT_TRUE(restart_onto_installed_version(d.links()).ok());
  EXPECT_EQ(d.window.taken().back(), "exit 0");
  // The default of 0 makes a missing key fail the comparison.
  EXPECT_EQ(d.window.store->value("window_width", 0), 900) << "geometry saved before the exit";
  const std::vector<std::string> log = test::log_entries(sb.data_dir());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(
      log[0].ends_with("app.restart: Restarting onto the Quorvel Hub version installed while the app was open."))
      << log[0];

  // The flag is tested before the program is located or anything is logged, which is why the trace
  // below must be empty.
  HOST_UPDATE_IN_PROGRESS = true;
  Desktop refused;
  const Status during_update = restart_onto_installed_version(refused.links());
  HOST_UPDATE_IN_PROGRESS = false;
  ASSERT_FALSE(during_update.ok());
  EXPECT_EQ(during_update.error(), "An update is being installed; Quorvel Hub restarts when it is done");
  EXPECT_EQ(refused.trace(), "") << "nothing started, nothing ended";

  Desktop failing;
  failing.relaunch_starts = false;
  const Status failed = restart_onto_installed_version(failing.links());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to relaunch: no shell");
  // Still the one entry from the successful restart above, since the sandbox is shared: the line
  // is written after the relaunch has succeeded.
  EXPECT_EQ(test::log_entries(sb.data_dir()).size(), 1u) << "a failed restart logs nothing";
}

TEST(MainWindowClose, HidesStoresTheGeometryAndTellsTheTray) {
  test::Sandbox sb;
  Desktop d;
  on_main_window_close(d.links());
  EXPECT_EQ(d.trace(), "hide; tray Show Hub");
  EXPECT_EQ(d.window.store->value("window_x", 0), 10);

  // A maximised window is hidden like any other, but its geometry must not replace the stored one.
  Desktop maximised;
  maximised.window.window->maximized = true;
  on_main_window_close(maximised.links());
  EXPECT_EQ(maximised.trace(), "hide; tray Show Hub");
  EXPECT_EQ(*maximised.window.store, nlohmann::json::object()) << "a maximised window keeps the stored geometry";
}

TEST(MainWindowClose, WithoutATrayHostClosingQuitsAsTheTraysQuitDoes) {
  const std::string quit_line =
      "desktop.tray: No tray host is registered: closing the window quits (the Hub keeps running).";
  // With no stop under way the quit goes straight to "exit 0", without hiding the window or
  // telling the tray first.
  const struct {
    const char* why;
    std::optional<bool> tray_host;
    bool maximized;
    std::string want;
    bool logged;
  } rows[] = {
      {"a tray host shows the menu", true, false, "hide; tray Show Hub", false},
      {"no tray host", false, false, "exit 0", true},
      {"no tray host, maximised", false, true, "exit 0", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::Sandbox sb;
    Desktop d;
    d.tray_host = row.tray_host;
    d.window.window->maximized = row.maximized;
    on_main_window_close(d.links());
    EXPECT_EQ(d.trace(), row.want);
    // The geometry is stored first, as Quit stores it, unless maximised.
    EXPECT_EQ(d.window.store->contains("window_x"), !row.maximized) << *d.window.store;
    const std::vector<std::string> log = test::log_entries(sb.data_dir());
    const bool logged =
        std::any_of(log.begin(), log.end(), [&](const std::string& e) { return e.ends_with(quit_line); });
    EXPECT_EQ(logged, row.logged) << ::testing::PrintToString(log);
  }
}

// Closing without a tray host quits as the tray's Quit does, also in that it
// lets a stop under way end first (quit.h), so that its clean-up is not cut
// off.
TEST(MainWindowClose, WithoutATrayHostClosingWaitsForAStopUnderWay) {
  test::Sandbox sb;
  Desktop d;
  d.tray_host = false;
  // Held in an optional so that the test chooses when the stop ends: reset() releases the claim.
  std::optional<StopClaim> stopping(std::in_place);
  on_main_window_close(d.links());
  EXPECT_EQ(d.trace(), "hide; tray Show Hub") << "the stop still runs, with the window out of the way";
  stopping.reset();
  // Polled, because the exit may be recorded some time after the claim is released.
  EXPECT_TRUE(test::eventually([&] { return d.trace() == "hide; tray Show Hub; exit 0"; })) << d.trace();
}

// The window a waiting Quit hid may be shown again (a second launch shows
// it): closing it then ends the app at once, as a second Quit does.
TEST(MainWindowClose, WithoutATrayHostClosingAgainWhileQuitWaitsEndsAtOnce) {
  test::Sandbox sb;
  Desktop d;
  d.tray_host = false;
  std::optional<StopClaim> stopping(std::in_place);
  on_main_window_close(d.links());
  // Stands in for the second launch that brings the hidden window back.
  show_main_window(d.links().window);
  on_main_window_close(d.links());
  // The second close adds "exit 0" with no further hide, while the claim is still held.
  EXPECT_EQ(d.trace(), "hide; tray Show Hub; show; exit 0");
  const std::vector<std::string> log = test::log_entries(sb.data_dir());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "desktop.tray: Quit chosen again while the Hub's stop runs; quitting now, with the stop left "
                      "unfinished."),
            log.end())
      << ::testing::PrintToString(log);
  // Released after the checks, so the exit seen above cannot have come from the stop ending.
  stopping.reset();
}

}  // namespace
}  // namespace qz
