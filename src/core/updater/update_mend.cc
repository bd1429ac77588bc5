#include "core/updater/update_mend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/app_binary.h"
#include "core/platform/on_disk_version.h"
#include "core/updater/desktop_update.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/timing.h"

namespace qz {

namespace {

constexpr std::string_view DOWNLOAD_FOLDER_PREFIX = "quorvel-hub-update-";
// mkdtemp's six characters are ASCII letters and digits.
constexpr std::size_t RANDOM_PART = 6;

// A new owner-only folder named `prefix` and six random characters.
Result<fs::path> make_temp_folder(const fs::path& parent, std::string_view prefix) {
  // Built by appending: GCC 12 at -O3 warns falsely on operator+ here.
  std::string name(prefix);
  name += "XXXXXX";
  std::string pattern = (parent / name).string();
  if (::mkdtemp(pattern.data()) == nullptr) return make_error(errno_text(errno));
  return fs::path(pattern);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A folder (never a link) of this user.
bool own_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// ".<name>.update-": hidden, and known to a later run.
std::string staging_prefix(const fs::path& bundle) {
  std::string prefix = ".";
  prefix += bundle.filename().string();
  prefix += ".update-";
  return prefix;
}

// Whether `name` has the shape of a staging folder of the bundle: the
// prefix and exactly six letters or digits.
bool staging_shaped(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  return name.size() == RANDOM_PART && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool marked_ours(const fs::path& folder) {
  struct stat st {};
  const fs::path marker = folder / STAGING_MARKER;
  return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// What a mark says of the folder's ".old". The previous version wrote every
// mark empty, and so is a mark whose writing a kill cut short (the folder
// then holds nothing else).
enum class MarkRecord { previous_version, nothing_moved_aside, moved_aside };

constexpr std::string_view MARK_STAGING = "staging\n";
constexpr std::string_view MARK_MOVED_ASIDE = "moved-aside\n";

MarkRecord mark_record(const fs::path& folder) {
  const std::optional<std::string> text = read_file_or_none(folder / STAGING_MARKER);
  if (text == MARK_MOVED_ASIDE) return MarkRecord::moved_aside;
  if (text == MARK_STAGING) return MarkRecord::nothing_moved_aside;
  return MarkRecord::previous_version;
}

Status write_mark(const fs::path& folder, std::string_view record) {
  return write_file_atomic(folder / STAGING_MARKER, record);
}

bool nothing_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Removes a staging folder of `bundle`: everything in it but the mark, then
// the mark, then the folder, so that a run killed at any point leaves a
// folder that is marked or empty, which the next mend knows for ours. A
// bundle moved aside stays, with its folder, while the bundle's path holds
// nothing; otherwise the record that names it goes first, so that what a
// removal cut short leaves is never taken for a whole bundle.
void remove_marked_folder(const fs::path& folder, const fs::path& bundle) {
  if (!nothing_at(moved_aside_path(folder, bundle)) && nothing_at(bundle)) return;
  if (mark_record(folder) == MarkRecord::moved_aside && !write_mark(folder, MARK_STAGING)) return;
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != STAGING_MARKER) entries.push_back(it->path());
  }
  bool all_removed = !ec;
  for (const fs::path& entry : entries) {
    std::error_code rm;
    // remove_all removes a link found inside, never what it leads to.
    fs::remove_all(entry, rm);
    all_removed = all_removed && !rm;
  }
  // Something left inside (a read-only part of a bundle): the mark stays, so
  // that a later mend still knows the folder for ours and tries again.
  if (!all_removed) return;
  ::unlink((folder / STAGING_MARKER).c_str());
  ::rmdir(folder.c_str());
}

// Whether the program at `program` runs and names a version.
bool answers_version(const fs::path& program) {
  auto run = run_process(program.string(), {"--version"}, ProcessOptions{.time_limit = waits().on_disk_version_limit});
  return run && !run->timed_out && run->success() && version_from_output(run->stdout_bytes).has_value();
}

// Puts back at the empty `bundle` path the bundle a killed update moved
// aside into one of `ours` (in name order): the one a mark records. Marks of
// the previous version record nothing: of their bundles the first whose
// program answers, or without a program the only one.
void put_back_moved_aside(const std::vector<fs::path>& ours, const fs::path& bundle,
                          const std::optional<fs::path>& program) {
  std::vector<fs::path> unrecorded;
  for (const fs::path& staging : ours) {
    const fs::path aside = moved_aside_path(staging, bundle);
    if (!own_folder(aside)) continue;
    const MarkRecord record = mark_record(staging);
    if (record == MarkRecord::moved_aside && rename_no_replace(aside, bundle) == 0) return;
    if (record == MarkRecord::previous_version) unrecorded.push_back(aside);
  }
  for (const fs::path& aside : unrecorded) {
    const bool whole = program ? answers_version(aside / *program) : unrecorded.size() == 1;
    if (whole && rename_no_replace(aside, bundle) == 0) return;
  }
}

}  // namespace

void UpdateFolder::remove() {
  if (!path_.empty()) {
    std::error_code ec;
    if (!bundle_.empty()) {
      remove_marked_folder(path_, bundle_);
    } else {
      fs::remove_all(path_, ec);
    }
    path_.clear();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

// The descriptor is close-on-exec: a program the update starts must not
// keep the lock alive after the update has gone.
Result<std::unique_ptr<UpdateFolder>> make_download_folder(const fs::path& temp_dir) {
  for (int attempt = 0;; ++attempt) {
    auto made = make_temp_folder(temp_dir, DOWNLOAD_FOLDER_PREFIX);
    if (!made) return made.error_value();
    const int fd = ::open(made->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Removed by a sweep before it could be opened: see below.
      if (err == ENOENT && attempt < 8) continue;
      std::error_code ec;
      fs::remove(*made, ec);
      return make_error(errno_text(err));
    }
    const int lock_error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    // A file system without locks: the download runs, only unguarded
    // against a sweep (the install itself is guarded by the install lock).
    if (lock_error != 0 && lock_error != EWOULDBLOCK) return std::make_unique<UpdateFolder>(*made, fd);
    // Another update's sweep may have taken the brand-new folder for a stale
    // one between its creation and the lock, and removed it (or still holds
    // it while it does): then a new one is made.
    struct stat opened {};
    struct stat named {};
    if (lock_error == 0 && ::fstat(fd, &opened) == 0 && ::stat(made->c_str(), &named) == 0 &&
        same_file(opened, named)) {
      return std::make_unique<UpdateFolder>(*made, fd);
    }
    ::close(fd);
    if (attempt == 8) return make_error(errno_text(EEXIST));
  }
}

Result<std::unique_ptr<UpdateFolder>> make_staging_folder(const InstallLock& lock) {
  const fs::path& bundle = lock.bundle();
  const fs::path parent = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  auto made = make_temp_folder(parent, staging_prefix(bundle));
  if (!made) return made.error_value();
  auto folder = std::make_unique<UpdateFolder>(*made, -1, bundle);
  // The mark comes first: from here on a mend knows the folder for ours.
  const fs::path marker = *made / STAGING_MARKER;
  int fd = -1;
  do {
    fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(errno_text(errno));
  // Cut short, the mark stays empty, as the previous version's, in a folder
  // that holds nothing else.
  Status written = write_all_fd(fd, MARK_STAGING);
  ::close(fd);
  if (!written) return written.error_value();
  return folder;
}

Status record_moved_aside(const fs::path& staging) { return write_mark(staging, MARK_MOVED_ASIDE); }

fs::path staged_bundle_path(const fs::path& staging, const fs::path& bundle) { return staging / bundle.filename(); }

fs::path moved_aside_path(const fs::path& staging, const fs::path& bundle) {
  fs::path aside = staged_bundle_path(staging, bundle);
  aside += ".old";
  return aside;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  return errno;
#else
  constexpr unsigned RENAME_NOREPLACE_FLAG = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE_FLAG) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: the check and the rename are two steps,
  // both under the install lock.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
#endif
}

Result<fs::path> system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return make_error(errno_text(ec.value()));
  return dir;
}

void mend_under_lock(const InstallLock& lock, const std::optional<fs::path>& program) {
  const fs::path& bundle = lock.bundle();
  const fs::path parent = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  const std::string prefix = staging_prefix(bundle);
  std::vector<fs::path> ours;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!staging_shaped(it->path().filename().string(), prefix) || !own_folder(it->path())) continue;
    if (marked_ours(it->path())) {
      ours.push_back(it->path());
    } else {
      // Killed between the making and the marking; rmdir removes it only
      // while it is empty, so a user's folder of this name loses nothing.
      ::rmdir(it->path().c_str());
    }
  }
  std::sort(ours.begin(), ours.end());
  // Killed between moving the old bundle aside and putting the new one in
  // place: the whole old bundle goes back.
  if (nothing_at(bundle)) put_back_moved_aside(ours, bundle, program);
  for (const fs::path& staging : ours) remove_marked_folder(staging, bundle);
}

Status mend_interrupted_update(const fs::path& bundle, const std::optional<fs::path>& program) {
  Result<InstallLock> lock = take_install_lock(bundle, false);
  if (lock) {
    mend_under_lock(*lock, program);
    return ok_status();
  }
  // Another update installs now and mends for itself.
  if (lock.kind() == ErrorKind::transient) return ok_status();
  return lock.error_value();
}

void sweep_stale_update_folders(const fs::path& temp_dir) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(DOWNLOAD_FOLDER_PREFIX)) candidates.push_back(it->path());
  }
  for (const fs::path& folder : candidates) {
    struct stat named {};
    if (::lstat(folder.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid()) continue;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // The lock is free only when the update that made the folder has gone:
    // a live one holds it until it has removed the folder itself. It is held
    // here while the folder goes, so that an update that has just made a
    // folder of the same name sees it vanish and makes another.
    if (::fstat(fd, &opened) == 0 && same_file(named, opened) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      fs::remove_all(folder, rm);
    }
    ::close(fd);
  }
}

Status mend_interrupted_update_here() {
  Status mended = ok_status();
  if (const std::optional<fs::path> program = current_app_binary()) {
    if (const std::optional<fs::path> bundle = enclosing_app_bundle(*program))
      mended = mend_interrupted_update(*bundle, program->lexically_relative(*bundle));
  }
  if (auto temp = system_temp_dir()) sweep_stale_update_folders(*temp);
  return mended;
}

void mend_at_launch() {
  if (Status mended = mend_interrupted_update_here(); !mended) {
    write_default_log("hub.update", fmt::format("What an interrupted update left was not mended: {}", mended.error()));
  }
}

}  // namespace qz
