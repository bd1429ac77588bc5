// The desktop log: one text file, <base>/logs/desktop.log, that every part of
// the Hub appends its progress and failures to, and that the user opens from
// the tray. Entries look like
//
//   [2025-01-31 14:05:09] hub.start: first line of the message
//       further lines, indented by four spaces
//
// with the local time of the moment (a TZ setting of the process is honoured,
// also when it changes at run time). The file is rotated by size into
// desktop.log.1 (newest) to desktop.log.3 (oldest).
//
// Logging never changes the outcome of the operation that logs: an entry that
// cannot be written goes to standard error after a line saying why, and the
// caller carries on. A link, or anything but a regular file, at the log's
// name is never written through, nor a file that another name or a rename
// put there in place of the one this process writes (its entries go to
// standard error too).
//
// remove_file_logged and rename_file_logged are this module's own steps,
// declared here only so that its tests reach them alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// desktop.log is rotated before an entry when it holds this many bytes or
// more (5 MiB).
inline constexpr std::uint64_t DESKTOP_LOG_ROTATE_BYTES = 5'242'880;

// Appends one entry for `target` (written unchanged) and `message` (trimmed,
// split into lines) to desktop.log under `base`/logs, creating the folders as
// needed. Each entry is one write to the file, which stays open between
// entries (see AppendFile): the entry is in the file when this returns.
// Never fails. Safe to call from any thread.
void write_log(const fs::path& base, std::string_view target, std::string_view message);

// write_log with the Hub data folder (hub_data_dir()) as base.
void write_default_log(std::string_view target, std::string_view message);

// Logs `text` as a failure of `target` and returns it as the error the user
// sees, with the pointer to the log (with_view_logs_hint), of the given kind.
Error logged_failure(const fs::path& base, std::string_view target, std::string_view text,
                     ErrorKind kind = ErrorKind::other);

// logged_failure for a failure passed up: its text logged and returned with
// the pointer to the log, its kind kept.
Error logged_failure(const fs::path& base, std::string_view target, const Error& error);

// Where logged_failure's pointer to the log sends the user. The desktop
// application has the tray's View Logs (with_view_logs_hint); a launch from
// a terminal has no tray, so there the pointer names the log file itself:
// "… Details are in <base>/logs/desktop.log." Set once, before the work whose
// failures it words; the whole process then points alike.
enum class FailureLogPointer { tray, log_file };
void set_failure_log_pointer(FailureLogPointer pointer);

// write_log that tells whether the entry reached the file: the log file's
// path, or the system's error text of the step that failed. For the tests and
// benchmarks of the log itself; the Hub's code calls write_log.
Result<fs::path> append_log_entry(const fs::path& base, std::string_view target, std::string_view message);

// Deletes the file. A missing file is silently fine; any other failure is
// reported on standard error ("[log-rotate] failed to remove ...") and
// otherwise ignored.
void remove_file_logged(const fs::path& path);

// Renames `from` to `to`. A missing source is silently fine. When the rename
// fails because the destination exists, the destination is removed with
// remove_file_logged and the rename tried once more. Remaining failures are
// reported on standard error ("[log-rotate] failed to rename ...") and
// otherwise ignored.
void rename_file_logged(const fs::path& from, const fs::path& to);

// Serialises the size check, rotation, append and capture of all threads of
// this process, so entries never interleave and a rotation never races an
// append. Other processes appending to the same file are not coordinated.
// Held only inside append_log_entry; it is visible so that code running under it
// (the capture hook) can reason about lock order: this lock always comes
// first.
extern std::mutex DESKTOP_LOG_LOCK;

// Called after every entry that was appended, with the target and the
// message exactly as the caller gave them; `written` tells whether the entry
// reached the file (entries that did not are never passed on today). The hook
// runs on the logging thread while DESKTOP_LOG_LOCK is held: it must be quick,
// must never call write_log (that would deadlock), and must not take a lock
// that is ever held while logging. Exceptions it throws are swallowed.
using LogCaptureHook = void (*)(std::string_view target, std::string_view message, bool written);

// Installs the hook (nullptr removes it). Until a hook is set, entries are
// only written to the file.
void set_log_capture_hook(LogCaptureHook hook);

}  // namespace qz
