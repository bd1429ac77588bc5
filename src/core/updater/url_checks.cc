/*
 * Judges update URLs and reads small texts by plain string work. url_within_base asks host_matches
 * first, then path_is_safe, which cuts the path into segments and sends each through
 * percent_decode; installer_url_names_a_file uses the same decoder on the last segment alone.
 * percent_decode repeats decode_pass until the text settles or its passes run out. The functions
 * share no state, so they can be called in any order.
 */
#include "core/updater/url_checks.h"

#include <vector>

#include "core/util/text.h"

namespace qz {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value from 0x80 up takes two bytes, which is enough up to 0xFF: 0xE9 becomes 0xC3 0xA9.
void append_code_point(std::string& out, unsigned char value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

// One decoding pass: every byte of the result stands for one code point, so
// the output is always valid UTF-8.
std::optional<std::string> decode_pass(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it before
      // anything is read past the end.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      append_code_point(out, static_cast<unsigned char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      // A raw byte from 0x80 up grows to two here, so text holding one changes in every pass and
      // never settles early.
      append_code_point(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool path_is_safe(std::string_view url) {
  auto rest = strip_prefix_ignore_ascii_case(url, "https://");
  if (!rest) rest = strip_prefix_ignore_ascii_case(url, "http://");
  if (!rest) return true;
  // The first slash is sought before the query is cut, so one in a query right behind the host
  // starts a "path" too, and "?q=/../x" is refused.
  const auto slash = rest->find('/');
  if (slash == std::string_view::npos) return true;
  std::string_view path = rest->substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  for (const std::string_view segment : split(path, '/')) {
    if (segment.empty()) continue;
    const auto decoded = percent_decode(segment);
    if (!decoded) return false;
    // Decoding can bring out new slashes, so the result is split again: "..%2Fb" becomes "../b",
    // whose first piece is "..".
    for (const std::string_view piece : split(*decoded, '/')) {
      if (piece == "..") return false;
    }
  }
  return true;
}

bool host_matches(const UpdateEndpoint& endpoint, std::string_view url) {
  const auto rest = strip_prefix_ignore_ascii_case(url, "https://");
  if (!rest) return false;
  std::string_view authority = rest->substr(0, rest->find_first_of("/?#"));
  // User information ends at the last "@", and it has to go before the port does: in
  // "user:pw@host" the first colon belongs to the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  authority = authority.substr(0, authority.find(':'));
  authority = trim(authority);
  if (authority.empty()) return false;
  // Only the URL's side is lowered, so endpoint.host must already be in lower case to match.
  return ascii_lower(authority) == endpoint.host;
}

}  // namespace

bool url_within_base(const UpdateEndpoint& endpoint, std::string_view url) {
  return host_matches(endpoint, url) && path_is_safe(url);
}

bool installer_url_names_a_file(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
  const std::string name = percent_decode(segment).value_or(std::string(segment));
  return name != "." && name != "..";
}

std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  if (text.size() > prefix.size()) {
    // Bytes 0x80 to 0xBF continue a UTF-8 character, so one right behind the prefix means the cut
    // would fall inside a character. The size check above keeps the index in range.
    const auto next = static_cast<unsigned char>(text[prefix.size()]);
    if (next >= 0x80 && next <= 0xBF) return std::nullopt;
  }
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return std::nullopt;
  }
  // The result is a view into `text` and lives no longer than the caller's storage.
  return text.substr(prefix.size());
}

std::string normalize_sha256(std::string_view text) {
  std::string_view t = trim(text);
  while (t.starts_with("sha256:")) t.remove_prefix(7);
  // Lowering comes after the prefix loop, so "SHA256:AB" keeps its prefix and becomes "sha256:ab".
  return ascii_lower(t);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string current(text);
  for (int pass = 0; pass < 3; ++pass) {
    auto next = decode_pass(current);
    if (!next) return std::nullopt;
    // An unchanged pass ends the loop early. Until then "+" is decoded anew in each pass, so "%2B"
    // turns into "+" and then into a space.
    if (*next == current) return current;
    current = std::move(*next);
  }
  return current;
}

std::string os_release_value(std::string_view text, std::string_view key) {
  for (const std::string_view raw : split(text, '\n')) {
    const std::string_view line = trim(raw);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != key) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // Quotes are stripped from each end on its own, with no need for a matching pair; the
    // emptiness tests below keep front() and back() off an empty view.
    const auto is_quote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    return ascii_lower(value);
  }
  return "";
}

}  // namespace qz
