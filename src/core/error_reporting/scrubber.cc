#include "core/error_reporting/scrubber.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/error_reporting/home_paths.h"
#include "core/error_reporting/url_credentials.h"
#include "core/util/text.h"

namespace qz {
namespace {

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
// A quote that may open a quoted value, as QuoteForm reads it, and what may
// follow it directly: anything but white space or a quote in any form, so
// that "}", "]", "," and an escaped backslash open a value there too (one
// that the value pattern alone cannot start). Blanks may stand between a
// quote and its text; after an apostrophe quoted_value_end reads them as
// prose unless a closing apostrophe follows.
#define QZ_QUOTE R"((?:["']|\\+["']|\\+u002[27]))"
#define QZ_QUOTED_FIRST "[ \t]*(?:[^" QZ_WS R"("'\\]|\\+(?:[^"'\\u]|u(?:[^0]|0[^0]|00[^2]|002[^27]))))"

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
  // The group of a quote that ends the separators where what follows it
  // cannot start an unquoted value (0: none): the match is then only the
  // start of a quoted value, and goes when no quoted value opens there.
  int quote;
};

constexpr SecretPattern kSecretPatterns[] = {
    // A token's "/" may be JSON-escaped ("\/"), and its "+", "/" and "="
    // percent-encoded where the header was written into a URL's query. An
    // "=" is padding only at its end, so one with more after it ("abc%3Ddef")
    // is the token's too.
    {{"bearer pattern", "(?i)Bearer" QZ_BLANK R"(((?:[A-Za-z0-9\-._~+/=]|\\/|%(?:25)*(?:2[bf]|3d))+))"}, 0, 1, 0, 0},
    // After "Authorization" (or "auth") only, since "Basic" alone is a common
    // word.
    {{"basic credential pattern", "(?i)auth(?:orization)?" QZ_SEPARATOR "*(basic)" QZ_BLANK "(" QZ_VALUE ")"},
     1,
     2,
     0,
     0},
    // A keyword's value that is an authorization scheme and its credentials
    // ("auth: Basic …") is filtered as an authorization header's is: from
    // the scheme on.
    {{"credential pattern", "(?i)(?:api[-_ ]?key|token|password|secret|jwt|auth)(" QZ_SEPARATOR
                            "+)(?:((?:basic|bearer)" QZ_BLANK ")?(" QZ_VALUE ")|(" QZ_QUOTE ")" QZ_QUOTED_FIRST ")"},
     2,
     3,
     1,
     4},
    {{"tailscale key pattern", R"((?i:tskey-)[A-Za-z0-9-]+)"}, 0, 0, 0, 0},
};

#undef QZ_QUOTED_FIRST
#undef QZ_QUOTE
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
  // For an apostrophe written plainly: the backslashes that write one
  // backslash of the text it quotes. JSON never escapes an apostrophe, so
  // inside a JSON string one that the text inside escapes ("\'", as Python
  // writes a password starting with an apostrophe and holding a double
  // quote) comes with the backslash escaped: "\\'". Inside a string opened
  // by a double quote with k backslashes this is 2k + 2; outside strings 1.
  std::size_t unit = 1;
};

// The characters this thread's scrubs have read while following quoted
// strings, and the calls that did so; see scrub_reads_for_testing.
thread_local std::uint64_t scrub_reads = 0;

// See quote_stop.
std::size_t find_quote_stop(std::string_view s, const QuoteForm& form, std::size_t from, std::size_t to, bool lines) {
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
    if (form.unit > 1) {
      // An apostrophe inside a JSON string: it closes where the text
      // inside has an even number of backslashes before it, each written
      // `unit` times.
      if (r % (2 * form.unit) == 0) return quote_at;
      continue;
    }
    if (r < k) return start;  // a level around closes
    // The backslashes before its own k are escaped ones of the text inside
    // ({"password":"a\\"} holds "a\\"), which goes with the value.
    if (r % (2 * k + 2) == k) return quote_at - k;
  }
  return to;
}

