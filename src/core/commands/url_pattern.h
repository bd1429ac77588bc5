// Patterns of page addresses and of labels, as the command permission writes
// them. Pure functions of their arguments: no I/O, no logging, no state;
// callable from any thread.
//
// A URL pattern is "<scheme>://<host>" with an optional ":<port>", in the
// syntax of the URL Pattern standard restricted to literal text and the
// wildcard "*", which matches any text, the empty text and dots included.
// A component the pattern does not write (the port when none is written,
// the user, the path, the query, the fragment) matches any value. Named
// groups, regular expressions, modifiers and escapes are refused rather than
// read as literal text, so that a pattern never admits less or more than it
// seems to.
#pragma once

#include <string>
#include <string_view>

#include "core/util/result.h"
#include "core/util/web_url.h"

namespace qz {

struct UrlPattern {
  std::string text;  // as written
  // Each component as the URL it is matched against spells it: scheme and
  // host in lower case, a special scheme's default port as "" (the URL
  // holds no port then), "*" for any value.
  std::string scheme;
  std::string host;
  std::string port;
};

// The pattern, or "Invalid URL pattern {text}: {why}".
Result<UrlPattern> compile_url_pattern(std::string_view text);

// Whether the URL's scheme, host (empty when it has none) and port (empty
// when it has none, as for its scheme's default port) all match.
bool url_pattern_matches(const UrlPattern& pattern, const WebUrl& url);

// Whether text matches a glob in which "*" stands for any text, "?" for any
// one byte, and every other byte for itself; compared byte for byte.
bool glob_matches(std::string_view glob, std::string_view text);

}  // namespace qz
