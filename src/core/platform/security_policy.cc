/*
 * Builds the content security policy header of one served document out of a policy text. The text
 * is taken apart into a list of directives, the script family and then the style family are
 * extended in that list, and the list is joined back into one line. The list belongs to the call,
 * so concurrent calls share nothing.
 */
#include "core/platform/security_policy.h"

#include <algorithm>

namespace qz {
namespace {

std::string_view trim_spaces(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Adds the nonce and hash sources of one directive family, creating the
// directive when the policy lacks it.
void extend_directive(std::vector<PolicyDirective>& directives, std::string_view name,
                      std::span<const std::string> nonces, std::span<const HashSource> hashes, HashKind kind) {
  std::vector<std::string> added(nonces.begin(), nonces.end());
  for (const HashSource& h : hashes) {
    if (h.kind == kind) added.emplace_back(h.text);
  }
  // Leaves before the lookup, so a family with nothing to add is neither created nor given 'self'.
  if (added.empty()) return;
  auto it =
      std::find_if(directives.begin(), directives.end(), [&](const PolicyDirective& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    // push_back may move the vector's storage, which would leave `it` dangling, so it is taken
    // afresh.
    it = directives.end() - 1;
  }
  // A nonce or hash alone would stop the page's own files from loading.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  it->sources.insert(it->sources.end(), added.begin(), added.end());
}

}  // namespace

std::vector<PolicyDirective> parse_policy(std::string_view policy) {
  std::vector<PolicyDirective> directives;
  while (!policy.empty()) {
    const size_t semi = policy.find(';');
    std::string_view piece = trim_spaces(policy.substr(0, semi));
    // npos + 1 wraps to 0, and substr(0) would give the same text again without end, so the last
    // piece is handled apart.
    policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
    if (piece.empty()) continue;
    const size_t space = piece.find(' ');
    PolicyDirective d{std::string(piece.substr(0, space)), {}};
    std::string_view rest = space == std::string_view::npos ? std::string_view() : piece.substr(space + 1);
    while (!rest.empty()) {
      const size_t next = rest.find(' ');
      // Two spaces in a row give an empty source, which is skipped: "default-src  'self'" leaves "
      // 'self'" as the rest, whose first cut is empty and whose second is 'self'.
      if (std::string_view source = rest.substr(0, next); !source.empty()) d.sources.emplace_back(source);
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    directives.push_back(std::move(d));
  }
  return directives;
}

std::string policy_header(std::string_view policy, std::span<const std::string> script_nonces,
                          std::span<const std::string> style_nonces, std::span<const HashSource> hashes) {
  std::vector<PolicyDirective> directives = parse_policy(policy);
  extend_directive(directives, "script-src", script_nonces, hashes, HashKind::script);
  // When both directives are missing, script-src is appended before style-src.
  extend_directive(directives, "style-src", style_nonces, hashes, HashKind::style);
  std::string header;
  for (const PolicyDirective& d : directives) {
    if (!header.empty()) header += "; ";
    header += d.name;
    for (const std::string& s : d.sources) header += " " + s;
  }
  return header;
}

}  // namespace qz
