#include "core/error_reporting/scrubber.h"

#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/error_reporting/consent.h"
#include "core/util/text.h"

namespace qz {
namespace {

using nlohmann::json;

// RE2's \s is ASCII only; reports carry text in any script, so white space
// is spelled out as the Unicode White_Space set, for use inside [...].
#define QZ_WS R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

struct NamedPattern {
  const char* name;
  const char* text;
};

// Each with the text that replaces its matches ("\1": what the pattern's
// group kept).
struct SecretPattern {
  NamedPattern pattern;
  const char* rewrite;
};

constexpr SecretPattern kSecretPatterns[] = {
    {{"bearer pattern", R"((?i)Bearer[)" QZ_WS R"(]+[A-Za-z0-9\-._~+/]+=*)"}, "[Filtered]"},
    // The credentials of a Basic authorization, the header's name kept: after
    // "Authorization" (or "auth") only, since "Basic" alone is a common word.
    {{"basic credential pattern",
      R"((?i)(auth(?:orization)?[)" QZ_WS R"(=:"']*)Basic[)" QZ_WS R"(]+[^)" QZ_WS R"("',}\]]+)"},
     "\\1[Filtered]"},
    {{"credential pattern",
      R"((?i)(?:api[-_ ]?key|token|password|secret|jwt|auth)[)" QZ_WS R"(=:"']+[^)" QZ_WS R"("',}\]]+)"},
     "[Filtered]"},
    {{"tailscale key pattern", R"((?i:tskey-)[A-Za-z0-9-]+)"}, "[Filtered]"},
};

// The user name, password and "@" of a URL, from its scheme on, replaced by
// "[Filtered]" with the host and the rest following:
// - the scheme may follow any character (a word one too), and may be one that
//   an earlier pattern replaced ("Bearer https://…" is "[Filtered]://…" by
//   now); percent escapes right before it stay out of the match (group 1);
// - the user name may be empty ("redis://:pw@cache");
// - a password runs to its last "@" before the host, so one holding "@" goes
//   whole: after its first "@" it holds no "/", "?", "#", quote or backslash;
// - it may hold "/", except where what comes before its first "/" is all
//   digits: "host:8080/path@x" is a port and a path, no password.

