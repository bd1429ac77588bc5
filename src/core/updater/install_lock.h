// The install lock: one lock per application bundle that every process
// updating that bundle meets, whatever its Hub data folder, its HOME or its
// container. It is the file ".<name>.update.lock" beside the bundle (for
// "Quorvel Hub.app", ".Quorvel Hub.app.update.lock"): the folder where the
// staging of an update happens anyway, so it is writable whenever an install
// can happen, and no container mounts it.
//
// Whoever changes anything beside or at the bundle (an install, a mend)
// holds the lock for the whole change. It is taken without waiting on
// another process: a second update answers at once. Within one process an
// update waits for a mend instead of refusing, so that a launch's mend never
// makes the same process's update answer falsely (a mend meanwhile skips).
//
// A lock that cannot be taken (a link, a folder or another user's file at
// its path, a file system without locks) is a failure that names the file:
// then nothing is mended and nothing is installed. The lock file stays once
// made: removing it while another process opens it would give two locks.
//
// Nothing here logs. Any thread; taking the lock blocks only on this
// process's own holder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace qz {

namespace fs = std::filesystem;

// What an update answers, with ErrorKind::transient, while another process
// holds the lock of its bundle.
inline constexpr std::string_view UPDATE_ALREADY_INSTALLING =
    "Another update of Quorvel Hub is being installed right now; this one was not started. Try again once it has "
    "finished";

// The lock file of `bundle`: ".<name>.update.lock" in the bundle's folder.
fs::path install_lock_path(const fs::path& bundle);

// A held install lock; the lock goes when this does, or with the process.
// It may move to another thread (the listener's worker) and go there.
class InstallLock {
 public:
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  const fs::path& bundle() const { return bundle_; }

 private:
  friend Result<InstallLock> take_install_lock(const fs::path& bundle, bool wait_in_process);
  InstallLock(fs::path bundle, UniqueFd fd) : bundle_(std::move(bundle)), fd_(std::move(fd)) {}

  fs::path bundle_;
  UniqueFd fd_;
  // Whether this object holds the process's own install slot.
  bool holds_slot_ = true;
};

// Takes the lock of `bundle`. Another process holds it: UPDATE_ALREADY_INSTALLING
// (transient). This process holds it: the same answer when `wait_in_process`
// is false, else a wait for it. The lock file cannot be opened or locked:
// "Cannot use the update lock {file}: {reason}", kind other.
Result<InstallLock> take_install_lock(const fs::path& bundle, bool wait_in_process);

}  // namespace qz
