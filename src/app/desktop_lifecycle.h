// How the desktop application's window closes, how the process ends, what a
// second launch does, and the restart onto a newer installed version.
//
// Closing the window only hides it: the application lives on in the tray
// until Quit. Where no tray host is registered when the window is closed,
// there is no tray to quit from, so closing quits as Quit does. Quit and the
// restart paths ask the shell to end with status 0;
// the Hub stack keeps running (the tray's Quit does the same). A second launch never opens a second window:
// its arguments reach on_second_instance of the running process.
//
// The shell and the neighbouring modules (relaunch, on-disk version, deep
// links, the tray's window item) are reached through DesktopLinks, so that
// this logic runs without a display. on_second_instance runs on the shell's
// second-launch thread: its version check may block for seconds and must
// stay off the loop's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "core/updater/relaunch.h"
#include "core/util/result.h"

namespace qz {

inline constexpr std::string_view RESTART_REFUSED_DURING_UPDATE =
    "An update is being installed; Quorvel Hub restarts when it is done";

struct DesktopLinks {
  MainWindow window;
  // Ends the event loop, and with it the process, with this status.
  std::function<void(int status)> request_exit;
  // The window was hidden: the tray's window item now offers "Show Hub".
  std::function<void()> window_hidden;
  // Whether a tray host shows the tray's menu now (asked at each close).
  std::function<bool()> tray_host_registered;
  // The installed program (locate_app_program).
  std::function<Result<std::filesystem::path>()> locate_program;
  // Starts `program` with `args` after `delay_secs` through a detached
  // shell (relaunch_app); fails with "Failed to relaunch: {}".
  std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::uint64_t delay_secs)>
      relaunch;
  // Whether the executable on disk is now another version than this build
  // (on_disk_version_state with build_version). May block for seconds.
  std::function<bool()> installed_version_differs;
  // Hands one argument to the deep-link handling, which ignores what is
  // not a link.
  std::function<void(const std::string& arg)> handle_deep_link;
};

// The window's close request (by the window manager or the page): the close
// is already prevented; stores the geometry, hides the window and tells the
// tray. Without a tray host it stores the geometry, logs under
// "desktop.tray" and asks the shell to end with status 0, as Quit does
// (quit.h: after a stop or start under way, bounded, the window hidden
// meanwhile; at once when a Quit already waits).
void on_main_window_close(const DesktopLinks& links);

// A later launch handed over its whole argv (program first) and working
// folder (unused): relaunch after an update, restart onto a newer installed
// version, or bring the window forward and pass the arguments on as links.
void on_second_instance(const DesktopLinks& links, const std::vector<std::string>& args, const std::string& cwd);

// Starts the installed program after 2 s, logs under "app.restart", stores
// the geometry and asks the shell to end with status 0. Refused while a
// desktop update runs in this process (RESTART_REFUSED_DURING_UPDATE).
Status restart_onto_installed_version(const DesktopLinks& links);

}  // namespace qz
