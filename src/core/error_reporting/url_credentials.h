// Credentials inside URLs, found by hand: which "@" ends a URL's user
// information depends on what follows it, which a regular expression
// cannot weigh in linear time.
//
// A region found runs from the URL's scheme (or, where another pattern took
// the scheme or it has no letter, its "://") to the "@" after its password,
// both included; the host and the rest stay. A URL counts only with a
// password (a user name alone is no secret), and may be written
//   - plainly:                   "postgres://hub:pw@db:5432/hub";
//   - in JSON, slashes escaped:  "postgres:\/\/hub:pw@db";
//   - percent-encoded, as in another URL's query: "https%3A%2F%2Fu%3Apw%40h",
//     or "%3A//" where the slashes were left.
// The password may hold "@", "/", "?", "#" and apostrophes, as users leave
// them unescaped: where the host has a port, the "@" before it ends the
// password, else the URL's last "@" does. An apostrophe after the user
// information closes a quoted URL; a percent escape before the scheme
// ("%3Dhttps…") stays whole.
//
// The search reads each part of the text a bounded number of times: the
// time is linear in the text's length, however many URLs nest in each
// other's passwords. A pure function of its text: no state between calls,
// no logging, any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qz {

// A part of a text to be replaced by "[Filtered]": s[begin, end).
struct FilteredRegion {
  std::size_t begin;
  std::size_t end;
};

// Appends the region of every URL of `s` with a password, leftmost first;
// regions of different URLs may overlap where one nests in another.
void find_url_credentials(std::string_view s, std::vector<FilteredRegion>& out);

}  // namespace qz
