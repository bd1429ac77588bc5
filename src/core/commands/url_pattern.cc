#include "core/commands/url_pattern.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/util/text.h"

namespace qz {
namespace {

bool is_ascii_lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes the URL Pattern syntax gives a meaning of its own (groups, regular
// expressions, modifiers, escapes). "*" is the one read here.
bool is_pattern_syntax(char c) { return std::string_view("(){}:?+\\").find(c) != std::string_view::npos; }

std::string_view default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Checks one component: every byte is "*" or one the component's literal
// text may hold. The reason names the first byte that is neither.
std::optional<std::string> check_component(std::string_view what, std::string_view value, bool (*literal)(char)) {
  if (value.empty()) return fmt::format("the {} is empty", what);
  for (char c : value) {
    if (c == '*') continue;
    if (is_pattern_syntax(c)) return fmt::format("'{}' in the {} is pattern syntax this table does not use", c, what);
    if (!literal(c)) return fmt::format("'{}' cannot appear in the {}", c, what);
  }
  return std::nullopt;
}

bool scheme_char(char c) { return is_ascii_lower_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }
// A host literal is a DNS name: letters, digits, hyphens and dots. Addresses
// in brackets would need escapes in this syntax, and none is granted.
bool host_char(char c) { return is_ascii_lower_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.'; }

}  // namespace

Result<UrlPattern> compile_url_pattern(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return make_error(fmt::format("Invalid URL pattern {}: {}", text, why));
  };
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return invalid("it does not begin with a scheme and \"://\"");
  UrlPattern p;
  p.text = std::string(text);
  p.scheme = ascii_lower(text.substr(0, sep));
  std::string_view authority = text.substr(sep + 3);
  if (authority.find_first_of("/#") != std::string_view::npos) {
    return invalid("only a scheme, a host and a port can be given");
  }
  if (authority.find('@') != std::string_view::npos) return invalid("a user cannot be given");
  // The port follows the last ":"; a host literal holds none.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    p.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  } else {
    // Not `= "*"`: GCC 12 at -O3 warns of a false overlap there.
    p.port.assign(1, '*');
  }
  p.host = ascii_lower(authority);

  if (auto why = check_component("scheme", p.scheme, scheme_char)) return invalid(*why);
  if (p.scheme != "*" && !is_ascii_lower_alpha(p.scheme.front())) return invalid("the scheme must begin with a letter");
  if (auto why = check_component("host", p.host, host_char)) return invalid(*why);
  if (auto why = check_component("port", p.port, is_ascii_digit)) return invalid(*why);
  if (p.port.find('*') == std::string::npos) {
    if (p.port.size() > 5 || std::stoul(p.port) > 65535) return invalid("the port is above 65535");
    // A URL never holds its scheme's default port: the pattern must not
    // either, or it would match nothing.
    if (p.port == default_port_of(p.scheme)) p.port.clear();
  }
  return p;
}

bool url_pattern_matches(const UrlPattern& pattern, const WebUrl& url) {
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  return glob_matches(pattern.scheme, url.scheme) && glob_matches(pattern.host, url.host.value_or("")) &&
         glob_matches(pattern.port, port);
}

bool glob_matches(std::string_view glob, std::string_view text) {
  // Greedy with one backtrack point, the last "*": linear in practice and
  // never exponential, whatever the page's address.
  std::size_t g = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      resume = t;
    } else if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

}  // namespace qz
