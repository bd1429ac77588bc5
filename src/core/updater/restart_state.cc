#include "core/updater/restart_state.h"

#include "core/platform/app_binary.h"
#include "core/platform/on_disk_version.h"

namespace qz {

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

}  // namespace qz
