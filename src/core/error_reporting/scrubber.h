// Everything that leaves the computer for the error-reporting service passes
// through two hooks that take out what identifies the user or could be a
// secret: user names in home-folder paths, application-support paths, bearer
// tokens, credentials written as key and value, VPN auth keys, credentials in
// URLs, query strings and fragments of URLs, values under sensitive or
// identifying keys, and the server name. The event hook also drops every
// event while the user's consent is withdrawn.
//
// All functions are total and thread-safe: any input yields a scrubbed
// output. The patterns are compiled once per process.
//
// The module: scrubber.cc holds the secret patterns and their driver (text
// scrubbing as a whole), home_paths.h the path matchers, url_credentials.h
// the URL-credential scanner, event_scrub.cc the walk over events and
// breadcrumbs.
//
// is_sensitive_key, scrub_value, scrub_map_entry, strip_url_query,
// scrub_breadcrumb, scrub_event and scrub_string_in_place are this module's
// own steps, declared here only so that its files and tests reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error_reporting/event.h"

namespace qz {

// Scrubbed strings keep at most this many characters before the cut mark.
inline constexpr std::size_t SCRUBBED_STRING_CHARS = 8000;
// JSON values nested deeper than this are replaced by "[Truncated]".
inline constexpr unsigned SCRUB_MAX_DEPTH = 8;

inline constexpr std::string_view FILTERED = "[Filtered]";
inline constexpr std::string_view TRUNCATED_VALUE = "[Truncated]";

// The text when it has at most `max_chars` characters (Unicode scalar
// values, never bytes), else its first `max_chars` characters followed by
// "… [truncated]". Invalid UTF-8 is decoded lossily first.
std::string truncate_for_report(std::string_view text, std::size_t max_chars);

// Bearer tokens, Basic authorization credentials, "key=value" credentials,
// VPN auth keys and the user:password@ of a URL (each written plainly,
// JSON-escaped or percent-encoded) become "[Filtered]", all found in the
// text as it came so that none hides another. A credential's value that is
// a quoted string runs to its closing quote whatever its first character
// (escaped quotes and blanks inside it included, also an apostrophe that a
// JSON string around it writes with its backslash escaped, "\\'"; a string
// never closed, to the end of its line), and ends at the latest where a
// quoted string around it ends; another runs to white space, a double
// quote, ",", "}" or "]". A quote among the separators opens such a value
// unless it closes the key or the string the keyword stands in, and an
// empty one followed by
// separators ("auth="":"x"") gives way to the value after them. An
// apostrophe with a blank after it opens one only where an apostrophe
// closes it on its line and inside the string around it, not one with a
// letter or digit right after it ("Unexpected token ' in JSON" is prose,
// "password=' p4ss w0rd'" a value), or, where the value pattern takes
// nothing after the blank ("' }…"), where any apostrophe follows. Then, in
// what is left, home folders become "~" (macOS, Linux, and Windows with
// either separator, "Users" in any case, JSON-escaped backslashes, names
// with blanks) and the rest of an application-support path
// "…/Application Support/…"; then the text is cut at 8000 characters. The
// time is linear in the text's length, and scrubbing scrubbed text changes
// nothing.
std::string scrub_string(std::string_view text);

// scrub_string on a text in place, sparing a copy.
void scrub_string_in_place(std::string& text);

// True when the key names a secret (password, token, cookie, DSN, ...) or
// identifies a person (user, owner, username, email, forwarded-for,
// remote-*), anywhere in the key and in any case.
bool is_sensitive_key(std::string_view key);

// Strings scrubbed, arrays and objects scrubbed member by member with the
// depth one higher, members under sensitive keys replaced by "[Filtered]"
// whatever they held. At depth 9 and deeper every value is "[Truncated]".
nlohmann::json scrub_value(nlohmann::json value, unsigned depth);

// One member of an object at `depth`: "[Filtered]" under a sensitive key,
// else the value scrubbed at depth + 1. The key never changes.
std::pair<std::string, nlohmann::json> scrub_map_entry(std::string key, nlohmann::json value, unsigned depth);

// The text before the first "?" or "#".
std::string strip_url_query(std::string_view url);

// The breadcrumb with its message and data scrubbed; "url", "from" and "to"
// lose their query, "http.query" and "http.fragment" are filtered.
Breadcrumb scrub_breadcrumb(Breadcrumb crumb);

// The client's before-breadcrumb hook: scrub_breadcrumb, never dropped.
std::optional<Breadcrumb> scrub_breadcrumb_hook(Breadcrumb crumb);

// The client's before-send hook: nothing while error_monitoring_allowed()
// says no, else the event with message, log entry, culprit, transaction,
// exceptions and their frames, extra data, user, request, breadcrumbs, tags
// and fingerprint scrubbed and the server name removed.
std::optional<Event> scrub_event_hook(Event event);

// The scrubbing of scrub_event_hook without the consent check.
void scrub_event(Event& event);

// Test seam: the characters that this thread's scrubs have read so far
// while following quoted strings and the groups of secret patterns, one
// more for each look. Tests compare it with a text's length, a measure of
// the work that no machine's speed changes.
std::uint64_t scrub_reads_for_testing();

}  // namespace qz
