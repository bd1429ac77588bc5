/*
 * Decides whether a restart onto the version on disk is due and runs it through a registered
 * callback. restart_desktop_app copies the callback under restart_mutex, puts a refusal in its
 * place when none is set, then reads the version state afresh and passes both to
 * restart_when_required, which calls the callback only when a restart is due.
 */
#include "core/updater/restart_state.h"

#include <mutex>

#include "core/platform/app_binary.h"
#include "core/platform/on_disk_version.h"
#include "core/updater/host_update_guard.h"

namespace qz {
namespace {

std::mutex restart_mutex;
// Never freed, so it stays usable while static objects are destroyed at exit. Callers hold
// restart_mutex.
std::function<Status()>& registered_restart() {
  static auto* restart = new std::function<Status()>;
  return *restart;
}

}  // namespace

nlohmann::ordered_json desktop_restart_state_json(const DesktopRestartState& state) {
  nlohmann::ordered_json j;
  j["runningVersion"] = state.runningVersion;
  j["installedVersion"] = state.installedVersion ? nlohmann::ordered_json(*state.installedVersion) : nullptr;
  j["restartRequired"] = state.restartRequired;
  return j;
}

DesktopRestartState desktop_restart_state_blocking() {
  OnDiskVersionState on_disk = on_disk_version_state(build_version());
  return DesktopRestartState{std::move(on_disk.expected), std::move(on_disk.on_disk), on_disk.differs};
}

Status restart_when_required(const DesktopRestartState& state, const std::function<Status()>& restart) {
  if (!state.restartRequired) return make_error(std::string(ALREADY_ON_INSTALLED_VERSION));
  return restart();
}

void set_restart_onto_installed_version(std::function<Status()> restart) {
  std::lock_guard lock(restart_mutex);
  registered_restart() = std::move(restart);
}

Status restart_desktop_app() {
  std::function<Status()> restart;
  {
    std::lock_guard lock(restart_mutex);
    // Copied so that the callback runs without the lock and may itself register another.
    restart = registered_restart();
  }
  if (!restart) {
    restart = [] {
      // Read when the refusal is called, after the version check.
      if (HOST_UPDATE_IN_PROGRESS.load()) {
        return Status(make_error("An update is being installed; Quorvel Hub restarts when it is done"));
      }
      return Status(make_error("Restarting onto the installed version needs the desktop window"));
    };
  }
  return restart_when_required(desktop_restart_state_blocking(), restart);
}

}  // namespace qz