// The first closing quote of the string `form` opened in s[from, to) (at
// its own backslashes, or at all before it where it closes a level
// around), or with `lines` the first line break if that comes first; else
// `to`.
std::size_t quote_stop(std::string_view s, const QuoteForm& form, std::size_t from, std::size_t to, bool lines) {
  const std::size_t stop = find_quote_stop(s, form, from, to, lines);
  scrub_reads += stop - from + 1;
  return stop;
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

  // Whether an apostrophe, escaped or not, stands anywhere from s[from] on.
  bool apostrophe_after(std::size_t from) {
    if (last_apostrophe_ == kUnread) last_apostrophe_ = s_.rfind('\'');
    return last_apostrophe_ != npos && last_apostrophe_ >= from;
  }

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
    // Apostrophes inside JSON strings, by the depth of the string: after
    // the other forms.
    if (form.unit > 1) {
      std::size_t level = 0;
      while ((std::size_t{1} << level) < form.unit) ++level;
      return 2 * 2 * kLevels + level - 1;
    }
    std::size_t level = 0;
    while ((std::size_t{1} << level) < form.backslashes + 1) ++level;
    return ((form.quote == '"' ? 0 : 1) * 2 + (form.escape ? 1 : 0)) * kLevels + level;
  }

  // The first line break or closing quote in s[from, to), else `to`.
  std::size_t stop_after(const QuoteForm& form, std::size_t from, std::size_t to) const {
    return quote_stop(s_, form, from, to, true);
  }

  static constexpr std::size_t kUnread = npos - 1;

  std::string_view s_;
  Stretch stretches_[2 * 2 * kLevels + kLevels];
  std::size_t last_apostrophe_ = kUnread;
};

// One separator between a keyword and its value (see QZ_SEPARATOR): a quote
// in one of its forms, or another separator.
struct SeparatorToken {
  std::size_t end;
  std::optional<QuoteForm> quote;
};

// The separator that starts at s[i], inside s[i, to).
SeparatorToken separator_token(std::string_view s, std::size_t i, std::size_t to) {
  const char c = s[i];
  if (c == '"' || c == '\'') return {i + 1, QuoteForm{c, false, 0}};
  if (c == '\\') {
    std::size_t j = i;
    while (j < to && s[j] == '\\') ++j;
    if (j < to && (s[j] == '"' || s[j] == '\'')) return {j + 1, QuoteForm{s[j], false, j - i}};
    if (j + 5 <= to && s.compare(j, 4, "u002") == 0 && (s[j + 4] == '2' || s[j + 4] == '7')) {
      return {j + 5, QuoteForm{s[j + 4] == '2' ? '"' : '\'', true, j - i}};
    }
    return {std::min(j + 5, to), std::nullopt};  // "\u003d", "\u003a", "\u0020"
  }
  if (c == '%') {
    std::size_t j = i + 1;
    while (j + 4 <= to && s.compare(j, 2, "25") == 0) j += 2;  // "%25XX", "%2525XX", …
    return {std::min(j + 2, to), std::nullopt};
  }
  return {i + std::max<std::size_t>(1, white_space_length(s, i)), std::nullopt};
}

// Whether what follows a closing double quote at s[at] ends a JSON string:
// white space, ",", ":", "}", "]" or the end of the text.
bool ends_like_a_string(std::string_view s, std::size_t at) {
  return at == s.size() || white_space_length(s, at) > 0 ||
         std::string_view(",:}]").find(s[at]) != std::string_view::npos;
}

// Whether only JSON punctuation and blanks stand between s[at] and the next
// double quote (in any form) or the end of the line, as after a quote that
// closes a string ({"msg":"no token:"},"n":1); a value's text has more.
bool structure_follows(std::string_view s, std::size_t at) {
  std::size_t i = at;
  while (i < s.size() && std::string_view(" \t,:{}[]").find(s[i]) != std::string_view::npos) ++i;
  if (i == s.size() || s[i] == '\n' || s[i] == '\r' || s[i] == '"') return true;
  std::size_t j = i;
  while (j < s.size() && s[j] == '\\') ++j;
  return j > i && j < s.size() && (s[j] == '"' || s.compare(j, 5, "u0022") == 0);
}

// The double-quoted strings open at a point of a text, as a JSON reader
// sees them line by line: every double quote opens or closes one (JSON
// inside a JSON string nests by the counts of backslashes, as
// QuotedStrings reads them, and "\u0022" strings nest among plain ones),
// and a line break ends all that are open. Apostrophes open nothing here:
// prose holds too many.
//
// A keyword's separators use this twice. A quote there that closes a
// string the keyword stands in ({"msg":"no token:"}) opens no value; and a
// quoted value of another kind than a string around it ends where that
// string ends, so that a value never closed, or closed only after it
// ({"msg":"token 'x","path":"/srv"}), takes nothing of the fields after
// it.
//
// The text is read once, up to each keyword in turn, past what earlier
// matches filter: a second scrub reads the scrubbed text, where those are
// gone, and must see the same strings open to decide as the first did.
class StringsAround {
 public:
  // `filtered` holds the regions found so far and grows as the caller
  // finds more, each starting after those before it; those there now may
  // stand in any order.
  StringsAround(std::string_view s, const std::vector<FilteredRegion>& filtered)
      : s_(s), filtered_(filtered), found_(filtered.size()), ends_(s) {}

