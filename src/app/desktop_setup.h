// The desktop application's setup step: runs once when the shell's loop is
// ready, before any of the page's native calls is answered. It restores the
// window's geometry, starts the health poller, prepares the Hub
// data folder, takes the desktop-window lock (held until the process ends),
// writes the launch mode "desktop", checks the stack-dev files in stack-dev
// mode, starts error reporting, logs "Desktop setup completed. …" and
// registers the stack's paths. In normal mode it then starts the update
// listener and the auto-start task and hands the launch's arguments to the
// deep-link handling; in stack-dev mode (a developer's own compose and
// environment files) it only refreshes the hardware probe files.
//
// The shell and the tasks other modules own are reached through SetupHooks,
// so that setup runs without a display.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "core/platform/paths.h"
#include "core/util/result.h"

namespace qz {

struct SetupHooks {
  MainWindow window;
  // Where shipped files are looked for first: the executable's folder.
  std::function<Result<std::filesystem::path>()> resource_dir;
  // This launch's whole argv, program first.
  std::vector<std::string> launch_args;
  // Starts the tray's health poller on the runtime with its own copy of the
  // stack's paths; never awaited. Its watchdog must wait until setup has
  // returned: the data folder is being prepared until then.
  std::function<void(const HubPaths& paths, bool stack_dev)> start_health_poller;
  std::function<void()> spawn_update_listener;
  // Starts the auto-start task on the runtime; it counts as a stack change
  // from before it exists until it ends.
  std::function<void(const HubPaths& paths, bool traefik_changed)> start_auto_start;
  // Hands one argument to the deep-link handling.
  std::function<void(const std::string& arg)> handle_deep_link;
};

// The setup's first part, on the window's thread before its first frame:
// the window looked up (else "main window not found", also reported) and
// its geometry restored.
Status setup_desktop_window(const SetupHooks& hooks);

// The rest, in its order, from the health poller on. The data folder's
// preparation runs Docker (probes, throw-away containers) for seconds at a
// first launch: this part runs off the window's thread, so that the window
// paints and answers meanwhile. Any thread.
Status setup_desktop_hub(const SetupHooks& hooks);

// Runs the setup step: both parts in order. A data folder whose preparation fails does not end
// the application: the failure is reported as a failed setup, logged, and
// (unless its kind is transient: a registry or network that cannot be
// reached) kept as the start-failed marker, so that the window's start page
// shows it as a failed start, and setup goes on with the folder's usual paths (the
// auto-start then waits for the user). The error text ends the application
// with "Failed to setup app: {}": "main window not found" (also reported),
// the preparation's failure when not even the marker can be written, or
// "Invalid stack-dev launch configuration: {}".
Status setup_desktop(const SetupHooks& hooks);

// The stack's paths that setup registered; none before it did. Any thread.
std::optional<HubPaths> desktop_hub_paths();

}  // namespace qz
