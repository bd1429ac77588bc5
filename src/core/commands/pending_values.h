// The values deep links leave for the page (a pairing code, a portal sign-in
// result, an app install request), each in a slot that the deep-link handler
// fills and a consume command empties, and their JSON forms.
//
// A slot holds at most one value; a newer one replaces it. Every function
// here may be called from any thread; a slot's lock is held only to move one
// value in or out. Nothing here logs or touches a file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace qz {

// The result a portal sign-in link carried.
struct PortalAuth {
  std::optional<std::string> token;
  std::optional<std::string> error;
};

// An app install request from a deep link.
struct InstallIntent {
  std::string app_slug;
  std::string store_id;
  std::optional<std::string> device_id;
};

// {"token":…,"error":…}, each member only when present ({} with neither).
nlohmann::ordered_json portal_auth_json(const PortalAuth& auth);
// {"appSlug":…,"storeId":…,"deviceId":…}, deviceId only when present.
nlohmann::ordered_json install_intent_json(const InstallIntent& intent);

// One pending value behind a mutex. A holder unwound by an exception marks
// the slot poisoned for good: from then on it neither stores nor hands out,
// so a half-replaced value never reaches a page.
template <typename T>
class PendingSlot {
 public:
  // Replaces any pending value; false (nothing stored) once poisoned.
  bool store(T value) {
    return locked([&] { value_ = std::move(value); });
  }
  // Moves the pending value out, leaving the slot empty; nothing when empty
  // or poisoned (a poisoned slot keeps what it holds).
  std::optional<T> take() {
    std::optional<T> taken;
    locked([&] { taken = std::exchange(value_, std::nullopt); });
    return taken;
  }
  // Runs `fn` under the lock; an exception out of it poisons the slot and
  // goes on to the caller. False when the slot was already poisoned.
  template <typename Fn>
  bool locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      fn();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<T> value_;
};

using PendingPairingCode = PendingSlot<std::string>;
using PendingPortalAuth = PendingSlot<PortalAuth>;
using PendingInstallIntent = PendingSlot<InstallIntent>;

}  // namespace qz
