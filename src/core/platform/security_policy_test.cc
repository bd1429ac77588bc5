/*
 * Checks the built-in policy source by source, and the header built from small policies. The first
 * test relies on parse_policy to split the text, then sorts each source into keyword, scheme or
 * loopback host. The second runs a table of inputs through policy_header and compares whole
 * strings, so order and spacing count too.
 */
#include "core/platform/security_policy.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qz {
namespace {

// The built-in policy reaches nothing beyond this computer but images over
// HTTPS: every source is a keyword, a scheme, or a loopback or bridge host.
TEST(SecurityPolicy, BuiltInPolicyNamesOnlyThisComputer) {
  // Pins the length, so adding or dropping a character fails here even if every source still
  // passes below.
  EXPECT_EQ(CONTENT_SECURITY_POLICY.size(), 323u);
  const std::vector<PolicyDirective> directives = parse_policy(CONTENT_SECURITY_POLICY);
  std::set<std::string> names;
  for (const PolicyDirective& d : directives) {
    EXPECT_TRUE(names.insert(d.name).second) << "twice: " << d.name;
    for (const std::string& s : d.sources) {
      // front() and back() need a non-empty string; parse_policy drops empty sources.
      const bool keyword = s.front() == '\'' && s.back() == '\'';
      const bool scheme = s.back() == ':';
      // The colon after the host is part of the prefix, so a longer name that merely begins with
      // "localhost" does not match.
      const bool loopback = s.starts_with("http://127.0.0.1:") || s.starts_with("http://localhost:") ||
                            s.starts_with("https://localhost:") || s.starts_with("ws://127.0.0.1:") ||
                            s.starts_with("ws://localhost:") || s.starts_with("wss://localhost:") ||
                            s == "http://ipc.localhost";
      EXPECT_TRUE(keyword || scheme || loopback) << d.name << " " << s;
      if (scheme) {
        EXPECT_TRUE(s == "data:" || s == "blob:" || s == "ipc:" || (s == "https:" && d.name == "img-src")) << s;
      }
      EXPECT_NE(s, "'unsafe-eval'");
      if (d.name != "style-src") {
        EXPECT_NE(s, "'unsafe-inline'") << d.name;
      }
    }
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"default-src", "script-src", "style-src", "connect-src", "img-src", "font-src"}));
}

TEST(SecurityPolicy, HeaderExtendsOnlyTheDirectivesItMust) {
  const std::vector<HashSource> script_hash = {{HashKind::script, "'sha256-S'"}};
  // The style hash comes first here, so a mix-up of kinds would show in both directives.
  const std::vector<HashSource> both = {{HashKind::style, "'sha256-T'"}, {HashKind::script, "'sha256-S'"}};
  const std::vector<std::string> none;
  const std::vector<std::string> nonce = {"'nonce-7'"};
  // The vectors are held by reference; the temporary made from {} lives as long as `cases`, since
  // brace initialization of an aggregate extends it.
  const struct {
    const char* why;
    const char* policy;
    const std::vector<std::string>& script_nonces;
    const std::vector<std::string>& style_nonces;
    const std::vector<HashSource>& hashes;
    const char* want;
  } cases[] = {
      {"'self' stays once", "default-src 'self'; script-src 'self'", none, none, script_hash,
       "default-src 'self'; script-src 'self' 'sha256-S'"},
      {"missing directive is created with 'self'", "default-src 'none'", none, none, script_hash,
       "default-src 'none'; script-src 'self' 'sha256-S'"},
      {"'self' added, nonces before hashes", "script-src https:", nonce, none, script_hash,
       "script-src https: 'self' 'nonce-7' 'sha256-S'"},
      {"each hash to its own kind", "script-src 'self'; style-src 'unsafe-inline'", none, nonce, both,
       "script-src 'self' 'sha256-S'; style-src 'unsafe-inline' 'self' 'nonce-7' 'sha256-T'"},
      {"nothing to add: written as configured",
       " default-src  'self' ;; img-src data: ",
       none,
       none,
       {},
       "default-src 'self'; img-src data:"},
      {"nothing to add creates nothing", "default-src 'self'", none, none, {}, "default-src 'self'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_header(c.policy, c.script_nonces, c.style_nonces, c.hashes), c.want) << c.why;
  }
}

}  // namespace
}  // namespace qz