  // Whether the quote at s[quote] (at its backslashes; the separators of
  // the match of the keyword at s[keyword] before it) closes a string
  // that is open at the keyword.
  bool closes_string_around(std::size_t keyword, std::size_t quote, std::size_t quote_end) {
    const std::size_t around = from_keyword(keyword, quote).originals;
    return from_keyword(keyword, quote_end).originals < around;
  }

  // The earliest end of a string open at the keyword at s[keyword] and
  // still open at s[from], where the value opened by `form` starts, of
  // another kind than that value (one of its own kind closes it by the
  // counts of backslashes anyway); npos for none.
  std::size_t end_around(std::size_t keyword, std::size_t from, const QuoteForm& form) {
    const Reading& r = from_keyword(keyword, from);
    std::size_t end = std::string_view::npos;
    for (std::size_t i = 0; i < r.originals; ++i) {
      const QuoteForm& string = r.open[i];
      if (form.quote == '"' && form.escape == string.escape) continue;
      const std::size_t close = ends_.end(string, from);
      // A close that does not look like one (a quote inside the value, the
      // string around it misread from a quote left open before) ends
      // nothing: the value runs to its own closing quote.
      if (close < s_.size() && s_[close] != '\n' && s_[close] != '\r' &&
          !ends_like_a_string(s_, separator_token(s_, close, s_.size()).end)) {
        continue;
      }
      end = std::min(end, close);
    }
    return end;
  }

  // The unit (see QuoteForm) of an apostrophe at s[at], among the
  // separators of the match of the keyword at s[keyword]: that of the
  // innermost string open there whose double quote is written plainly or
  // after backslashes (not as a "\u0022" escape), 1 outside strings.
  std::size_t apostrophe_unit(std::size_t keyword, std::size_t at) {
    const Reading& r = from_keyword(keyword, at);
    for (std::size_t depth = r.open.size(); depth-- > 0;) {
      if (!r.open[depth].escape) return 2 * r.open[depth].backslashes + 2;
    }
    return 1;
  }

 private:
  // The strings open at a point, innermost last, and how many of those
  // open at the keyword are left.
  struct Reading {
    std::vector<QuoteForm> open;
    std::size_t originals = 0;
    std::size_t backslashes = 0;  // right before the point

    // Reads s[from, to), a stretch with no filtered region in it.
    void read(std::string_view s, std::size_t from, std::size_t to) {
      if (to > from) scrub_reads += to - from;
      for (std::size_t i = from; i < to; ++i) {
        const char c = s[i];
        if (c == '\\' && i + 6 <= to && s.compare(i + 1, 5, "u0022") == 0) {
          quote({'"', true, backslashes + 1});
          i += 5;
        } else if (c == '"') {
          quote({'"', false, backslashes});
        } else if (c == '\n' || c == '\r') {
          close_from(0);
        }
        backslashes = c == '\\' && s[i] == '\\' ? backslashes + 1 : 0;  // s[i] is "2" after an escape
      }
    }

    // A quote closes the innermost open string of its kind that it closes
    // (and every one opened inside), and also the one around that when it
    // has fewer backslashes than it; else it opens a string one level
    // deeper than that, or one of its own when none of its kind is open.
    void quote(const QuoteForm& form) {
      const std::size_t r = form.backslashes;
      bool closed = false;
      for (std::size_t depth = open.size(); depth-- > 0;) {
        if (open[depth].escape != form.escape) continue;
        const std::size_t k = open[depth].backslashes;
        if (r < k || r % (2 * k + 2) == k) {
          close_from(depth);
          closed = true;
          if (r < k) continue;
          return;
        }
        if (!closed && r == 2 * k + 1 && QuotedStrings::followed(form)) open.push_back(form);
        return;
      }
      if (!closed && QuotedStrings::followed(form)) open.push_back(form);
    }

    void close_from(std::size_t depth) {
      open.resize(depth);
      originals = std::min(originals, depth);
    }
  };

