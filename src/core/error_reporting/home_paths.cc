#include "core/error_reporting/home_paths.h"

#include <string_view>
#include <utility>

#include "core/util/text.h"

namespace qz {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

// Whether s[i] starts a double quote or a backslash percent-encoded once or
// more ("%22", "%5C", "%2522" in a query inside a query): these end a user
// name or path as the plain characters do.
bool is_percent_quote_or_backslash(std::string_view s, std::size_t i) {
  if (s[i] != '%') return false;
  std::size_t j = i + 1;
  while (s.substr(j, 2) == "25") j += 2;
  const std::string_view code = s.substr(j, 2);
  return code == "22" || code == "5C" || code == "5c";
}

// One path pattern: a fixed text, optionally more "/" (a doubled separator
// names the same folder), then the longest non-empty run of characters that
// are neither white space, nor one of `stops`, nor a percent-encoded quote
// or backslash. These are the home and application-support patterns,
// matched by hand: they run on most reported text, and a search for the
// fixed part is many times faster than the general engine.
struct PathPattern {
  std::string_view fixed;
  bool more_slashes;
  std::string_view stops;
  std::string_view replacement;
};

// A double quote ends each run as it ends a Windows user name: no user
// name or path holds one, and in JSON it ends the string, so a run past it
// would take the members that follow ({"cwd":"/home/bob","dsn":…}). So does
// a backslash, which no macOS or Linux user name holds either: in JSON
// inside a JSON string the quote comes escaped ({\"cwd\":\"/home/bob\"}),
// and the run must leave its backslash, as it leaves the "\\" and "\u0022"
// forms.
constexpr PathPattern kPathPatterns[] = {
    {"/Users/", true, "/\"\\", "~"},  // macos home pattern
    {"/home/", true, "/\"\\", "~"},   // linux home pattern
    {"Library/Application Support/", false, "\"\\", "…/Application Support/…"},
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
    while (end < s.size() && p.stops.find(s[end]) == std::string_view::npos && white_space_length(s, end) == 0 &&
           !is_percent_quote_or_backslash(s, end)) {
      ++end;
    }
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
// it: anything but white space, a separator, what Windows forbids in file
// names and the start of a percent-encoded quote or backslash.
bool is_windows_name_char(std::string_view s, std::size_t i) {
  return std::string_view("\\/\"*:<>?|").find(s[i]) == std::string_view::npos && white_space_length(s, i) == 0 &&
         !is_percent_quote_or_backslash(s, i);
}

// Whether s[i] ends a Windows user name that may hold blanks: a separator
// or a double quote, plain or percent-encoded.
bool closes_windows_name(std::string_view s, std::size_t i) {
  return is_path_separator(s[i]) || s[i] == '"' || is_percent_quote_or_backslash(s, i);
}

// Where the user name of a Windows home folder at s[name...] ends, or
// `name` when there is none. A name with blanks ("John Smith") counts only
// when a separator or a closing double quote follows it, so that a path
// ending a sentence does not swallow the rest of it; any other name runs to
// a separator, a double quote or white space. A percent-encoded quote or
// backslash ends a name as the plain one does.
std::size_t windows_user_name_end(std::string_view s, std::size_t name) {
  std::size_t end = name;
  bool blank = false;
  for (; end < s.size() && (s[end] == ' ' || is_windows_name_char(s, end)); ++end) {
    if (s[end] == ' ') blank = true;
  }
  if (blank && s[name] != ' ' && s[end - 1] != ' ' && end < s.size() && closes_windows_name(s, end)) return end;
  end = name;
  while (end < s.size() && !closes_windows_name(s, end) && white_space_length(s, end) == 0) ++end;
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

}  // namespace

// The path patterns, in their order, each on the output of the one before.
void replace_paths(std::string& s) {
  if (s.find(':') != std::string::npos) replace_windows_homes(s);
  for (const PathPattern& path : kPathPatterns) {
    if (s.find(path.fixed) != std::string::npos) replace_path_pattern(s, path);
  }
}

}  // namespace qz
