// The one entry for starting the Hub stack. It admits one start at a time,
// publishes the start-state facts (start_state.h) that progress and status
// readers use, runs compose_up, and turns a failure into a short user-facing
// text that is either sticky (kept in .start-failed, which stops automatic
// restarts until the next start) or transient (the next automatic attempt may
// simply try again). The failure's kind decides which, never its wording.
//
// classify_start_failure and truncate_with_ellipsis are this module's own
// steps, declared here only so that its tests reach them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/hub_manager/start_lock.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Success text of a start refused because another start is running. The
// duplicate is not an error: the running start will report its own outcome.
inline constexpr std::string_view START_ALREADY_RUNNING =
    "A Hub start operation is already in progress — skipping duplicate request.";

// Failure text of a start that a stop ended (stack_work.h): the Hub was not
// started, and nothing is kept of it (ErrorKind::transient, no
// .start-failed), so that the next start the user asks for simply runs.
inline constexpr std::string_view START_GIVEN_UP =
    "The Hub start was given up: a stop of the Hub began, and the Hub stays stopped.";

// Success text of a start refused because a repair of the watchdog's in
// this process holds the start lock (stack_work.h names it: "The
// watchdog's restart of the Hub container"): "{repair} is under way —
// skipping the start request; the Hub answers again once it has ended."
std::string repair_under_way_text(std::string_view repair);

// Starts the Hub stack and blocks until it is healthy or the start failed.
// Any number of threads and processes may call at once for one data folder;
// exactly one runs the sequence and the others return success with
// START_ALREADY_RUNNING at once (repair_under_way_text while a repair of
// this process holds the lock). No start runs without the lock: a lock
// file that cannot be opened or locked fails the start with the reason
// (ErrorKind::other), and holders that are not a start of ours and still
// hold it after waits().start_lock_wait fail it with "Cannot start the Hub:
// another program holds the start lock <path>." (ErrorKind::transient: the
// next attempt may find it free). Both are logged and touch nothing else:
// no marker is written or removed. Outside stack-dev mode the .user-stopped
// marker is removed first, by duplicates too. A stop of this process that
// begins from then on, or a .user-stopped that appears (a stop of any
// process of ours), ends the start: it gives up between its steps
// (compose_up) and fails with START_GIVEN_UP, logged, whatever its sequence
// returned.
Result<std::string> start_hub(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir);

// A start of the Hub stack runs now: in this process (START_IN_PROGRESS),
// or an operation of ours holds the data folder's start lock
// (start_lock_held_by_ours: a start in another process, or a repair of the
// watchdog's, which a start must not meet either); any other holder is not
// a start, however long it holds the file. Blocking only for a file open;
// never fails (a lock file that cannot be opened: false).
bool start_in_progress(const fs::path& data_dir);

// When the last start for this data folder began, in milliseconds since the
// Unix epoch, whichever process ran it: the later of START_BEGAN_AT_MS and
// the start lock's modification time; 0 when no start is known. It only
// grows while the wall clock does, so a value that differs from one read
// before says that a start began in between. Blocking only for a stat.
std::uint64_t last_start_began_ms(const fs::path& data_dir);

// The body a start runs once it holds the start slot: compose_up in
// production. start_hub_with lets tests run the slot, marker and flag
// handling around a body of their own.
using StartSequence = std::function<Result<std::string>(const fs::path& compose_file, const fs::path& env_file,
                                                        const fs::path& data_dir)>;
Result<std::string> start_hub_with(const StartSequence& sequence, const fs::path& compose_file,
                                   const fs::path& env_file, const fs::path& data_dir);

// Asked once a start holds the start slot and lock, before it touches
// anything: why the start must not run now, or none. The watchdog asks its
// gates again here, where no other start can begin or be under way.
using StartAdmission = std::function<std::optional<std::string>()>;

// What became of a start that was asked first.
struct AdmittedStart {
  enum class Kind {
    ran,        // the outcome is the start's, as start_hub_with gives it
    duplicate,  // another start runs: START_ALREADY_RUNNING
    held_back,  // the admission's reason: nothing was touched
    given_up,   // a stop began: START_GIVEN_UP, nothing kept
  };
  Kind kind;
  Result<std::string> outcome;
};

// start_hub_with, but `admit` (none: admitted) is asked first, under the
// lock; the .user-stopped marker is removed only once admitted.
AdmittedStart start_hub_admitted(const StartAdmission& admit, const StartSequence& sequence,
                                 const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir);

// Told once at the end of every start this process ran, whether it
// succeeded or failed (not of a duplicate that ran nothing), on the thread
// that ran it, once the start slot and lock are released: the start may
// have moved the Hub API's port. One listener for the process, replaced by
// each call; none at first. A listener that throws is ignored. Any thread.
void set_start_settled_listener(std::function<void()> listener);

// The user-facing text for a failed start's error text: texts that already
// are user-facing pass (cut to 4096 characters), rate limits and a missing
// compose file get their explanation first, everything is cut to 900.
std::string classify_start_failure(std::string_view error_text);

// The trimmed text; above max_chars Unicode scalar values, its first
// max_chars - 1 followed by "…", so the result never exceeds max_chars.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

}  // namespace qz
