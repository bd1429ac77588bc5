// The folders an update makes outside the application bundle, and the mend
// that removes them after an update was killed mid-way.
//
// An update makes two folders, each removed when it returns:
// - its download folder, "quorvel-hub-update-" and six letters or digits in
//   the temporary folder, which it holds an flock on for its life, so that
//   a later sweep tells a live update's folder from a killed one's;
// - its staging folder beside the bundle, "." + the bundle's name +
//   ".update-" and six letters or digits, made only under the install lock
//   and marked as ours by the file STAGING_MARKER, written inside it before
//   anything else. The new bundle is copied into it under the bundle's own
//   name; after the exchange that name holds the replaced bundle. Where no
//   exchange in one step is possible, the replaced bundle waits under the
//   name + ".old" in the same folder until the new one is in place, and the
//   mark records that before the bundle moves (record_moved_aside).
//
// The mend, under the install lock, puts a whole replaced bundle back where
// a killed update left the application's path empty: the one whose mark
// records it. A folder's ".old" whose mark does not record it may be a part
// of a bundle that a removal left, and never goes back; only under a mark of
// the previous version, which records nothing, it goes back when its program
// answers "--version" (or, where the program is unknown, when it is the only
// one). Then it removes the staging folders of the bundle: only folders of
// this user that hold the marker (and empty ones of the same shape, which a
// kill between the making and the marking leaves, removed only while empty).
// A folder that holds a ".old" stays while the application's path holds
// nothing, so that no whole bundle goes before another is in place. A user's
// folder of the same shape, a link or a plain file stays as it is.
//
// Nothing here logs but mend_at_launch; the update commands say what failed
// themselves. Any thread; everything blocks on file work.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/updater/install_lock.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view STAGING_MARKER = ".quorvel-hub-staging";

// A folder of an update: removed with everything in it when this goes,
// whatever step the update returns from. A download folder's flock goes
// only after the folder, and with the process when it is killed.
class UpdateFolder {
 public:
  // `bundle` not empty: a staging folder of that bundle, whose mark goes
  // last and which keeps a bundle moved aside while the bundle's path holds
  // nothing (see remove).
  explicit UpdateFolder(fs::path path, int lock_fd = -1, fs::path bundle = {})
      : path_(std::move(path)), lock_fd_(lock_fd), bundle_(std::move(bundle)) {}
  ~UpdateFolder() { remove(); }
  UpdateFolder(const UpdateFolder&) = delete;
  UpdateFolder& operator=(const UpdateFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Removes it now; never fails. A staging folder loses its mark only once
  // everything else in it is gone: killed meanwhile, it is still ours. It
  // stays whole while it holds a bundle moved aside and nothing is at the
  // bundle's path, for the next mend to put back.
  void remove();

 private:
  fs::path path_;
  int lock_fd_;
  fs::path bundle_;
};

// A new download folder in `temp_dir`, held for the life of the update. The
// failure is the system's reason.
Result<std::unique_ptr<UpdateFolder>> make_download_folder(const fs::path& temp_dir);

// A new staging folder beside the lock's bundle, marked ours, owner-only.
// The failure is the system's reason.
Result<std::unique_ptr<UpdateFolder>> make_staging_folder(const InstallLock& lock);

// Where the staging folder holds the copy of `bundle` (and, after the
// exchange, the replaced one), and where the replaced bundle waits when no
// exchange in one step is possible.
fs::path staged_bundle_path(const fs::path& staging, const fs::path& bundle);
fs::path moved_aside_path(const fs::path& staging, const fs::path& bundle);

// Records in the staging folder's mark, atomically, that the bundle at its
// moved_aside_path is the one the update moves aside next: called before
// that rename. The record goes before anything in the folder is removed.
// The failure is the system's reason.
Status record_moved_aside(const fs::path& staging);

// `from` renamed to `to` only while nothing is at `to`: 0, or the errno.
// The install puts a bundle at an empty path with it, the mend a replaced
// one back.
int rename_no_replace(const fs::path& from, const fs::path& to);

// The system's temporary folder, where download folders go.
Result<fs::path> system_temp_dir();

// The mend of the lock's bundle, the lock held by the caller. Never fails.
// `program`: the program's path inside the bundle, asked "--version" of a
// bundle that a mark of the previous version left aside; nothing: unknown.
void mend_under_lock(const InstallLock& lock, const std::optional<fs::path>& program = std::nullopt);

// Takes the install lock of `bundle` without waiting and mends. Another
// update holds the lock: nothing done, success (it mends for itself). The
// lock cannot be taken: its failure, and nothing is touched.
Status mend_interrupted_update(const fs::path& bundle, const std::optional<fs::path>& program = std::nullopt);

// Removes the download folders in `temp_dir` that updates killed mid-way
// left behind: folders of this user that no live update holds. Another
// user's folders, links and plain files stay. Never fails.
void sweep_stale_update_folders(const fs::path& temp_dir);

// What every update command and every launch runs first: the mend of the
// running program's bundle (nothing outside a bundle), then the sweep of the
// temporary folder. The failure is that of the install lock; the sweep runs
// all the same.
Status mend_interrupted_update_here();

// At launch (the window, off its thread, and the headless start):
// mend_interrupted_update_here, its failure logged under "hub.update".
void mend_at_launch();

}  // namespace qz
