#include "core/updater/install_lock.h"

#include <semaphore>
#include <utility>

#include <fmt/format.h>

#include "core/util/files.h"
#include "core/util/lock_file.h"

namespace qz {

namespace {

// This process's one install slot, for every bundle (a process installs
// one bundle, its own). A semaphore rather than a mutex: the listener takes
// the lock on a connection thread and its worker lets it go.
std::binary_semaphore& install_slot() {
  static std::binary_semaphore slot{1};
  return slot;
}

}  // namespace

InstallLock::InstallLock(InstallLock&& other) noexcept
    : bundle_(std::move(other.bundle_)),
      fd_(std::move(other.fd_)),
      holds_slot_(std::exchange(other.holds_slot_, false)) {}

InstallLock::~InstallLock() {
  // The file first: a thread of this process waiting for the slot then
  // finds the file free.
  fd_.reset();
  if (holds_slot_) install_slot().release();
}

fs::path install_lock_path(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  std::string name = ".";
  name += bundle.filename().string();
  name += ".update.lock";
  return parent / name;
}

Result<InstallLock> take_install_lock(const fs::path& bundle, bool wait_in_process) {
  if (wait_in_process) {
    install_slot().acquire();
  } else if (!install_slot().try_acquire()) {
    return make_error(std::string(UPDATE_ALREADY_INSTALLING), ErrorKind::transient);
  }
  // From here the slot goes back with the lock object, or right away.
  struct Slot {
    bool held = true;
    ~Slot() {
      if (held) install_slot().release();
    }
  } slot;
  const fs::path path = install_lock_path(bundle);
  const auto cannot_use = [&path](const std::string& reason) {
    return make_error(fmt::format("Cannot use the update lock {}: {}", display_path(path), reason));
  };
  Result<UniqueFd> opened = open_lock_file(path);
  if (!opened) return cannot_use(opened.error());
  const Result<LockTry> locked = try_lock_exclusive(opened->get());
  // Not knowing whether another update holds it is as bad as knowing it
  // does: nothing may be touched.
  if (!locked) return cannot_use(locked.error());
  if (*locked == LockTry::busy) return make_error(std::string(UPDATE_ALREADY_INSTALLING), ErrorKind::transient);
  slot.held = false;
  return InstallLock(bundle, std::move(*opened));
}

}  // namespace qz
