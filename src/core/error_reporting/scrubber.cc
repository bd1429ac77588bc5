#include "core/error_reporting/scrubber.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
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
// What separates an authorization scheme from its credentials: white space,
// or "%20" where the header was written into a URL's query (or "%2520",
// a query in a query, each level encoding the "%" once more).
#define QZ_BLANK "(?:[" QZ_WS "]|%(?:25)*20)+"
// What separates a keyword from its value: white space, "=", ":" or a
// quote, also escaped as text nested in text writes them: a quote after
// backslashes (JSON inside a JSON string: {\"password\":\"…\"}), a JSON
// "\u" escape ("password\u003d…"), or percent-encoded once or more
// ("password%3D…", "password%253D…" in a query inside a query).
#define QZ_SEPARATOR "(?:[" QZ_WS R"(=:"']|\\+["']|\\+u00(?:3[ad]|2[027])|%(?:25)*(?:3[ad]|2[027])))"
// A credential's value: up to white space, a quote, ",", "}" or "]".
// Backslashes belong to it only where something other than these follows
// them, so that an escaped closing quote (\") stays as the JSON around it
// needs; apostrophes only where a letter or digit follows them: one inside
// a word ("hunter'U21") is the value's, one closing the text around it
// ("-H 'token: x' next", "('token=x')") stays.
#define QZ_VALUE_CHAR "[^" QZ_WS R"("',}\]\\])"
#define QZ_VALUE                                                          \
  "(?:" QZ_VALUE_CHAR R"(|\\+)" QZ_VALUE_CHAR R"(|[\\']*'[\\']*[\pL\pN])" \
  ")+"

struct NamedPattern {
  const char* name;
  const char* text;
};

struct SecretPattern {
  NamedPattern pattern;
  // The filtered part starts with this group when it took part in the match
  // (0: the whole match is filtered); what stands before it, the name of an
  // authorization header, stays.
  int filtered_from;
  // The group of the credential's value (or token), 0 for none.
  int value;
  // The group of the separators before the value when the value may be a
  // quoted string, which then runs to its closing quote (0: never quoted).
  int separators;
};

constexpr SecretPattern kSecretPatterns[] = {
    // A token's "/" may be JSON-escaped ("\/"), and its "+", "/" and "="
    // percent-encoded where the header was written into a URL's query. An
    // "=" is padding only at its end, so one with more after it ("abc%3Ddef")
    // is the token's too.
    {{"bearer pattern", "(?i)Bearer" QZ_BLANK R"(((?:[A-Za-z0-9\-._~+/=]|\\/|%(?:25)*(?:2[bf]|3d))+))"}, 0, 1, 0},
    // After "Authorization" (or "auth") only, since "Basic" alone is a common
    // word.
    {{"basic credential pattern", "(?i)auth(?:orization)?" QZ_SEPARATOR "*(basic)" QZ_BLANK "(" QZ_VALUE ")"}, 1, 2, 0},
    // A keyword's value that is an authorization scheme and its credentials
    // ("auth: Basic …") is filtered as an authorization header's is: from
    // the scheme on.
    {{"credential pattern", "(?i)(?:api[-_ ]?key|token|password|secret|jwt|auth)(" QZ_SEPARATOR
                            "+)((?:basic|bearer)" QZ_BLANK ")?(" QZ_VALUE ")"},
     2,
     3,
     1},
    {{"tailscale key pattern", R"((?i:tskey-)[A-Za-z0-9-]+)"}, 0, 0, 0},
};

#undef QZ_VALUE
#undef QZ_VALUE_CHAR
#undef QZ_SEPARATOR
#undef QZ_BLANK
#undef QZ_WS

constexpr NamedPattern kSensitiveKey = {
    "sensitive key pattern",
    R"((?i)password|secret|token|authorization|cookie|jwt|api[-_ ]?key|dsn|pepper|private[-_]?key|signature)"};
constexpr NamedPattern kIdentityKey = {"identity key pattern",
                                       R"((?i)(?:^|[-_])user$|(?:^|[-_])owner$|username|email|forwarded|^remote-)"};

