#include "core/error_reporting/url_credentials.h"

#include <algorithm>

#include "core/util/text.h"

namespace qz {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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
// escape ("%3Dhttps…" keeps "%3D", "%253Dhttps…" "%253D") or a JSON one
// ("\u0022https…" keeps its quote); at the separator when the scheme has no
// letter, or was taken by another pattern ("Bearer https://…").
std::size_t url_start(std::string_view s, std::size_t colon, std::size_t floor) {
  std::size_t r = colon;
  while (r > floor && is_scheme_char(s[r - 1])) --r;
  if (r > 0 && s[r - 1] == '\\' && colon - r >= 5 && s[r] == 'u' && is_hex_digit(s[r + 1]) && is_hex_digit(s[r + 2]) &&
      is_hex_digit(s[r + 3]) && is_hex_digit(s[r + 4])) {
    r += 5;
  } else if (r > 0 && s[r - 1] == '%') {
    // "%3D", or "%253D", "%25253D", … where a query inside a query encoded
    // the "%" once more.
    while (colon - r >= 4 && s.compare(r, 2, "25") == 0 && is_hex_digit(s[r + 2]) && is_hex_digit(s[r + 3])) r += 2;
    if (colon - r >= 2 && is_hex_digit(s[r]) && is_hex_digit(s[r + 1])) r += 2;
  }
  while (r < colon && !is_ascii_letter(s[r])) ++r;
  return r;
}

}  // namespace

void find_url_credentials(std::string_view s, std::vector<FilteredRegion>& out) {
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

}  // namespace qz
