/*
 * Splits a URL text into the parts of a WebUrl, or gives nothing as soon as one part is
 * unacceptable. parse_web_url cleans the text and then consumes it from left to right: scheme,
 * authority, path, query, fragment. The scheme is settled first because it decides which slashes
 * count, which host parser runs and whether dot segments are resolved. Hosts of special schemes
 * are decoded, checked, converted if international and then tested for being an IPv4 address;
 * hosts of other schemes are only checked. libcurl sees a host only when it is bracketed or not
 * ASCII. The one state kept between calls is a cached locale.
 */
#include "core/util/web_url.h"

#include <locale.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include "core/util/text.h"

namespace qz {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only for characters that passed is_ascii_hex. Setting bit 0x20 folds upper case into lower case,
// so "F" and "f" both give 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Compares with lower-case names, so the scheme must be lower-cased before it is passed in.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Schemes without a default, "file" among them, give none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Characters no host may hold, and the further ones no domain may hold.
bool is_forbidden_host_char(unsigned char c) {
  // The length is spelled out because the list begins with a NUL, at which a plain C string would
  // end. It must be updated along with the list.
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// What a browser strips before it parses: C0 controls and spaces at either
// end, and every tab and line break anywhere.
std::string preprocess(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Decodes one level only, and leaves a "%" without two hex digits as it is. In a host that
// leftover "%" is then refused as a forbidden domain character, which is how "exa%mple.com" fails.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One part of an IPv4 address the way browsers read it: decimal, octal with
// a leading "0", hexadecimal with "0x". Values beyond 32 bits are refused
// rather than wrapped.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" has no digits left at this point and reads as 0. A part such as "08" is octal and
  // fails on the 8.
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Checked after every digit, so the 64-bit value is at most 32 bits wide before the next
    // multiplication and cannot wrap.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// A host whose last label is a number must be an IPv4 address: browsers
// refuse "1.2.3.4.5" or "example.123" rather than look them up as names.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All digits is enough, even if they are no valid number: "a.08" is sent to parse_ipv4 and
  // refused there instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. Every part but the last is one byte, and the last fills all the bytes
// that remain.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With two parts the last may use three bytes, so its limit is 2^24; with four parts it is 256.
  // For "127.1" the sum below is 1 + (127 << 24), which prints as 127.0.0.1.
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Memory that libcurl hands out must go back through libcurl's own functions, hence this deleter
// and the next.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl converts international names through libidn2 in the encoding of
// the current locale. A UTF-8 locale is installed for this thread only, for
// the one call, so the process locale stays untouched.
locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. It is null when the system
  // has none of these names, and curl_host then converts in whatever locale the thread already
  // has.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

// The host of "http://<host>/" as libcurl normalises it, IDN names in their
// ASCII form.
std::optional<std::string> curl_host(const std::string& host) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string url = "http://" + host + "/";
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  const locale_t loc = utf8_locale();
  const locale_t old = loc ? ::uselocale(loc) : static_cast<locale_t>(nullptr);
  const CURLUcode rc = curl_url_get(u.get(), CURLUPART_HOST, &out, CURLU_PUNYCODE);
  // Restored before the result is looked at, so that no return below can leave the thread in the
  // borrowed locale.
  if (loc) ::uselocale(old);
  // Owned at once: on some names that fail the conversion libcurl still
  // hands back a string.
  const std::unique_ptr<char, CurlTextDeleter> owned(out);
  if (rc != CURLUE_OK || !owned) return std::nullopt;
  return std::string(owned.get());
}

// Expects both brackets to be present, as the two callers check. libcurl judges the address and
// compresses it: "[0:0:0:0:0:0:0:1]" becomes "[::1]".
std::optional<std::string> parse_ipv6(std::string_view bracketed) {
  const std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
  // Zone identifiers and anything else curl would tolerate are not addresses
  // to a browser.
  if (inner.empty() ||
      !std::all_of(inner.begin(), inner.end(), [](char c) { return is_ascii_hex(c) || c == ':' || c == '.'; })) {
    return std::nullopt;
  }
  auto host = curl_host(std::string(bracketed));
  if (!host || host->size() < 2 || host->front() != '[') return std::nullopt;
  return ascii_lower(*host);
}

struct ParsedHost {
  std::string text;
  HostKind kind = HostKind::domain;
};

// The order matters. Decoding comes first, so that an escaped "/" (%2F) is seen by the forbidden
// check, and the IPv4 test comes last, so that it judges the final name.
std::optional<ParsedHost> parse_special_host(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::nullopt;
    auto v6 = parse_ipv6(raw);
    if (!v6) return std::nullopt;
    return ParsedHost{std::move(*v6), HostKind::ipv6};
  }
  std::string host = percent_decode(raw);
  if (!is_valid_utf8(host)) return std::nullopt;
  // Checked before the name reaches libcurl, where such characters would
  // change the URL's structure, and again after the conversion.
  const auto has_forbidden = [](const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      // Bytes of 0x80 and above belong to international characters and are left for the conversion
      // to judge.
      return u < 0x80 && is_forbidden_domain_char(u);
    });
  };
  if (has_forbidden(host)) return std::nullopt;
  // Plain ASCII names skip libcurl, which is why "exa$mple.com" is kept for the caller to judge.
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    auto converted = curl_host(host);
    if (!converted) return std::nullopt;
    host = std::move(*converted);
    if (has_forbidden(host)) return std::nullopt;
  }
  host = ascii_lower(host);
  if (host.empty()) return std::nullopt;
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    if (!v4) return std::nullopt;
    return ParsedHost{std::move(*v4), HostKind::ipv4};
  }
  return ParsedHost{std::move(host), HostKind::domain};
}

