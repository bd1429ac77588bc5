// Whether a newer version of the application waits on disk, as the page's
// restart commands see it, and the restart decision they take on it. The
// state comes from on_disk_version_state, which may run the file on disk for
// up to its limit: call it from the blocking pool or a plain thread. Nothing
// here logs.
//
// restart_when_required is public for its tests alone; no other file of the
// program calls it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace qz {

struct DesktopRestartState {
  std::string runningVersion;
  // What the file on disk reports; absent when unchanged or unreadable.
  std::optional<std::string> installedVersion;
  bool restartRequired = false;
};

// The three members in this order; installedVersion is null when absent.
nlohmann::ordered_json desktop_restart_state_json(const DesktopRestartState& state);

// This build's version against the executable now on disk.
DesktopRestartState desktop_restart_state_blocking();

inline constexpr std::string_view ALREADY_ON_INSTALLED_VERSION = "Quorvel Hub is already running the installed version";

// "Quorvel Hub is already running the installed version" when no restart is
// due (nothing is started); otherwise whatever `restart` answers.
Status restart_when_required(const DesktopRestartState& state, const std::function<Status()>& restart);

// The restart onto the installed version that the desktop application
// registers (it saves the window and ends the process). Until one is
// registered a due restart is refused: while an update runs with "An update
// is being installed; Quorvel Hub restarts when it is done", otherwise with
// "Restarting onto the installed version needs the desktop window".
void set_restart_onto_installed_version(std::function<Status()> restart);

// The restart command's whole decision: the state afresh, then the
// registered restart when one is due.
Status restart_desktop_app();

}  // namespace qz
