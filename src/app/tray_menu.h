// The tray's menu and what its items do: show or hide the window, start and
// stop the Hub stack, open the Portal's account page, open the log folder,
// clear the tunnel token and quit.
//
// The menu handler runs on the shell's loop thread and only starts work:
// starting and stopping run as tasks of the asynchronous runtime, so the
// loop never waits for Docker. Everything the handler needs of the window
// shell and of the neighbouring modules comes in as callbacks
// (TrayServices), so that it runs without GTK. Each task's outcome is one
// entry of the desktop log under "tray.start" or "tray.stop"; nothing here
// fails to its caller.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/paths.h"
#include "core/runtime/runtime.h"
#include "core/util/result.h"
#include "shell/shell.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view TRAY_SHOW_HIDE = "show_hide";
inline constexpr std::string_view TRAY_START_HUB = "start_hub";
inline constexpr std::string_view TRAY_STOP_HUB = "stop_hub";
inline constexpr std::string_view TRAY_OPEN_PORTAL = "open_portal";
inline constexpr std::string_view TRAY_VIEW_LOGS = "view_logs";
inline constexpr std::string_view TRAY_RESET_HUB = "reset_hub";
inline constexpr std::string_view TRAY_STATUS = "status";
inline constexpr std::string_view TRAY_QUIT = "quit";

inline constexpr std::string_view TRAY_TEXT_SHOW = "Show Hub";
inline constexpr std::string_view TRAY_TEXT_HIDE = "Hide Hub";
inline constexpr std::string_view VIEW_LOGS_FAILED_TITLE = "Couldn't open logs";

// The menu as built, top to bottom, for the shell's TraySettings: items,
// the ids of those built disabled ("stop_hub" and the status line, which is
// never enabled), and a missing tray host logged under "desktop.tray". The
// image is "icons/tray.png" where shipped files are looked for from
// `resource_dir` (resources.h), else the PNG built into the executable. The
// caller sets on_item.
shell::TraySettings tray_menu_settings(const fs::path& resource_dir);

// The start of the stack as a blocking job; start_hub_blocking in the
// application.
using HubStartJob = std::function<Result<std::string>(const fs::path& compose_file, const fs::path& env_file,
                                                      const fs::path& data_dir)>;

// What the handler needs of the window shell and of other modules.
struct TrayServices {
  // Changes the menu's items; shell::set_tray_items in the application.
  std::function<void(const std::vector<shell::TrayItemUpdate>&)> set_items;
  std::function<void()> show_window;  // shows and focuses the window "main"
  std::function<void()> hide_window;
  // Opens an address with the system's default handler without waiting for
  // it; a failure is logged, and changes nothing else.
  std::function<void(const std::string& url)> open_url;
  // open_logs_dir: nothing when the opening started, else the reason text;
  // a failure found after that is told to `failed_later`, from any thread.
  // It makes and looks up the folder, so it runs on the blocking pool of
  // `runtime`; show_error is called from there, or from `failed_later`.
  std::function<std::optional<std::string>(std::function<void(const std::string& reason)> failed_later)> open_logs_dir;
  // An error dialog with the default OK button, not waited for; any thread.
  std::function<void(const std::string& title, const std::string& message)> show_error;
  // The tunnel token's confirmation dialog, not waited for; a confirmation
  // clears the token of these paths.
  std::function<void(const HubPaths& paths)> confirm_tunnel_token_reset;
  std::function<void()> save_window_geometry;
  // Ends the application with the status; the stack keeps running.
  std::function<void(int status)> request_exit;
  HubStartJob start_hub = nullptr;  // none: start_hub_blocking
  // Where the tasks run; none: runtime::app_runtime().
  runtime::Runtime* runtime = nullptr;
};

// The application's services: the window shell's items, window, dialogs,
// opener and exit, the log folder's opener, and the tunnel token's
// confirmation with its clearing and result dialog. The caller adds the
// window geometry's save.
TrayServices desktop_tray_services();

// The state the menu handler shares with the main window's event listener:
// whether the window shows (true when the menu is built).
struct TrayMenuHandles {
  std::shared_ptr<std::atomic<bool>> window_visible = std::make_shared<std::atomic<bool>>(true);
};

// The chosen item's id, compared exactly; an unknown id is ignored. On the
// shell's loop thread. Quit saves the geometry and ends the application as
// quit.h says (a stop or start under way gets its bounded time first). `paths` is the HubPaths the setup step
// registered.
void handle_tray_menu_event(const std::string& id, const TrayServices& services, const TrayMenuHandles& handles,
                            const HubPaths& paths);

}  // namespace qz
