#include "core/commands/managed_state.h"

#include <mutex>
#include <utility>

namespace qz {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<const HubPaths> hub_paths;
  std::shared_ptr<PendingPairingCode> pairing;
  std::shared_ptr<PendingPortalAuth> portal;
  std::shared_ptr<PendingInstallIntent> install;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that asks
  return *r;
}

template <typename T>
std::shared_ptr<T> get(std::shared_ptr<T> Registry::*member) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.*member;
}

}  // namespace

void manage_hub_paths(HubPaths paths) {
  auto value = std::make_shared<const HubPaths>(std::move(paths));
  std::lock_guard lock(registry().mutex);
  registry().hub_paths = std::move(value);
}

void manage_pending_states() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.pairing = std::make_shared<PendingPairingCode>();
  r.portal = std::make_shared<PendingPortalAuth>();
  r.install = std::make_shared<PendingInstallIntent>();
}

std::shared_ptr<const HubPaths> managed_hub_paths() { return get(&Registry::hub_paths); }
std::shared_ptr<PendingPairingCode> managed_pending_pairing_code() { return get(&Registry::pairing); }
std::shared_ptr<PendingPortalAuth> managed_pending_portal_auth() { return get(&Registry::portal); }
std::shared_ptr<PendingInstallIntent> managed_pending_install_intent() { return get(&Registry::install); }

void reset_managed_state_for_testing() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hub_paths.reset();
  r.pairing.reset();
  r.portal.reset();
  r.install.reset();
}

}  // namespace qz
