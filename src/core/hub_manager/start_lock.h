// The data folder's start lock: one operation on the Hub stack at a time,
// across processes, for a start and for the watchdog's repairs of the Hub's
// container (hub_repairs.h), which must never run inside a start.
//
// .hub-start.lock in the Hub data folder is a file whose exclusive advisory
// lock (flock) a process holds for the whole of such an operation. The
// system drops the lock when the process ends, however it ends. While the
// lock is held the file holds the holder's record (start_lock_record), and
// it is emptied before the lock is let go: that is how an operation of ours
// is told from another program that holds the file. A record names its
// process beyond doubt, by its id and by when the system says it began: a
// record left by a holder killed before it could empty it names no live
// holder even once its process id is given to another process. The file is
// the user's alone (0600, lock_file.h) and is never removed. Its
// modification time tells other processes when the last start began: a
// start sets it (stamp_start), and every holder leaves it so when it lets go.
//
// Blocking only for file calls and the short waits below; any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/unique_fd.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view START_LOCK_FILE = ".hub-start.lock";

// Holds the data folder's start lock for its life, or says why not.
class StartLock {
 public:
  enum class Outcome {
    held,         // held now, the record written
    busy,         // an operation of ours holds it: its record names a live process
    refused,      // another program held it for the whole wait
    unavailable,  // the lock file could not be opened or locked: error()
  };
  // Creates the data folder when missing (a start may come before anything
  // prepared it). A look whether an operation runs holds a shared lock for
  // a moment, and one of ours that has just taken the lock writes its record
  // right after: both are waited out, trying every millisecond for
  // waits().start_lock_wait; a holder still there with no live record is
  // another program.
  explicit StartLock(const fs::path& data_dir);
  // Empties the record while still holding the lock, and leaves the
  // modification time the lock found, or the one stamp_start set.
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  Outcome outcome() const { return outcome_; }
  // The holder is a start that begins now: the file's modification time
  // says so to other processes (last_start_began_ms), and keeps saying so
  // once the record is emptied. Only when held; a file that will not take
  // the time only hides the start from them.
  void stamp_start();
  // For refused and unavailable: the user-facing reason ("Cannot start the
  // Hub: another program holds the start lock <path>." when refused).
  const std::string& error() const { return error_; }

 private:
  UniqueFd fd_;
  Outcome outcome_ = Outcome::unavailable;
  std::string error_;
  // The modification time to leave when the record is emptied.
  std::optional<timespec> kept_time_;
};

// An operation of ours holds the data folder's start lock now: another
// descriptor holds it exclusively and its record names a live process (see
// above). Looks through a shared lock held for a moment. Never fails: a lock
// file that is missing or cannot be opened says no.
bool start_lock_held_by_ours(const fs::path& data_dir);

// The record a holder writes: "<process id> <start time>\n", the start time
// as the system gives it (Linux: field 22 of /proc/<pid>/stat; macOS: the
// process table's start time). Where the system gives none, the process id
// alone, which no reader takes for a live holder: a second operation is
// then refused rather than let in beside the first. Public for the tests,
// which hold the lock in other processes as a start of ours does.
std::string start_lock_record(pid_t pid);

}  // namespace qz