std::optional<ParsedHost> parse_opaque_host(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::nullopt;
    auto v6 = parse_ipv6(raw);
    if (!v6) return std::nullopt;
    return ParsedHost{std::move(*v6), HostKind::ipv6};
  }
  for (char c : raw) {
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return ParsedHost{std::string(raw), HostKind::domain};
}

// Browsers treat "%2e" as a dot here too, so "/a/%2E%2e" must resolve like "/a/..".
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL as a browser keeps it: "\" is "/", "." segments
// vanish, ".." removes the one before it.
std::string special_path(std::string_view raw) {
  std::vector<std::string> segments;
  if (raw.empty()) {
    segments.emplace_back();
  } else {
    raw.remove_prefix(1);  // the separator that begins the path
    for (;;) {
      const std::size_t end = raw.find_first_of("/\\");
      const std::string_view segment = raw.substr(0, end);
      const bool separator_follows = end != std::string_view::npos;
      if (is_double_dot(segment)) {
        // At the root there is nothing to remove, so extra ".." segments cannot climb above it.
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
        // "/a/b/.." gives "/a/", not "/a".
        if (!separator_follows) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (!separator_follows) segments.emplace_back();
      } else {
        segments.emplace_back(segment);
      }
      if (!separator_follows) break;
      raw.remove_prefix(end + 1);
    }
  }
  std::string path;
  for (const std::string& s : segments) path += "/" + s;
  return path;
}

}  // namespace

// Can print the port whenever there is one, because parse_web_url has already dropped default
// ports. IPv6 hosts carry their brackets in the host text.
std::string WebUrl::origin() const {
  std::string out = scheme;
  out.append("://");
  if (host) out.append(*host);
  if (port) {
    out.push_back(':');
    out.append(std::to_string(*port));
  }
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  // The views below point into this string, so it must outlive them; what goes into the result is
  // copied.
  const std::string input = preprocess(text);
  std::string_view s = input;

  if (s.empty() || !is_ascii_alpha(s.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_ascii_alpha(s[colon]) || is_ascii_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  // A scheme is required, so "example.com" and "//example.com" end here. "localhost:3000" passes,
  // with "localhost" as its scheme.
  if (colon == s.size() || s[colon] != ':') return std::nullopt;

  WebUrl url;
  url.scheme = ascii_lower(s.substr(0, colon));
  s.remove_prefix(colon + 1);
  const bool special = is_special_scheme(url.scheme);
  const std::string_view separators = special ? "/\\" : "/";

  bool has_authority = false;
  if (url.scheme == "file") {
    if (s.size() >= 2 && separators.find(s[0]) != std::string_view::npos &&
        separators.find(s[1]) != std::string_view::npos) {
      s.remove_prefix(2);
      has_authority = true;
    } else {
      url.host = "";
    }
  } else if (special) {
    while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
    has_authority = true;
  } else if (s.starts_with("//")) {
    s.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    const std::size_t end = s.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = s.substr(0, end);
    // Uses the length of the piece, since `end` is npos when nothing follows. The delimiter stays
    // in `s` for the path, query or fragment to start with.
    s.remove_prefix(authority.size());

    // The last "@" ends the user information: an "@" in a password is
    // still part of it.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      // The first ":" splits name from password, so a password may contain further colons.
      const std::size_t pw = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, pw));
      if (pw != std::string_view::npos) url.password = std::string(userinfo.substr(pw + 1));
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
    }

    std::string_view raw_host = authority;
    std::optional<std::string_view> raw_port;
    // Brackets are handled first because the colons inside an IPv6 address would otherwise be
    // taken for the port marker.
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      raw_host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        raw_port = after.substr(1);
      }
    } else if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
      raw_host = authority.substr(0, c);
      raw_port = authority.substr(c + 1);
    }

    if (url.scheme == "file" && ascii_lower(raw_host) == "localhost") raw_host = {};
    if (raw_host.empty()) {
      if (url.scheme != "file" && (special || raw_port)) return std::nullopt;
      url.host = "";
    } else {
      auto host = special ? parse_special_host(raw_host) : parse_opaque_host(raw_host);
      if (!host) return std::nullopt;
      url.host = std::move(host->text);
      url.host_kind = host->kind;
    }

    if (raw_port && !raw_port->empty()) {
      if (url.scheme == "file") return std::nullopt;
      std::uint32_t port = 0;
      for (char c : *raw_port) {
        if (!is_ascii_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked per digit, so a long run of digits cannot overflow. Leading zeros do no harm:
        // "0443" is 443.
        if (port > 65535) return std::nullopt;
      }
      // An empty default never equals a number, so schemes without one keep any port that is
      // written.
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // Whichever marker comes first ends the path. In "/#a?b" that is "#", so no query is read and
  // the fragment is "a?b".
  const std::size_t path_end = s.find_first_of("?#");
  const std::string_view raw_path = s.substr(0, path_end);
  url.path = special ? special_path(raw_path) : std::string(raw_path);
  s.remove_prefix(raw_path.size());
  if (s.starts_with('?')) {
    const std::size_t hash = s.find('#');
    // The marker is dropped but the query is set even if nothing follows it. For "?q=1#f" the "#"
    // is at 4, so three characters are taken from position 1.
    url.query = std::string(s.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    s.remove_prefix(hash == std::string_view::npos ? s.size() : hash);
  }
  if (s.starts_with('#')) url.fragment = std::string(s.substr(1));
  return url;
}

}  // namespace qz