// One character that is neither white space nor one of `stops`.
#define QZ_NOT(stops) "[^" QZ_WS stops "]"
#define QZ_SCHEME R"(((?:%[0-9a-f]{2})*)(?:[a-z][a-z0-9+.-]*|\[Filtered\]))"
// Written plainly, or inside JSON with its slashes escaped ("https:\/\/"):
// the scheme, the user name, the password without "/" or with it, and the
// password's own "@" up to the last one.
constexpr NamedPattern kUrlCredential = {
    "url credential pattern",
    "(?i)" QZ_SCHEME R"(:(?://|\\/\\/))" QZ_NOT(":@/") "*:"
    "(?:" QZ_NOT("@/") "+|" QZ_NOT(R"(@/"')") "*" QZ_NOT(R"(@/"'0-9)") QZ_NOT(R"(@/"')") "*/" QZ_NOT(R"(@"')") "*)"
    "(?:@" QZ_NOT(R"(/\\?#"'<>)") "*)?@"};
// Percent-encoded, as a URL inside another's query is ("%3A%2F%2F", or
// "%3A//" where the slashes were left). The user name holds no escaped ":",
// "/" or "@"; the password no escaped "@" before its last one, and no
// escaped "/", "?" or "#" after its first.
#define QZ_ESCAPE_BUT(hex) "|%(?:" hex ")"
constexpr NamedPattern kEncodedUrlCredential = {
    "encoded url credential pattern",
    "(?i)" QZ_SCHEME "%3a(?:/|%2f){2}"
    "(?:" QZ_NOT("%:@/&?#") QZ_ESCAPE_BUT("[0-15-9a-f][0-9a-f]|2[0-9a-e]|3[0-9b-f]|4[1-9a-f]") ")*%3a"
    "(?:" QZ_NOT("%@&") QZ_ESCAPE_BUT("[0-35-9a-f][0-9a-f]|4[1-9a-f]") ")+"
    "(?:%40(?:" QZ_NOT("%&/?#") QZ_ESCAPE_BUT("[0-14-9a-f][0-9a-f]|2[0-24-9a-e]|3[0-9a-e]") ")*)?%40"};
#undef QZ_ESCAPE_BUT
#undef QZ_SCHEME
#undef QZ_NOT
constexpr NamedPattern kSensitiveKey = {
    "sensitive key pattern",
    R"((?i)password|secret|token|authorization|cookie|jwt|api[-_ ]?key|dsn|pepper|private[-_]?key|signature)"};
constexpr NamedPattern kIdentityKey = {"identity key pattern",
                                       R"((?i)(?:^|[-_])user$|(?:^|[-_])owner$|username|email|forwarded|^remote-)"};

#undef QZ_WS

std::unique_ptr<const RE2> compile(const NamedPattern& p) {
  auto re = std::make_unique<const RE2>(p.text, RE2::Quiet);
  if (!re->ok()) throw std::logic_error(p.name);
  return re;
}

constexpr std::size_t kSecretCount = std::size(kSecretPatterns);

struct ScrubberPatterns {
  std::unique_ptr<const RE2> secret_patterns[kSecretCount];
  std::unique_ptr<const RE2> url_credential;
  std::unique_ptr<const RE2> encoded_url_credential;
  std::unique_ptr<const RE2> sensitive_key;
  std::unique_ptr<const RE2> identity_key;
};

ScrubberPatterns init_scrubber_patterns() {
  ScrubberPatterns p;
  for (std::size_t i = 0; i < kSecretCount; ++i) p.secret_patterns[i] = compile(kSecretPatterns[i].pattern);
  p.url_credential = compile(kUrlCredential);
  p.encoded_url_credential = compile(kEncodedUrlCredential);
  p.sensitive_key = compile(kSensitiveKey);
  p.identity_key = compile(kIdentityKey);
  return p;
}

const ScrubberPatterns& SCRUBBER_PATTERNS() {
  static const ScrubberPatterns patterns = init_scrubber_patterns();
  return patterns;
}

// Which secret patterns can match at all, from the fixed parts every match
// holds. Most text holds none, and one pass of the set over it is far
// cheaper than a pass of each pattern. The case-insensitive parts fold case
// as the patterns do. One hint for each secret pattern, in their order,
// then the URLs'.
enum Hint { kBearerHint, kBasicHint, kCredentialHint, kVpnKeyHint, kUrlHint, kHintCount };
static_assert(kUrlHint == kSecretCount);

constexpr const char* kHintPatterns[kHintCount] = {
    "(?i)bearer",
    "(?i)basic",
    "(?i)api|auth|jwt|password|secret|token",
    "(?i)tskey-",
    R"((?i)://|:\\/\\/|%3a(?:/|%2f))",
};

struct Hints {
  bool has[kHintCount] = {};
};

const RE2::Set& hint_set() {
  static const RE2::Set* set = [] {
    auto* s = new RE2::Set(RE2::Quiet, RE2::UNANCHORED);
    for (const char* pattern : kHintPatterns) {
      if (s->Add(pattern, nullptr) < 0) throw std::logic_error("hint pattern");
    }
    if (!s->Compile()) throw std::logic_error("hint pattern");
    return s;
  }();
  return *set;
}

Hints find_hints(std::string_view s) {
  Hints h;
  thread_local std::vector<int> matched;
  matched.clear();
  if (!hint_set().Match(s, &matched)) return h;
  for (const int i : matched) h.has[i] = true;
  return h;
}

// Length of the character at s[i] when it is Unicode white space, else 0.
std::size_t white_space_length(std::string_view s, std::size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  // Every white-space character outside ASCII takes two or three bytes.
  char32_t c = 0;
  std::size_t len = 0;
  if (b >= 0xC2 && b <= 0xDF && i + 1 < s.size()) {
    c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF && i + 2 < s.size()) {
    c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
        (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    len = 3;
  }
  return len > 0 && is_unicode_white_space(c) ? len : 0;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

// One path pattern: a fixed text, optionally more "/" (a doubled separator
// names the same folder), then the longest non-empty run of characters that
// are neither white space nor one of `stops`. These are the home and
// application-support patterns, matched by hand: they run on most reported
// text, and a search for the fixed part is many times faster than the
// general engine.
struct PathPattern {
  std::string_view fixed;
  bool more_slashes;
  std::string_view stops;
  std::string_view replacement;
};

constexpr PathPattern kPathPatterns[] = {
    {"/Users/", true, "/", "~"},  // macos home pattern
    {"/home/", true, "/", "~"},   // linux home pattern
    {"Library/Application Support/", false, "", "…/Application Support/…"},
};

// Replaces every match, leftmost first, never overlapping, like a global
// replacement of the equivalent regular expression.
void replace_path_pattern(std::string& s, const PathPattern& p) {
  std::string out;
  std::size_t copied = 0;  // s[0, copied) is in out
  std::size_t from = 0;    // where the next match may start
  bool replaced = false;
  for (;;) {
    const std::size_t at = s.find(p.fixed, from);
    if (at == std::string::npos) break;
    std::size_t name = at + p.fixed.size();
    // Taking the extra slashes into the match keeps scrubbing idempotent:
    // "/Users//Users/alice" would otherwise become "/Users/~", and "~" the
    // next time.
    if (p.more_slashes) {
      while (name < s.size() && s[name] == '/') ++name;
    }
    // The run stops only at an ASCII stop or the first byte of white space,
    // so it never ends inside a character.
    std::size_t end = name;
    while (end < s.size() && p.stops.find(s[end]) == std::string_view::npos && white_space_length(s, end) == 0) ++end;
    if (end == name) {
      from = at + 1;
      continue;
    }
    out.append(s, copied, at - copied);
    out += p.replacement;
    copied = end;
    from = end;
    replaced = true;
  }
  if (!replaced) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

// A character of a Windows user name that may stand beside a blank inside
// it: anything but white space, a separator and what Windows forbids in
// file names.
bool is_windows_name_char(std::string_view s, std::size_t i) {
  return std::string_view("\\/\"*:<>?|").find(s[i]) == std::string_view::npos && white_space_length(s, i) == 0;
}

// Where the user name of a Windows home folder at s[name...] ends, or
// `name` when there is none. A name with blanks ("John Smith") counts only
// when a separator or a closing double quote follows it, so that a path
// ending a sentence does not swallow the rest of it; any other name runs to
// a separator, a double quote or white space.
std::size_t windows_user_name_end(std::string_view s, std::size_t name) {
  std::size_t end = name;
  bool blank = false;
  for (; end < s.size() && (s[end] == ' ' || is_windows_name_char(s, end)); ++end) {
    if (s[end] == ' ') blank = true;
  }
  if (blank && s[name] != ' ' && s[end - 1] != ' ' && end < s.size() && (is_path_separator(s[end]) || s[end] == '"')) {
    return end;
  }
  end = name;
  while (end < s.size() && !is_path_separator(s[end]) && s[end] != '"' && white_space_length(s, end) == 0) ++end;
  return end;
}

// Windows home folders: a drive letter and ":", one or more backslashes (two
// where the text is JSON-escaped) or one slash, "Users" in any case (the
// file system ignores it), any run of separators, then the user name; all
// of it becomes "~". One slash only after the drive, so that the home folder
// of a "file:///Users/…" URL is left to the macOS pattern.
void replace_windows_homes(std::string& s) {
  std::string out;
  std::size_t copied = 0;  // s[0, copied) is in out
  std::size_t from = 0;    // where the next colon may be
  bool replaced = false;
  for (;;) {
    const std::size_t colon = s.find(':', from);
    if (colon == std::string::npos) break;
    from = colon + 1;
    if (colon == 0 || colon - 1 < copied || !is_ascii_letter(s[colon - 1])) continue;
    std::size_t i = colon + 1;
    if (i < s.size() && s[i] == '/') {
      ++i;
    } else {
      while (i < s.size() && s[i] == '\\') ++i;
    }
    if (i == colon + 1 || s.size() - i < 5 || ascii_lower(std::string_view(s).substr(i, 5)) != "users") continue;
    i += 5;
    const std::size_t separators = i;
    while (i < s.size() && is_path_separator(s[i])) ++i;
    if (i == separators) continue;
    const std::size_t end = windows_user_name_end(s, i);
    if (end == i) continue;
    out.append(s, copied, colon - 1 - copied);
    out += '~';
    copied = end;
    from = end;
    replaced = true;
  }
  if (!replaced) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

// Every pattern once, in order, on valid UTF-8; no cut.
void replace_patterns(std::string& s) {
  const ScrubberPatterns& p = SCRUBBER_PATTERNS();
  if (s.find(':') != std::string::npos) replace_windows_homes(s);
  for (const PathPattern& path : kPathPatterns) {
    if (s.find(path.fixed) != std::string::npos) replace_path_pattern(s, path);
  }
  const Hints hints = find_hints(s);
  for (std::size_t i = 0; i < kSecretCount; ++i) {
    if (hints.has[i]) RE2::GlobalReplace(&s, *p.secret_patterns[i], kSecretPatterns[i].rewrite);
  }
  // Until nothing matches: a credential inside another's password
  // ("https://u:p://x:y@@h") leaves, once replaced, the outer one whole
  // ("https://u:[Filtered]@h"), and a later scrub of the report would
  // change it again. Each replacement takes one scheme separator away, so
  // this ends.
  if (hints.has[kUrlHint]) {
    while (RE2::GlobalReplace(&s, *p.url_credential, "\\1[Filtered]") +
               RE2::GlobalReplace(&s, *p.encoded_url_credential, "\\1[Filtered]") >
           0) {
    }
  }
}

// At most this many cuts of one text; see scrub_string_in_place.
constexpr int kMaxCuts = 4;

void scrub_string_in_place(std::string& s) {
  if (!is_valid_utf8(s)) s = utf8_lossy(s);
  replace_patterns(s);
  // The cut mark can complete a match with what the cut left before it:
  // "token=" or "/Users/" followed by "…" is a secret or a home folder to a
  // later scrub. So the cut text is scrubbed again, and cut again while that
  // made it too long, until a scrub leaves it as it is.
  for (int cut = 0; cut < kMaxCuts && s.size() > SCRUBBED_STRING_CHARS; ++cut) {
    std::string shortened = truncate_for_report(s, SCRUBBED_STRING_CHARS);
    if (shortened == s) break;  // not more characters than allowed
    s = shortened;
    replace_patterns(s);
    if (s == shortened) break;
  }
}

void scrub_value_in_place(json& value, unsigned depth);

void scrub_member_in_place(const std::string& key, json& value, unsigned depth) {
  if (is_sensitive_key(key)) {
    value = FILTERED;
  } else {
    scrub_value_in_place(value, depth + 1);
  }
}

void scrub_value_in_place(json& value, unsigned depth) {
  if (depth > SCRUB_MAX_DEPTH) {
    value = TRUNCATED_VALUE;
    return;
  }
  switch (value.type()) {
    case json::value_t::string:
      scrub_string_in_place(value.get_ref<std::string&>());
      return;
    case json::value_t::array:
      for (json& element : value) scrub_value_in_place(element, depth + 1);
      return;
    case json::value_t::object:
      for (auto& [key, member] : value.items()) scrub_member_in_place(key, member, depth);
      return;
    default:
      return;
  }
}

void scrub_string_member(json& object, const char* key) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string()) scrub_string_in_place(it->get_ref<std::string&>());
}

// Members of `vars` and `extra`: the object's members are at depth 0.
void scrub_variables(json& object) {
  if (!object.is_object()) {
    scrub_value_in_place(object, 1);
    return;
  }
  for (auto& [key, member] : object.items()) scrub_member_in_place(key, member, 0);
}

void scrub_breadcrumb_data(json& data) {
  if (!data.is_object()) {
    scrub_value_in_place(data, 1);
    return;
  }
  for (auto& [key, value] : data.items()) {
    if (is_sensitive_key(key) || key == "http.query" || key == "http.fragment") {
      value = FILTERED;
    } else if ((key == "url" || key == "from" || key == "to") && value.is_string()) {
      value = strip_url_query(value.get_ref<const std::string&>());
    } else {
      scrub_value_in_place(value, 1);
    }
  }
}

void scrub_breadcrumb_object(json& crumb) {
  if (!crumb.is_object()) {
    scrub_value_in_place(crumb, 1);
    return;
  }
  scrub_string_member(crumb, "message");
  if (const auto it = crumb.find("data"); it != crumb.end()) scrub_breadcrumb_data(*it);
}

// Applies `f` to every element of a list member that the format allows both
// as a plain array and as {"values": [...]}.
template <typename F>
void for_each_value(json& member, F f) {
  json* list = &member;
  if (member.is_object()) {
    const auto it = member.find("values");
    if (it == member.end()) return;
    list = &*it;
  }
  if (!list->is_array()) return;
  for (json& element : *list) f(element);
}

void scrub_string_list(json& list) {
  if (!list.is_array()) return;
  for (json& line : list) {
    if (line.is_string()) scrub_string_in_place(line.get_ref<std::string&>());
  }
}

void scrub_frame(json& frame) {
  if (!frame.is_object()) return;
  scrub_string_member(frame, "filename");
  scrub_string_member(frame, "abs_path");
  scrub_string_member(frame, "context_line");
  if (const auto it = frame.find("pre_context"); it != frame.end()) scrub_string_list(*it);
  if (const auto it = frame.find("post_context"); it != frame.end()) scrub_string_list(*it);
  if (const auto it = frame.find("vars"); it != frame.end()) scrub_variables(*it);
}

void scrub_exception(json& exception) {
  if (!exception.is_object()) return;
  scrub_string_member(exception, "value");
  const auto st = exception.find("stacktrace");
  if (st == exception.end() || !st->is_object()) return;
  const auto frames = st->find("frames");
  if (frames == st->end() || !frames->is_array()) return;
  for (json& frame : *frames) scrub_frame(frame);
}

void scrub_log_entry(json& entry) {
  if (entry.is_string()) {
    scrub_string_in_place(entry.get_ref<std::string&>());
    return;
  }
  if (!entry.is_object()) return;
  scrub_string_member(entry, "message");
  // The format also carries the message with its parameters filled in.
  scrub_string_member(entry, "formatted");
  if (const auto it = entry.find("params"); it != entry.end()) scrub_value_in_place(*it, 0);
}

void scrub_user(json& user) {
  if (!user.is_object()) return;
  user.erase("ip_address");
  user.erase("email");
  user.erase("username");
  for (auto it = user.begin(); it != user.end();) {
    if (it.key() == "id") {
      ++it;
    } else if (is_sensitive_key(it.key())) {
      it = user.erase(it);
    } else {
      scrub_value_in_place(*it, 1);
      ++it;
    }
  }
}

json scrubbed_header(const std::string& name, json value) {
  if (is_sensitive_key(name)) return FILTERED;
  if (!value.is_string()) return scrub_value(std::move(value), 1);
  const std::string lower = ascii_lower(name);
  if (lower == "referer" || lower == "referrer" || lower == "location") {
    return strip_url_query(value.get_ref<const std::string&>());
  }
  scrub_string_in_place(value.get_ref<std::string&>());
  return value;
}

void scrub_request(json& request) {
  if (!request.is_object()) return;
  request.erase("cookies");
  request.erase("data");
  request.erase("query_string");
  if (const auto it = request.find("url"); it != request.end() && it->is_string()) {
    *it = strip_url_query(it->get_ref<const std::string&>());
  }
  const auto headers = request.find("headers");
  if (headers == request.end()) return;
  if (headers->is_object()) {
    for (auto& [name, value] : headers->items()) value = scrubbed_header(name, std::move(value));
  } else if (headers->is_array()) {
    // Also allowed: a list of [name, value] pairs.
    for (json& pair : *headers) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string()) {
        pair[1] = scrubbed_header(pair[0].get<std::string>(), std::move(pair[1]));
      } else {
        scrub_value_in_place(pair, 1);
      }
    }
  } else {
    scrub_value_in_place(*headers, 1);
  }
}

// Tags are scrubbed like the message: a tag can carry a path or a URL with
// credentials as easily as a log line can.
void scrub_tags(json& tags) {
  if (tags.is_object()) {
    for (auto& [key, value] : tags.items()) {
      if (value.is_string()) scrub_string_in_place(value.get_ref<std::string&>());
    }
  } else if (tags.is_array()) {
    for (json& pair : tags) {
      if (pair.is_array() && pair.size() == 2 && pair[1].is_string()) {
        scrub_string_in_place(pair[1].get_ref<std::string&>());
      }
    }
  }
}

}  // namespace

std::string truncate_for_report(std::string_view text, std::size_t max_chars) {
  if (!is_valid_utf8(text)) return truncate_for_report(utf8_lossy(text), max_chars);
  // A character takes at least one byte.
  if (text.size() <= max_chars || char_count(text) <= max_chars) return std::string(text);
  std::string out(take_chars(text, max_chars));
  out += "… [truncated]";
  return out;
}

std::string scrub_string(std::string_view text) {
  std::string s(text);
  scrub_string_in_place(s);
  return s;
}

bool is_sensitive_key(std::string_view key) {
  const ScrubberPatterns& p = SCRUBBER_PATTERNS();
  return RE2::PartialMatch(key, *p.sensitive_key) || RE2::PartialMatch(key, *p.identity_key);
}

nlohmann::json scrub_value(nlohmann::json value, unsigned depth) {
  scrub_value_in_place(value, depth);
  return value;
}

std::pair<std::string, nlohmann::json> scrub_map_entry(std::string key, nlohmann::json value, unsigned depth) {
  scrub_member_in_place(key, value, depth);
  return {std::move(key), std::move(value)};
}

std::string strip_url_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

Breadcrumb scrub_breadcrumb(Breadcrumb crumb) {
  if (crumb.message) scrub_string_in_place(*crumb.message);
  scrub_breadcrumb_data(crumb.data);
  return crumb;
}

std::optional<Breadcrumb> scrub_breadcrumb_hook(Breadcrumb crumb) { return scrub_breadcrumb(std::move(crumb)); }

void scrub_event(Event& event) {
  if (!event.is_object()) {
    scrub_value_in_place(event, 0);
    return;
  }
  if (const auto it = event.find("message"); it != event.end()) scrub_log_entry(*it);
  if (const auto it = event.find("logentry"); it != event.end()) scrub_log_entry(*it);
  scrub_string_member(event, "culprit");
  scrub_string_member(event, "transaction");
  if (const auto it = event.find("exception"); it != event.end()) for_each_value(*it, scrub_exception);
  if (const auto it = event.find("extra"); it != event.end()) scrub_variables(*it);
  event.erase("server_name");
  if (const auto it = event.find("user"); it != event.end()) scrub_user(*it);
  if (const auto it = event.find("request"); it != event.end()) scrub_request(*it);
  if (const auto it = event.find("breadcrumbs"); it != event.end()) for_each_value(*it, scrub_breadcrumb_object);
  if (const auto it = event.find("tags"); it != event.end()) scrub_tags(*it);
  if (const auto it = event.find("fingerprint"); it != event.end()) scrub_string_list(*it);
}

std::optional<Event> scrub_event_hook(Event event) {
  if (!error_monitoring_allowed()) return std::nullopt;
  scrub_event(event);
  return event;
}

}  // namespace qz
