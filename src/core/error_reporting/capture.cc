/*
 * Turns written log lines into breadcrumbs and, for warnings and errors, into rate-limited events.
 * A line passes the consent check, becomes a breadcrumb, and goes on only if its level, the
 * harmless list and the rate limit let it through; the event then carries a fingerprint that
 * groups it with its repeats. The rate limit keeps one process-wide record behind its own mutex,
 * while the text steps hold no state.
 */
#include "core/error_reporting/capture.h"

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error_reporting/client.h"
#include "core/error_reporting/consent.h"
#include "core/error_reporting/init.h"
#include "core/error_reporting/scrubber.h"
#include "core/util/text.h"

namespace qz {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

struct CapturedLogEvent {
  std::string message;  // trimmed and ASCII-lowercased
  // Moves only when a report is admitted, so suppressed repeats do not lengthen the wait.
  SteadyTime last_reported;
  // Starts at 1 because the entry is created by its first report.
  std::uint32_t count = 1;
};

struct RecentReport {
  SteadyTime at;
  std::string message;  // as in CapturedLogEvent
};

// The mutex guards all the other fields; admission reads and changes them in one locked step, so
// two threads cannot both admit the same new message.
struct CapturedLogEvents {
  std::mutex mutex;
  std::unordered_map<std::string, CapturedLogEvent> events;
  // Every report of the short window, oldest first: the flood guard counts
  // them, and the similar-message test reads only these.
  std::deque<RecentReport> recent;
  std::optional<SteadyTime> last_purge;
};

CapturedLogEvents& init_captured_log_events() {
  static CapturedLogEvents events;
  return events;
}

// Decodes the UTF-8 character at s[i] (the text is valid UTF-8); returns
// its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t* out) {
  // The step through unsigned char matters where char is signed: a byte such as 0xC3 would
  // otherwise widen to a huge value and fail the range tests below.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t b0 = b(i);
  std::size_t len = 1;
  char32_t cp = b0;
  // Tested from the longest form down, since a four-byte lead also passes the smaller limits. For
  // "é" (C3 A9) the length is 2, the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  // Keeps the reads inside the text if its last character is cut short.
  if (i + len > s.size()) len = s.size() - i;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  *out = cp;
  return len;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace

LogLevel log_level_for_message(std::string_view message) {
  const std::string lower = ascii_lower(message);
  if (contains_any(lower, {"failed", "error", "panic"})) return LogLevel::error;
  if (contains_any(lower, {"succeeded", "successful"})) return LogLevel::info;
  if (contains_any(lower, {"warning", "warn:", "falling back", "fallback", "non-fatal", "retrying", "degraded", "stuck",
                           "could not"})) {
    return LogLevel::warning;
  }
  return LogLevel::info;
}

bool is_harmless_log_message(std::string_view lowered) {
  if (contains(lowered, "recreate was requested, but no existing traefik container was present")) return true;
  // Both parts are needed: a missing container that is not Traefik's remains an error worth
  // reporting.
  if (contains_any(lowered, {"no such container", "no such object"}) && contains(lowered, "traefik")) return true;
  if (contains(lowered, "cannot connect to the docker daemon")) return true;
  if (contains(lowered, "failed to connect to the docker api")) return true;
  return contains(lowered, "defaulting to a blank string") &&
         contains_any(lowered, {"tailscale_authkey", "headscale_preauth_key"});
}

std::string fingerprint_text(std::string_view message) {
  // Invalid bytes are replaced first, because decode relies on valid UTF-8.
  const std::string text = is_valid_utf8(message) ? std::string(message) : utf8_lossy(message);
  const std::string_view s(text);
  std::string joined;
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip white space, then take one word.
    char32_t c = 0;
    const std::size_t n = decode(s, i, &c);
    if (is_unicode_white_space(c)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size()) {
      const std::size_t m = decode(s, i, &c);
      if (is_unicode_white_space(c)) break;
      i += m;
    }
    const std::string_view word = s.substr(start, i - start);
    if (!joined.empty()) joined += ' ';
    // One slash replaces the whole word, with any punctuation attached to it, so "(/tmp/a1),"
    // becomes just "<path>".
    if (word.find_first_of("/\\") != std::string_view::npos) {
      joined += "<path>";
    } else {
      joined += word;
    }
  }

