// Log lines as error reports. The Hub has no reporting calls of its own:
// every desktop-log entry becomes a breadcrumb while reporting runs and the
// user allows it, and entries whose wording marks a warning or an error
// become events, unless they are known to be harmless or the same problem
// was reported a short while ago. Events are grouped by the target and the
// message without paths and numbers, so one problem seen with different
// paths, ports or counts forms one issue.
//
// The capture runs on the logging thread inside DESKTOP_LOG_LOCK; it never
// logs, and sending happens on the client's own thread.
//
// log_level_for_message, is_harmless_log_message, fingerprint_text and
// admit_log_event are this module's own steps, declared here only so that its
// tests reach them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_reporting/event.h"
#include "core/util/timing.h"

namespace qz {

inline constexpr std::size_t BREADCRUMB_CHARS = 500;
inline constexpr std::size_t EVENT_TEXT_CHARS = 2000;
inline constexpr std::size_t FINGERPRINT_BYTES = 200;
// Reports of one key after which it waits the long window.
inline constexpr std::uint32_t REPORTS_BEFORE_LONG_WINDOW = 3;
// At most this many log lines are reported per short window, all keys
// together: the client's queue holds no more, and a flood of distinct
// failures must not make each line slower than the one before.
inline constexpr std::size_t MAX_REPORTS_PER_SHORT_WINDOW = 100;
// How often entries unreported for the long window are swept from memory.
inline constexpr Millis CAPTURED_EVENTS_PURGE_EVERY{60'000};

// The level the wording gives, tested on the lower-cased message, the first
// matching group winning: "failed", "error", "panic" make an error;
// "succeeded", "successful" information; "warning", "warn:", "falling
// back", "fallback", "non-fatal", "retrying", "degraded", "stuck", "could
// not" a warning; anything else is information.
LogLevel log_level_for_message(std::string_view message);

// True for warnings and errors known to be harmless (a missing Traefik
// container on recreate, Docker not running, blank VPN keys); they stay
// breadcrumbs. `lowered` is the ASCII-lowercased message.
bool is_harmless_log_message(std::string_view lowered);

// The message's grouping text: words holding "/" or "\" become "<path>",
// words are joined by single blanks, ASCII digits are dropped, the rest is
// lower-cased and cut to at most 200 bytes at a character boundary.
std::string fingerprint_text(std::string_view message);

// The rate limit of CAPTURED_LOG_EVENTS: true when an entry of `target` and
// `message` is to be reported at `now`, and then recorded as reported. A key
// is reported again only after the short window while it has had fewer
// than three reports, else after the long window; a new message that
// contains, or is contained in, one reported within the short window (under
// any target) is not reported and not recorded. Beyond
// MAX_REPORTS_PER_SHORT_WINDOW reports in the short window nothing is reported
// or recorded, so those entries are reported once the flood is over.
bool admit_log_event(std::string_view target, std::string_view message, SteadyTime now);

// The capture of one written entry: the desktop log's capture hook.
void capture_log_entry(std::string_view target, std::string_view message, bool written);

// Empties CAPTURED_LOG_EVENTS (tests only).
void reset_captured_log_events_for_testing();

}  // namespace qz