  // The strings open at s[to], read from the keyword at s[keyword] (after
  // or at every keyword asked about before) as the match there reads them.
  //
  // One keyword's separators may hold a quote after quote ("password=" and
  // "\"\":" many times over), each asked about in turn: the reading goes on
  // from where the last question about that keyword left it, so that the
  // separators are read once, not once for every quote in them. A question
  // about a point before that (the start of a quote just read past) goes
  // back only to the point asked about before it.
  const Reading& from_keyword(std::size_t keyword, std::size_t to) {
    if (keyword != cursor_keyword_ || to < checkpoint_at_) {
      cursor_keyword_ = keyword;
      cursor_ = at_keyword(keyword);
      cursor_at_ = keyword;
      checkpoint_ = cursor_;
      checkpoint_at_ = keyword;
    } else if (to < cursor_at_) {
      cursor_ = checkpoint_;
      cursor_at_ = checkpoint_at_;
    }
    if (to > cursor_at_) {
      checkpoint_ = cursor_;
      checkpoint_at_ = cursor_at_;
      cursor_.read(s_, cursor_at_, to);
      cursor_at_ = to;
    }
    return cursor_;
  }

  // The strings open at the keyword at s[keyword], which is after every
  // keyword asked about before.
  Reading at_keyword(std::size_t keyword) {
    if (!sorted_) {
      sorted_ = true;
      before_.assign(filtered_.begin(), filtered_.begin() + static_cast<std::ptrdiff_t>(found_));
      std::sort(before_.begin(), before_.end(),
                [](const FilteredRegion& a, const FilteredRegion& b) { return a.begin < b.begin; });
    }
    while (pos_ < keyword) {
      const std::size_t skip = filtered_at(pos_);
      if (skip != pos_) {
        pos_ = skip;
        reading_.backslashes = 0;  // the mark ends in "]"
        continue;
      }
      std::size_t next = std::min(keyword, next_filtered());
      reading_.read(s_, pos_, next);
      pos_ = next;
    }
    Reading r = reading_;
    r.originals = r.open.size();
    return r;
  }

  // The end of a filtered region that holds s[i], else i.
  std::size_t filtered_at(std::size_t i) {
    std::size_t to = i;
    while (before_next_ < before_.size() && before_[before_next_].end <= i) ++before_next_;
    for (std::size_t k = before_next_; k < before_.size() && before_[k].begin <= i; ++k) {
      to = std::max(to, before_[k].end);
    }
    while (found_next_ < filtered_.size() && filtered_[found_next_].end <= i) ++found_next_;
    for (std::size_t k = found_next_; k < filtered_.size() && filtered_[k].begin <= i; ++k) {
      to = std::max(to, filtered_[k].end);
    }
    return to;
  }

  // Where the next filtered region after s[pos_] starts, or the end.
  std::size_t next_filtered() const {
    std::size_t next = s_.size();
    for (std::size_t k = before_next_; k < before_.size(); ++k) {
      if (before_[k].begin > pos_) {
        next = std::min(next, before_[k].begin);
        break;
      }
    }
    for (std::size_t k = found_next_; k < filtered_.size(); ++k) {
      if (filtered_[k].begin > pos_) {
        next = std::min(next, filtered_[k].begin);
        break;
      }
    }
    return next;
  }

  std::string_view s_;
  const std::vector<FilteredRegion>& filtered_;
  std::size_t found_;  // regions of earlier patterns, in filtered_[0, found_)
  bool sorted_ = false;
  std::vector<FilteredRegion> before_;  // those, by where they start
  std::size_t before_next_ = 0;
  std::size_t found_next_ = found_;
  std::size_t pos_ = 0;
  Reading reading_;
  QuotedStrings ends_;
  // See from_keyword: the reading from the last keyword asked about, at
  // s[cursor_at_], and as it was at the point asked about before that.
  std::size_t cursor_keyword_ = std::string_view::npos;
  Reading cursor_;
  std::size_t cursor_at_ = 0;
  Reading checkpoint_;
  std::size_t checkpoint_at_ = 0;
};

bool same_form(const QuoteForm& a, const QuoteForm& b) {
  return a.quote == b.quote && a.escape == b.escape && a.backslashes == b.backslashes;
}