  std::string out;
  out.reserve(joined.size());
  for (const char ch : joined) {
    // Digits go after the words are joined, so a word made only of digits leaves both its blanks:
    // "Port 5432 in" becomes "port  in".
    if (ch >= '0' && ch <= '9') continue;
    out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  if (out.size() > FINGERPRINT_BYTES) {
    // Steps back to the start of a character. With 199 letters and then "é", byte 200 is the
    // second half of "é", so the cut falls to 199.
    std::size_t cut = FINGERPRINT_BYTES;
    while (cut > 0 && !is_char_boundary(out, cut)) --cut;
    out.resize(cut);
  }
  return out;
}

bool admit_log_event(std::string_view target, std::string_view message, SteadyTime now) {
  const std::string lowered_message = ascii_lower(trim(message));
  const std::string key = fmt::format("{}:{}", ascii_lower(trim(target)), lowered_message);
  const Millis short_window = waits().captured_event_short_window;
  const Millis long_window = waits().captured_event_long_window;
  const auto expired = [&](SteadyTime last) { return now - last >= long_window; };

  CapturedLogEvents& captured = init_captured_log_events();
  std::lock_guard<std::mutex> lock(captured.mutex);
  auto& events = captured.events;
  // An expired entry counts as absent wherever it is met, so the sweep that
  // frees its memory need not run for every line.
  if (!captured.last_purge || now < *captured.last_purge || now - *captured.last_purge >= CAPTURED_EVENTS_PURGE_EVERY) {
    std::erase_if(events, [&](const auto& entry) { return expired(entry.second.last_reported); });
    captured.last_purge = now;
  }
  // Reports are appended as they are admitted, so dropping old ones from the front is enough. One
  // dated after `now` is dropped too.
  auto& recent = captured.recent;
  while (!recent.empty() && (now - recent.front().at >= short_window || now < recent.front().at)) recent.pop_front();
  const bool flooded = recent.size() >= MAX_REPORTS_PER_SHORT_WINDOW;

  auto it = events.find(key);
  if (it != events.end() && expired(it->second.last_reported)) {
    events.erase(it);
    it = events.end();
  }
  // A key on record is judged by its own window and the flood guard; the similar-message test
  // further down is for new keys only.
  if (it != events.end()) {
    CapturedLogEvent& event = it->second;
    // Counts 1 and 2 wait the short window, 3 and above the long one. With windows of 5 minutes
    // and 6 hours, a steady warning is reported at minutes 0, 5, 10 and then 370.
    const Millis window = event.count < REPORTS_BEFORE_LONG_WINDOW ? short_window : long_window;
    if (now - event.last_reported < window || flooded) return false;
    event.last_reported = now;
    ++event.count;
    recent.push_back({now, lowered_message});
    return true;
  }

  if (flooded) return false;
  for (const RecentReport& report : recent) {
    // An empty text is contained in every other, so an empty report would hold back each new
    // message.
    if (report.message.empty()) continue;
    if (contains(report.message, lowered_message) || contains(lowered_message, report.message)) return false;
  }
  events.emplace(key, CapturedLogEvent{lowered_message, now, 1});
  recent.push_back({now, lowered_message});
  return true;
}

namespace {

// Captures "<target>: <message cut to 2000 characters>" at `level` on the
// running client; a non-empty fingerprint groups this event only.
void report_message(std::string_view message, std::string_view target, LogLevel level,
                    std::vector<std::string> fingerprint) {
  ReportingClient* client = error_reporting_client();
  if (client == nullptr) return;
  client->capture_message(fmt::format("{}: {}", target, truncate_for_report(message, EVENT_TEXT_CHARS)), level,
                          std::move(fingerprint));
}

}  // namespace

void capture_log_entry(std::string_view target, std::string_view message, bool written) {
  if (!written) return;
  ReportingClient* client = error_reporting_client();
  // Checked before anything is stored, so lines logged without consent leave no breadcrumb for a
  // later event to carry.
  if (client == nullptr || !error_monitoring_allowed()) return;

  const std::string text = is_valid_utf8(message) ? std::string(message) : utf8_lossy(message);
  const std::string category = is_valid_utf8(target) ? std::string(target) : utf8_lossy(target);
  const LogLevel level = log_level_for_message(text);

  Breadcrumb crumb;
  crumb.timestamp = wall_clock_seconds();
  crumb.category = category;
  crumb.message = truncate_for_report(text, BREADCRUMB_CHARS);
  crumb.level = level;
  // Added before the event is captured, so that the event's breadcrumbs end with its own line.
  // Information and harmless lines stop after this step.
  client->add_breadcrumb(std::move(crumb));

  if (level == LogLevel::info) return;
  if (is_harmless_log_message(ascii_lower(text))) return;
  // Comes last because admission records the line as reported; a check placed after it could
  // reject the line and still use up its turn.
  if (!admit_log_event(category, text, steady_now())) return;
  report_message(text, category, level, {category, fingerprint_text(text)});
}

void reset_captured_log_events_for_testing() {
  CapturedLogEvents& captured = init_captured_log_events();
  std::lock_guard<std::mutex> lock(captured.mutex);
  captured.events.clear();
  captured.recent.clear();
  // Without this, a test that starts at another time would inherit the sweep schedule of the one
  // before.
  captured.last_purge.reset();
}

}  // namespace qz
