#include "app/desktop_lifecycle.h"

#include <algorithm>

#include "app/quit.h"
#include "core/log/logging.h"
#include "core/updater/host_update_guard.h"
#include "core/util/text.h"

namespace qz {
namespace {

// The next copy starts after the old one had time to end and release the
// single instance.
constexpr std::uint64_t RELAUNCH_DELAY_SECS = 2;

Status relaunch_installed(const DesktopLinks& links) {
  Result<std::filesystem::path> program = links.locate_program();
  if (!program) return program.error_value();
  return links.relaunch(*program, relaunch_args(false), RELAUNCH_DELAY_SECS);
}

}  // namespace

void on_main_window_close(const DesktopLinks& links) {
  if (!links.window.state()) return;
  save_window_geometry(links.window);
  // A hidden window with no tray to show it from, or to quit from, would
  // leave the process running until it is killed.
  if (links.tray_host_registered && !links.tray_host_registered()) {
    write_default_log("desktop.tray", "No tray host is registered: closing the window quits (the Hub keeps running).");
    // While Quit waits the window is out of the way; closing it again (a
    // second launch showed it) ends the app at once, as a second Quit does.
    quit_after_stack_work(runtime::app_runtime(), {.request_exit = links.request_exit,
                                                   .hide_window =
                                                       [links] {
                                                         if (links.window.hide) links.window.hide();
                                                         if (links.window_hidden) links.window_hidden();
                                                       },
                                                   .set_items = nullptr});
    return;
  }
  links.window.hide();
  links.window_hidden();
}

void on_second_instance(const DesktopLinks& links, const std::vector<std::string>& args, const std::string&) {
  if (std::find(args.begin(), args.end(), RELAUNCH_AFTER_UPDATE_ARG) != args.end()) {
    // A failed relaunch is dropped: the launch is then handled as an
    // ordinary one.
    if (relaunch_installed(links).ok()) {
      links.request_exit(0);
      return;
    }
  }
  const bool carries_input = std::any_of(args.begin() + std::min<std::size_t>(args.size(), 1), args.end(),
                                         [](const std::string& arg) { return !trim(arg).empty(); });
  // A refused or failed restart is dropped and the window shown instead.
  if (!carries_input && links.installed_version_differs() && restart_onto_installed_version(links).ok()) return;
  show_main_window(links.window);
  for (const std::string& arg : args) links.handle_deep_link(arg);
}

Status restart_onto_installed_version(const DesktopLinks& links) {
  if (HOST_UPDATE_IN_PROGRESS.load()) return make_error(std::string(RESTART_REFUSED_DURING_UPDATE));
  if (Status started = relaunch_installed(links); !started) return started;
  write_default_log("app.restart", "Restarting onto the Quorvel Hub version installed while the app was open.");
  save_window_geometry(links.window);
  links.request_exit(0);
  return ok_status();
}

}  // namespace qz