bool only_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = white_space_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Whether a letter or a digit starts at s[i].
bool letter_or_digit_at(std::string_view s, std::size_t i) {
  static const RE2 letter_or_digit(R"([\pL\pN])");
  if (i >= s.size()) return false;
  const re2::StringPiece text(s.data(), s.size());
  return letter_or_digit.Match(text, i, std::min(s.size(), i + 4), RE2::ANCHOR_START, nullptr, 0);
}

// Whether the apostrophe (`form`) with a blank after it that ends at s[open] opens
// a quoted value; the match's separators run to s[value], the match to
// s[end].
//
// Where the value pattern took a word after the blank (`word_follows`),
// the match goes whichever way this decides, and the value opens where the
// apostrophe that would close it (the first after it, but for those inside
// that word) stands on its line and inside every string around the keyword
// at s[begin], has no letter or digit right after it, as a closing one has,
// and more than blanks between the two: "password=' p4ss w0rd'" is a
// value; "token ' in JSON at position 0" and "token ' in JSON for the
// user's file" are prose, and their value is the word after the apostrophe.
//
// Where none follows ("' }…"), nothing goes unless the value opens, so a
// second scrub must decide as the first did on the text that one left,
// whose later values may have joined lines or taken the end of a string:
// the value opens where any apostrophe follows. Scrubbed text holds no
// apostrophe that was not there before.
bool apostrophe_value_closes(std::string_view s, std::size_t begin, const QuoteForm& form, std::size_t open,
                             std::size_t value, std::size_t end, bool word_follows, QuotedStrings& strings,
                             StringsAround& around) {
  if (!word_follows) return strings.apostrophe_after(open);
  std::size_t close = strings.end(form, open);
  if (close >= value && close < end && s[close] == '\'') close = strings.end(form, end);
  if (close == s.size() || s[close] != '\'') return false;
  if (close < value && only_white_space(s.substr(open, close - open))) return false;  // "' '"
  if (letter_or_digit_at(s, close + 1)) return false;
  return close < around.end_around(begin, open, form);
}

// Where a credential's value that is a quoted string ends (see
// QuotedStrings), or npos when it is not one. The match, which starts with
// the keyword at s[begin] and ends at s[end], has the separators
// s[separators, value).
//
// The quote that opens the value is the first one among the separators
// that has something other than a quote before it among them: in
// {"password":"x"} the quote after ":" opens the value, the one after the
// keyword only closes the key; in password=":x y" and password="'x y'"
// the first quote opens it, whatever follows. An apostrophe written plainly
// with a blank after it opens a value only where another closes it (see
// apostrophe_value_closes): "token ' in JSON" is prose, and its value is
// the word after it. A quote that closes the string the keyword stands
// in opens nothing either, where the value pattern alone did not take what
// follows it as a value (`settled`: the quote ends the separators, blanks
// after it aside, and a value follows) and only JSON punctuation follows
// it, as after a string's end; with a quote of its form right after it,
// the two are an empty string. A string that closes among the separators
// is the value (password=":"); an empty one is nothing, and the separators
// after it go on to the value (password="":"x y"), if any
// (password=""x).
//
// A quote written plainly is never inside the match but where it is an
// apostrophe inside a word, which the value keeps; a JSON escape of one is
// read by the pattern as any other text, so the string closes at the first
// escape that closes it, even inside the match. A value of another kind
// than the string around the keyword ends where that string does.
std::size_t quoted_value_end(std::string_view s, std::size_t begin, std::size_t separators, std::size_t value,
                             std::size_t end, bool value_follows, QuotedStrings& strings, StringsAround& around) {
  // The value pattern reads a JSON escape as text, so a value it found may
  // start with an escaped quote that is in truth the last separator
  // (password=\u0022,x y\u0022).
  for (std::size_t i = value; i < end && s[i] == '\\';) {
    const SeparatorToken token = separator_token(s, i, end);
    if (!token.quote || !token.quote->escape) break;
    i = value = token.end;
    value_follows = false;
  }
  bool other_before = false;
  for (std::size_t i = separators; i < value;) {
    const SeparatorToken token = separator_token(s, i, value);
    const std::size_t at = i;
    i = token.end;
    if (!token.quote) {
      other_before = true;
      continue;
    }
    QuoteForm form = *token.quote;
    if (!other_before || !QuotedStrings::followed(form)) continue;
    const bool plain_apostrophe = form.quote == '\'' && !form.escape && form.backslashes == 0;
    if (plain_apostrophe) form.unit = around.apostrophe_unit(begin, at);
    if (plain_apostrophe && (token.end == s.size() || white_space_length(s, token.end) > 0) &&
        !apostrophe_value_closes(s, begin, form, token.end, value, end, value_follows, strings, around)) {
      continue;
    }
    bool blanks_only_after = true;
    for (std::size_t j = token.end; j < value && blanks_only_after; ++j)
      blanks_only_after = s[j] == ' ' || s[j] == '\t';
    const bool settled = value_follows && blanks_only_after;
    if (!settled && structure_follows(s, token.end) && around.closes_string_around(begin, at, token.end)) {
      // A quote of its own form right after it makes an empty string with
      // it ("auth="":"x"): the separators after that go on to the value.
      if (token.end < value) {
        const SeparatorToken next = separator_token(s, token.end, value);
        if (next.quote && same_form(*next.quote, form)) i = next.end;
      }
      continue;
    }
    const std::size_t inside = quote_stop(s, form, token.end, value, true);
    if (inside != value && s[inside] != '\n' && s[inside] != '\r') {
      if (inside != token.end) return inside;  // a value of separators (password=":")
      i = separator_token(s, inside, value).end;
      continue;
    }
    if (inside != value) {
      i = inside;
      continue;
    }
    std::size_t closing = std::string_view::npos;
    if (form.escape) {
      const std::size_t stop = quote_stop(s, form, token.end, end, false);
      if (stop != end) closing = stop;
    }
    if (closing == std::string_view::npos) closing = strings.end(form, end);
    return std::min(closing, around.end_around(begin, token.end, form));
  }
  return std::string_view::npos;
}

