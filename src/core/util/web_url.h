// Absolute URLs read the way a browser reads them (the WHATWG URL Standard),
// for the checks that decide whether a URL a user typed may be used: which
// scheme, which host, whether credentials, a path, a query or a fragment are
// present, and the origin to use.
//
// The structure (scheme, slashes and backslashes of the special schemes,
// user information, port, dot segments, query and fragment markers) is read
// here; libcurl's URL API normalises what a browser would normalise inside a
// host: IPv6 addresses and international domain names (to their ASCII
// form). Host characters beyond what a DNS name needs are kept so that the
// caller can refuse them with its own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

enum class HostKind {
  // A domain of a special scheme (lower-cased, ASCII), or the host of any
  // other scheme, kept as written.
  domain,
  ipv4,  // dotted decimal, e.g. "127.0.0.1"
  ipv6,  // compressed, in brackets, e.g. "[::1]"
};

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // Absent for URLs without an authority ("mailto:x"); may be empty
  // ("file:///tmp").
  std::optional<std::string> host;
  HostKind host_kind = HostKind::domain;
  // Absent when not written or when it is the scheme's default port.
  std::optional<std::uint16_t> port;
  // For the special schemes (http, https, ws, wss, ftp, file) with "." and
  // ".." segments resolved and backslashes read as slashes: "/" for a bare
  // origin with or without its trailing slash. Otherwise as written.
  std::string path;
  // Present whenever the marker is, even with nothing after it.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // scheme "://" host, then ":" port when one is kept. Meaningful only when
  // there is a host.
  std::string origin() const;
};

// The URL, or nothing when a browser would not parse the text as an
// absolute URL. Leading and trailing control characters and spaces, and
// tabs and line breaks anywhere, are ignored as a browser ignores them.
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace qz
