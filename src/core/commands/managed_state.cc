/*
 * Keeps the registered values in one process-wide registry whose mutex guards both pointers, so
 * registering, looking up and resetting each work under that lock.
 */
#include "core/commands/managed_state.h"

#include <mutex>
#include <utility>

namespace qz {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<const HubPaths> hub_paths;
  PendingDeepLinks* pending = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that asks
  return *r;
}

template <typename T>
std::shared_ptr<T> get(std::shared_ptr<T> Registry::*member) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The shared pointer is copied before the lock is released, so a caller's value stays alive even
  // if another is registered a moment later.
  return r.*member;
}

}  // namespace

void manage_hub_paths(HubPaths paths) {
  // Built before locking, so the allocation does not happen under the mutex.
  auto value = std::make_shared<const HubPaths>(std::move(paths));
  std::lock_guard lock(registry().mutex);
  registry().hub_paths = std::move(value);
}

void manage_pending_states() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.pending = &pending_deep_links();
}

std::shared_ptr<const HubPaths> managed_hub_paths() { return get(&Registry::hub_paths); }
PendingDeepLinks* managed_pending_deep_links() {
  std::lock_guard lock(registry().mutex);
  return registry().pending;
}

void reset_managed_state_for_testing() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hub_paths.reset();
  r.pending = nullptr;
}

}  // namespace qz