// Whether a match holds a quote in any form, so that its value may be a
// quoted string.
bool may_hold_quote(std::string_view match) { return match.find_first_of("\"'\\") != std::string_view::npos; }

// Every match of one secret pattern, leftmost first.
void find_pattern_matches(std::string_view s, const RE2& re, const SecretPattern& p, std::vector<FilteredRegion>& out) {
  const re2::StringPiece text(s.data(), s.size());
  re2::StringPiece groups[5];
  const int count = std::min(1 + re.NumberOfCapturingGroups(), static_cast<int>(std::size(groups)));
  QuotedStrings strings(s);
  StringsAround around(s, out);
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
      scrub_reads += end - begin + 1;
      const auto at = [&](int group) { return static_cast<std::size_t>(groups[group].data() - s.data()); };
      if (quote) {
        const bool opened = p.quote != 0 && groups[p.quote].data() != nullptr;
        const int after = groups[p.filtered_from].data() != nullptr ? p.filtered_from : p.value;
        const std::size_t value = opened ? at(p.quote) + groups[p.quote].size() : at(after);
        const std::size_t closing = quoted_value_end(s, begin, at(p.separators), value, end, !opened, strings, around);
        if (closing != std::string_view::npos) {
          to = closing;
        } else if (opened) {
          pos = end;  // no value: the quote closed the string around the keyword, or opened an empty one
          continue;
        }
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

// Replaces each region, merged with those it overlaps, by "[Filtered]".
void replace_regions(std::string& s, std::vector<FilteredRegion>& regions) {
  if (regions.empty()) return;
  std::sort(regions.begin(), regions.end(),
            [](const FilteredRegion& a, const FilteredRegion& b) { return a.begin < b.begin; });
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
  thread_local std::vector<FilteredRegion> regions;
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
  if (regions.capacity() > kKeptRegions) std::vector<FilteredRegion>().swap(regions);
}

// At most this many cuts of one text; see scrub_string_in_place.
constexpr int kMaxCuts = 4;

}  // namespace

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

std::string truncate_for_report(std::string_view text, std::size_t max_chars) {
  if (!is_valid_utf8(text)) return truncate_for_report(utf8_lossy(text), max_chars);
  // A character takes at least one byte.
  if (text.size() <= max_chars || char_count(text) <= max_chars) return std::string(text);
  std::string out(take_chars(text, max_chars));
  out += "… [truncated]";
  return out;
}

std::uint64_t scrub_reads_for_testing() { return scrub_reads; }

std::string scrub_string(std::string_view text) {
  std::string s(text);
  scrub_string_in_place(s);
  return s;
}

bool is_sensitive_key(std::string_view key) {
  const ScrubberPatterns& p = SCRUBBER_PATTERNS();
  return RE2::PartialMatch(key, *p.sensitive_key) || RE2::PartialMatch(key, *p.identity_key);
}

}  // namespace qz