std::unique_ptr<const RE2> compile(const NamedPattern& p) {
  auto re = std::make_unique<const RE2>(p.text, RE2::Quiet);
  if (!re->ok()) throw std::logic_error(p.name);
  return re;
}

constexpr std::size_t kSecretCount = std::size(kSecretPatterns);

struct ScrubberPatterns {
  std::unique_ptr<const RE2> secret_patterns[kSecretCount];
  std::unique_ptr<const RE2> sensitive_key;
  std::unique_ptr<const RE2> identity_key;
};

ScrubberPatterns init_scrubber_patterns() {
  ScrubberPatterns p;
  for (std::size_t i = 0; i < kSecretCount; ++i) p.secret_patterns[i] = compile(kSecretPatterns[i].pattern);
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

// A double quote ends each run as it ends a Windows user name: no user
// name or path holds one, and in JSON it ends the string, so a run past it
// would take the members that follow ({"cwd":"/home/bob","dsn":…}).
constexpr PathPattern kPathPatterns[] = {
    {"/Users/", true, "/\"", "~"},  // macos home pattern
    {"/home/", true, "/\"", "~"},   // linux home pattern
    {"Library/Application Support/", false, "\"", "…/Application Support/…"},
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

// The path patterns, in their order, each on the output of the one before.
void replace_paths(std::string& s) {
  if (s.find(':') != std::string::npos) replace_windows_homes(s);
  for (const PathPattern& path : kPathPatterns) {
    if (s.find(path.fixed) != std::string::npos) replace_path_pattern(s, path);
  }
}

// A part of the text to be replaced by "[Filtered]".
struct Region {
  std::size_t begin;
  std::size_t end;
};

// Whether a match may end in the mark of an earlier scrub ("token=" and
// "[Filtered]"): a value stops before "]", so it ends in "[Filtered" with "]"
// after it.
bool may_end_in_filtered_mark(std::string_view s, std::size_t end) {
  constexpr std::string_view mark = "[Filtered";
  return end >= mark.size() && end < s.size() && s[end] == ']' && s.substr(end - mark.size(), mark.size()) == mark;
}

// Whether a match may hold the word "basic" or "bearer", in any case (the
// long s "ſ" folds to "s").
bool may_hold_scheme_word(std::string_view match) {
  const std::string lower = ascii_lower(match);
  return lower.find("sic") != std::string::npos || lower.find("\u017Fic") != std::string::npos ||
         lower.find("earer") != std::string::npos;
}

// Whether the hex digits hi and lo encode a byte that separates a keyword
// from its value: ":", "=", a blank or a quote.
bool is_separator_code(char hi, char lo) {
  lo = static_cast<char>(lo | 0x20);
  return (hi == '3' && (lo == 'a' || lo == 'd')) || (hi == '2' && (lo == '0' || lo == '2' || lo == '7'));
}

// The length of the keyword separator that ends at s[end - 1], not
// reaching before `begin` (0: none there): a plain one, or one escaped or
// percent-encoded as the credential pattern takes them.
std::size_t credential_separator_before(std::string_view s, std::size_t begin, std::size_t end) {
  const char c = s[end - 1];
  std::size_t i = end;  // where the separator starts
  if (c == '=' || c == ':') return 1;
  if (c == '"' || c == '\'') {
    i = end - 1;
  } else if (end - begin >= 3 && is_separator_code(s[end - 2], c)) {
    i = end - 2;
    if (end - begin >= 6 && s.compare(end - 6, 4, R"(\u00)") == 0) {
      i = end - 6;
    } else {
      // "%XX", "%25XX", "%2525XX", …
      while (i - begin >= 3 && s[i - 1] != '%' && s[i - 2] == '2' && s[i - 1] == '5') i -= 2;
      return i > begin && s[i - 1] == '%' ? end - (i - 1) : 0;
    }
  } else {
    return 0;
  }
  while (i > begin && s[i - 1] == '\\') --i;
  return end - i;
}

// How far before the end of a value the next search starts; see
// find_pattern_matches. The longest keyword with its scheme word
// ("authorization:Basic", with case folding's longer characters) fits.
constexpr std::size_t kValueTail = 40;

// A quote as text writes it: '"' or "'", plainly, after backslashes (each
// level of JSON inside a JSON string doubles those there were and adds
// one), or as a JSON escape ("\u0022", "\u0027").
struct QuoteForm {
  char quote;
  bool escape;              // written "\u00XX"
  std::size_t backslashes;  // before the quote (for an escape, its own included)
};

// The quote that ends at s[end - 1] and starts at or after `floor`.
std::optional<QuoteForm> quote_ending_at(std::string_view s, std::size_t floor, std::size_t end, std::size_t& start) {
  if (end <= floor) return std::nullopt;
  QuoteForm form{s[end - 1], false, 0};
  std::size_t i = end - 1;
  if (form.quote != '"' && form.quote != '\'') {
    if (end - floor < 6 || (s.compare(end - 6, 5, R"(\u002)") != 0) || (s[end - 1] != '2' && s[end - 1] != '7')) {
      return std::nullopt;
    }
    form = {s[end - 1] == '2' ? '"' : '\'', true, 0};
    i = end - 6;
  }
  start = i;
  while (start > floor && s[start - 1] == '\\') --start;
  form.backslashes = i - start + (form.escape ? 1 : 0);
  return form;
}

// The first closing quote of the string `form` opened in s[from, to) (at
// the backslashes before it), or with `lines` the first line break if that
// comes first; else `to`.
std::size_t quote_stop(std::string_view s, const QuoteForm& form, std::size_t from, std::size_t to, bool lines) {
  const std::size_t k = form.backslashes;
  for (std::size_t i = from; i < to; ++i) {
    const char c = s[i];
    if (lines && (c == '\n' || c == '\r')) return i;
    std::size_t quote_at = std::string_view::npos;  // where the quote's text starts
    if (!form.escape && c == form.quote) {
      quote_at = i;
    } else if (form.escape && c == '\\' && s.compare(i + 1, 4, "u002") == 0 && i + 5 < s.size() &&
               s[i + 5] == (form.quote == '"' ? '2' : '7')) {
      quote_at = i + 1;  // its own backslash is counted below
    }
    if (quote_at == std::string_view::npos) continue;
    std::size_t start = quote_at;
    while (start > from && s[start - 1] == '\\') --start;
    const std::size_t r = quote_at - start;
    if (r < k || r % (2 * k + 2) == k) return start;
  }
  return to;
}

// Where the quoted strings of a text end. A string opened by a quote with
// k backslashes before it (k = 0, 1, 3, 7, … as nesting makes them) is
// closed by the first quote of the same kind whose backslashes number k
// modulo 2k + 2 (fewer are escapes of the text inside, more are quotes of a
// deeper level), or fewer than k (a level around it closes). A string
// never closed, as in a text cut short, runs to the end of its line: no
// quoted value in a log line spans two, and the rest of it may be secret.
//
// Each form of quote keeps the stretch of text it read and what ends it,
// so that the many keywords of a long text never read it again: the text
// is read once for each form, and there are few.
class QuotedStrings {
 public:
  explicit QuotedStrings(std::string_view s) : s_(s) {}

  // Where the string opened by `form`, whose text starts at s[from], ends:
  // at the backslashes of its closing quote, which stays, else at the end
  // of its line.
  std::size_t end(const QuoteForm& form, std::size_t from) {
    Stretch& read = stretches_[index(form)];
    if (read.from == npos || from > read.stop) {
      read = {from, stop_after(form, from, s_.size())};
    } else if (from < read.from) {
      const std::size_t stop = stop_after(form, from, read.from);
      read.stop = stop == read.from ? read.stop : stop;
      read.from = from;
    }
    return read.stop;
  }

  // The deepest nesting of a quote this follows: deeper ones are read as
  // plain text.
  static constexpr std::size_t kLevels = 5;

  static bool followed(const QuoteForm& form) {
    const std::size_t k = form.backslashes;
    return (k & (k + 1)) == 0 && k + 1 < (std::size_t{1} << kLevels) && !(form.escape && k == 0);
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  struct Stretch {
    std::size_t from = npos;
    std::size_t stop = 0;  // where what ends the string starts, or the end of the read part
  };

  static std::size_t index(const QuoteForm& form) {
    std::size_t level = 0;
    while ((std::size_t{1} << level) < form.backslashes + 1) ++level;
    return ((form.quote == '"' ? 0 : 1) * 2 + (form.escape ? 1 : 0)) * kLevels + level;
  }

  // The first line break or closing quote in s[from, to), else `to`.
  std::size_t stop_after(const QuoteForm& form, std::size_t from, std::size_t to) const {
    return quote_stop(s_, form, from, to, true);
  }

  std::string_view s_;
  Stretch stretches_[2 * 2 * kLevels];
};

// Where a credential's value that is a quoted string ends (see
// QuotedStrings), or npos when it is not one. The value, whose match ends
// at s[end], is quoted when the separators s[separators, value) end in a
// quote, with blanks after it, and something other than a quote stands
// before that quote among them: in {"password":"x"} the quote after ":"
// opens the value, the one after the keyword only closes the key.
//
// A quote written plainly is never inside the match but where it is an
// apostrophe inside a word, which the value keeps; a JSON escape of one is
// read by the pattern as any other text, so the string closes at the first
// escape that closes it, even inside the match.
std::size_t quoted_value_end(std::string_view s, std::size_t separators, std::size_t value, std::size_t end,
                             QuotedStrings& strings) {
  std::size_t j = value;
  while (j > separators && (s[j - 1] == ' ' || s[j - 1] == '\t')) --j;
  std::size_t open = 0;
  const std::optional<QuoteForm> form = quote_ending_at(s, separators, j, open);
  if (!form || !QuotedStrings::followed(*form) || open == separators) return std::string_view::npos;
  std::size_t before = 0;
  if (quote_ending_at(s, separators, open, before)) return std::string_view::npos;
  if (form->escape) {
    const std::size_t closing = quote_stop(s, *form, j, end, false);
    if (closing != end) return closing;
  }
  return strings.end(*form, end);
}

// Whether a match holds a quote in any form, so that its value may be a
// quoted string.
bool may_hold_quote(std::string_view match) { return match.find_first_of("\"'\\") != std::string_view::npos; }

// Every match of one secret pattern, leftmost first.
void find_pattern_matches(std::string_view s, const RE2& re, const SecretPattern& p, std::vector<Region>& out) {
  const re2::StringPiece text(s.data(), s.size());
  re2::StringPiece groups[4];
  const int count = std::min(1 + re.NumberOfCapturingGroups(), static_cast<int>(std::size(groups)));
  QuotedStrings strings(s);
  std::size_t pos = 0;
  std::size_t value_end = std::string_view::npos;  // the last value's end and where its separators start
  std::size_t value_tail = 0;
  while (pos < s.size() && re.Match(text, pos, s.size(), RE2::UNANCHORED, groups, 1)) {
    const std::size_t begin = static_cast<std::size_t>(groups[0].data() - s.data());
    const std::size_t end = begin + groups[0].size();
    const std::string_view match = s.substr(begin, end - begin);
    std::size_t from = begin;
    std::size_t to = end;
    // The groups cost a second engine on the match, so they are asked for
    // only where they can change the outcome.
    const bool mark = p.filtered_from != 0 && may_end_in_filtered_mark(s, end);
    const bool scheme = p.filtered_from != 0 && may_hold_scheme_word(match);
    const bool quote = p.separators != 0 && may_hold_quote(match);
    if (mark || scheme || quote) {
      re.Match(text, begin, end, RE2::ANCHOR_BOTH, groups, count);
      const auto at = [&](int group) { return static_cast<std::size_t>(groups[group].data() - s.data()); };
      if (quote) {
        const int after = groups[p.filtered_from].data() != nullptr ? p.filtered_from : p.value;
        const std::size_t closing = quoted_value_end(s, at(p.separators), at(after), end, strings);
        if (closing != std::string_view::npos) to = closing;
      }
      // The mark of an earlier scrub is no value, quoted or not: what
      // follows it in its string is what that scrub left there.
      if (mark && groups[p.value] == "[Filtered") {
        pos = end;
        continue;
      }
      if (p.filtered_from != 0 && groups[p.filtered_from].data() != nullptr) from = at(p.filtered_from);
    }
    out.push_back({from, to});
    pos = end;
    if (p.value == 0) continue;
    // A value can end with the keyword and separators of another credential
    // whose value follows a blank ("token=xpassword: secret"): the next
    // search starts near the end of this value, where such a match starts.
    // Only near it, since every match starting further inside ends where
    // this one does, and searching from each would read a long value again
    // for every keyword in it.
    if (end != value_end) {
      value_end = end;
      value_tail = end;
      while (value_tail > begin) {
        const std::size_t n = credential_separator_before(s, begin, value_tail);
        if (n == 0) break;
        value_tail -= n;
      }
    }
    pos = std::max(begin + 1, value_tail > kValueTail ? value_tail - kValueTail : 0);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_scheme_char(char c) { return is_ascii_letter(c) || is_digit(c) || c == '+' || c == '.' || c == '-'; }

// URLs with credentials are found by hand: which "@" ends the user
// information depends on what follows it, and each part of the text is read
// a bounded number of times, so the search is linear in the text's length.
//
// A URL is written plainly, inside JSON with its slashes escaped
// ("https:\/\/"), or percent-encoded, as inside another URL's query
// ("https%3A%2F%2F", or "%3A//" where the slashes were left).
struct UrlChar {
  char c;
  std::size_t size;  // bytes it takes in the text
};

// One character of a URL: "\/" is a slash, and in the encoded form "%XX"
// the byte XX.
UrlChar url_char_at(std::string_view s, std::size_t i, bool encoded) {
  if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '/') return {'/', 2};
  if (encoded && s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
    return {static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])), 3};
  }
  return {s[i], 1};
}

// Where a URL ends: white space, a double quote or an angle bracket, and
// in the encoded form "&", which ends the outer URL's parameter. An
// apostrophe ends it only after its user information (see
// ends_quoted_url).
bool ends_url(std::string_view s, std::size_t i, bool encoded) {
  const char c = s[i];
  return c == '"' || c == '<' || c == '>' || (encoded && c == '&') || white_space_length(s, i) > 0;
}

// An apostrophe at s[i] ends a URL from `quoted` on: from the first "@",
// "/", "?" or "#" after the start of its password. Before that it is part
// of the user name or the password ("o'brien", "pa'ss", SQL's doubled
// "pa''ss"); after it, it closes a quoted URL ('https://u:pw@h/x').
bool ends_quoted_url(std::string_view s, std::size_t i, std::size_t quoted) { return s[i] == '\'' && i >= quoted; }

bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

// The length of the scheme separator at s[i] (0: none), and its form.
std::size_t separator_length(std::string_view s, std::size_t i, bool& encoded) {
  if (s[i] == ':') {
    encoded = false;
    if (s.compare(i, 3, "://") == 0) return 3;
    if (s.compare(i, 5, R"(:\/\/)") == 0) return 5;
    return 0;
  }
  encoded = true;
  if (s.size() - i < 3 || s[i + 1] != '3' || (s[i + 2] | 0x20) != 'a') return 0;
  std::size_t j = i + 3;
  for (int slash = 0; slash < 2; ++slash) {
    if (j < s.size() && s[j] == '/') {
      j += 1;
    } else if (s.size() - j >= 3 && s[j] == '%' && s[j + 1] == '2' && (s[j + 2] | 0x20) == 'f') {
      j += 3;
    } else {
      return 0;
    }
  }
  return j - i;
}

// The rest of a URL from some point: where it ends and where its last "@"
// is. Kept between separators, so that many separators in one long URL do
// not each read it to its end.
struct UrlTail {
  std::size_t from = std::string_view::npos;
  std::size_t end = 0;
  std::size_t last_at = std::string_view::npos;  // where its last "@" starts
  std::size_t after_last_at = 0;                 // where that "@" ends
};

// The tail of the URL whose user information starts at s[from], where an
// apostrophe ends it from `quoted` on.
//
// A later URL starting inside a kept tail has its `quoted` no earlier
// than the kept one's (its password starts after the kept URL's did), so
// the kept tail is its own, except where it ended at an apostrophe that
// the later URL's user information holds: then the tail is read on from
// there, and no part of the text is read twice.
const UrlTail& url_tail(std::string_view s, std::size_t from, std::size_t quoted, bool encoded, UrlTail& tail) {
  std::size_t i = from;
  if (tail.from != std::string_view::npos && from >= tail.from && from < tail.end) {
    if (tail.end == s.size() || s[tail.end] != '\'' || tail.end >= quoted) return tail;
    tail.from = from;
    i = tail.end;
  } else {
    tail = UrlTail{from, from};
  }
  while (i < s.size() && !ends_url(s, i, encoded) && !ends_quoted_url(s, i, quoted)) {
    const UrlChar u = url_char_at(s, i, encoded);
    if (u.c == '@') {
      tail.last_at = i;
      tail.after_last_at = i + u.size;
    }
    i += u.size;
  }
  tail.end = i;
  return tail;
}

// Whether a host and a port ("db:5432") start at s[i], followed by the end
// of the authority or of the URL.
bool host_and_port_at(std::string_view s, std::size_t i, std::size_t end, bool encoded) {
  for (;;) {
    if (i >= end) return false;
    const UrlChar u = url_char_at(s, i, encoded);
    i += u.size;
    if (u.c == ':') break;
    if (u.c == '@' || ends_authority(u.c)) return false;
  }
  std::size_t digits = 0;
  for (; i < end; ++digits) {
    const UrlChar u = url_char_at(s, i, encoded);
    if (!is_digit(u.c)) return digits > 0 && ends_authority(u.c);
    i += u.size;
  }
  return digits > 0;
}

// Where the user information of the URL whose scheme separator ends at
// s[p] ends (just after its "@"), or npos when it holds no password.
//
// The user name runs to the first ":" and may hold "@" (an e-mail address)
// and apostrophes, as the password may before its first "@", "/", "?" or
// "#" (see ends_quoted_url).
// The password runs to an "@", is never empty, and may hold "@",
// "/", "?" and "#", all of which users leave unescaped:
// - when the authority (the text up to the first "/", "?" or "#") ends in
//   a port, it is a host's ("db:5432/…", "[::1]:8080/a@2x.png"): the user
//   information ends at the authority's last "@", and without one there is
//   none ("registry:4873/@scope/pkg"); nor is there when the authority
//   starts with an IPv6 literal ("[::1]/a@2x.png");
// - otherwise the password runs to the first "@" that a host and a port
//   follow ("hub:pa/ss@db:5432/hub"), else to the URL's last "@"
//   ("u:Pa@ss/Wd9@h/x"): a password is taken whole at the price of the host
//   of a URL that holds an "@" in its path.
std::size_t user_information_end(std::string_view s, std::size_t p, bool encoded, UrlTail& tail) {
  constexpr std::size_t npos = std::string_view::npos;
  // An IPv6 literal ("[::1]"), where a user name cannot start.
  if (p < s.size() && s[p] == '[') return npos;
  std::size_t i = p;
  for (;;) {
    if (i >= s.size() || ends_url(s, i, encoded)) return npos;
    const UrlChar u = url_char_at(s, i, encoded);
    i += u.size;
    if (u.c == ':') break;
    if (ends_authority(u.c)) return npos;
  }
  const std::size_t password = i;
  std::size_t after_at = npos;  // just after the authority's last "@" whose password is not empty
  std::size_t quoted = npos;    // where an apostrophe starts to end the URL
  std::size_t digits = 0;       // digits since the last ":", when nothing else came since
  bool port = true;
  while (i < s.size() && !ends_url(s, i, encoded) && !ends_quoted_url(s, i, quoted)) {
    const UrlChar u = url_char_at(s, i, encoded);
    if (ends_authority(u.c)) {
      quoted = std::min(quoted, i);
      break;
    }
    if (u.c == ':') {
      digits = 0;
      port = true;
    } else if (is_digit(u.c)) {
      ++digits;
    } else {
      port = false;
      if (u.c == '@') {
        quoted = std::min(quoted, i);
        if (i > password) after_at = i + u.size;
      }
    }
    i += u.size;
  }
  if (port && digits > 0) return after_at;
  const UrlTail& rest = url_tail(s, p, quoted, encoded, tail);
  if (rest.last_at == npos || rest.last_at <= password) return npos;
  for (i = password; i < rest.last_at;) {
    const UrlChar u = url_char_at(s, i, encoded);
    i += u.size;
    if (u.c == '@' && i - u.size > password && host_and_port_at(s, i, rest.end, encoded)) return i;
  }
  return rest.after_last_at;
}

// Where the URL whose scheme separator starts at s[colon] starts: at its
// scheme's first letter, but never before `floor` nor inside a percent
// escape ("%3Dhttps…" keeps "%3D", "%253Dhttps…" "%253D"); at the separator when the scheme has no
// letter, or was taken by another pattern ("Bearer https://…").
std::size_t url_start(std::string_view s, std::size_t colon, std::size_t floor) {
  std::size_t r = colon;
  while (r > floor && is_scheme_char(s[r - 1])) --r;
  if (r > 0 && s[r - 1] == '%') {
    // "%3D", or "%253D", "%25253D", … where a query inside a query encoded
    // the "%" once more.
    while (colon - r >= 4 && s.compare(r, 2, "25") == 0 && is_hex_digit(s[r + 2]) && is_hex_digit(s[r + 3])) r += 2;
    if (colon - r >= 2 && is_hex_digit(s[r]) && is_hex_digit(s[r + 1])) r += 2;
  }
  while (r < colon && !is_ascii_letter(s[r])) ++r;
  return r;
}

// From the scheme (or the separator) to the "@" of every URL with a
// password.
void find_url_credentials(std::string_view s, std::vector<Region>& out) {
  UrlTail tails[2];  // plain or escaped, and encoded: their URLs end differently
  std::size_t floor = 0;
  for (std::size_t i = 0;; ++i) {
    while (i < s.size() && s[i] != ':' && s[i] != '%') ++i;
    if (i == s.size()) return;
    bool encoded = false;
    const std::size_t separator = separator_length(s, i, encoded);
    const std::size_t end =
        separator == 0 ? std::string_view::npos : user_information_end(s, i + separator, encoded, tails[encoded]);
    if (end == std::string_view::npos) continue;
    out.push_back({url_start(s, i, floor), end});
    floor = end;
    i = end - 1;
  }
}

// Replaces each region, merged with those it overlaps, by "[Filtered]".
void replace_regions(std::string& s, std::vector<Region>& regions) {
  if (regions.empty()) return;
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < regions.size();) {
    const std::size_t begin = regions[k].begin;
    std::size_t end = regions[k].end;
    for (++k; k < regions.size() && regions[k].begin < end; ++k) end = std::max(end, regions[k].end);
    out.append(s, copied, begin - copied);
    out += FILTERED;
    copied = end;
  }
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

// The most regions a thread's list keeps room for between texts.
constexpr std::size_t kKeptRegions = 256;

// Every pattern on valid UTF-8; no cut.
//
// The secret patterns all read the text as it came and what any of them
// matches goes, so that none hides a secret from another: run one after
// the other, a bearer token taking "token=" ("Bearer token=abc") would
// leave "abc" to no pattern. The path patterns follow on what is left,
// so that a home folder cannot take the start of a credential after it.
// A second search for URL credentials takes those that only the
// replacements made whole: a password that was a bearer token with a blank
// ("https://u:Bearer abc@h"), or a URL that a Windows user name with a
// blank had split. Nothing else can match in the result, so a second scrub
// changes nothing.
void replace_patterns(std::string& s) {
  const ScrubberPatterns& p = SCRUBBER_PATTERNS();
  // Kept for the thread: most scrubbed texts hold a credential, and a new
  // list for each would cost an allocation; one that a long text grew is
  // let go.
  thread_local std::vector<Region> regions;
  regions.clear();
  const Hints hints = find_hints(s);
  for (std::size_t i = 0; i < kSecretCount; ++i) {
    if (hints.has[i]) find_pattern_matches(s, *p.secret_patterns[i], kSecretPatterns[i], regions);
  }
  if (hints.has[kUrlHint]) find_url_credentials(s, regions);
  replace_regions(s, regions);
  replace_paths(s);
  regions.clear();
  find_url_credentials(s, regions);
  replace_regions(s, regions);
  if (regions.capacity() > kKeptRegions) std::vector<Region>().swap(regions);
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
