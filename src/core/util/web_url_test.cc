#include "core/util/web_url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qz {
namespace {

// A URL's parts in one line, so that a table row states all of them.
std::string describe(const std::optional<WebUrl>& url) {
  if (!url) return "invalid";
  std::string s = url->scheme + " host=" + (url->host ? "<" + *url->host + ">" : "none");
  if (url->host) s += url->host_kind == HostKind::ipv4 ? "/v4" : url->host_kind == HostKind::ipv6 ? "/v6" : "";
  if (url->port) s += " port=" + std::to_string(*url->port);
  if (!url->username.empty() || !url->password.empty()) s += " user=" + url->username + ":" + url->password;
  s += " path=" + url->path;
  if (url->query) s += " ?" + *url->query;
  if (url->fragment) s += " #" + *url->fragment;
  return s;
}

TEST(WebUrl, ReadsUrlsAsBrowsersDo) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"https://Example.COM", "https host=<example.com> path=/"},
      {"HTTPS://example.com/", "https host=<example.com> path=/"},
      {"  https://example.com  ", "https host=<example.com> path=/"},
      {"https://exa\tmple.com", "https host=<example.com> path=/"},
      // Special schemes take any slashes and backslashes before the host.
      {"https:example.com", "https host=<example.com> path=/"},
      {"https:\\\\example.com\\a\\..", "https host=<example.com> path=/"},
      {"https:///example.com", "https host=<example.com> path=/"},
      // Default ports vanish, others stay; an empty port is none.
      {"https://example.com:443", "https host=<example.com> path=/"},
      {"http://example.com:80/", "http host=<example.com> path=/"},
      {"https://example.com:0443", "https host=<example.com> path=/"},
      {"https://example.com:8443", "https host=<example.com> port=8443 path=/"},
      {"https://example.com:", "https host=<example.com> path=/"},
      {"https://example.com:65536", "invalid"},
      {"https://example.com:8a", "invalid"},
      // Dot segments resolve; empty query and fragment markers count.
      {"https://example.com/.", "https host=<example.com> path=/"},
      {"https://example.com/a/%2E%2e", "https host=<example.com> path=/"},
      {"https://example.com/a/", "https host=<example.com> path=/a/"},
      {"https://example.com//", "https host=<example.com> path=//"},
      {"https://example.com?", "https host=<example.com> path=/ ?"},
      {"https://example.com/#", "https host=<example.com> path=/ #"},
      {"https://example.com/#a?b", "https host=<example.com> path=/ #a?b"},
      {"https://example.com/p?q=1#f", "https host=<example.com> path=/p ?q=1 #f"},
      // User information ends at the last "@"; empty names are no names.
      {"https://a@b@example.com", "https host=<example.com> user=a@b: path=/"},
      {"https://u:p@example.com", "https host=<example.com> user=u:p path=/"},
      {"https://@example.com", "https host=<example.com> path=/"},
      {"https://user@", "invalid"},
      // Hosts: addresses normalised, numbers at the end must be addresses,
      // international names in their ASCII form, percent escapes decoded.
      {"http://127.1", "http host=<127.0.0.1>/v4 path=/"},
      {"http://0x7f.0.0.1.", "http host=<127.0.0.1>/v4 path=/"},
      {"https://1.2.3.4.5", "invalid"},
      {"https://example.123", "invalid"},
      {"https://256.0.0.1", "invalid"},
      {"http://[0:0:0:0:0:0:0:1]", "http host=<[::1]>/v6 path=/"},
      {"http://[::1]:8080", "http host=<[::1]>/v6 port=8080 path=/"},
      {"http://[fe80::1%25eth0]", "invalid"},
      {"http://[::1", "invalid"},
      {"https://B\u00fccher.Example", "https host=<xn--bcher-kva.example> path=/"},
      // Names the conversion refuses (a leading combining mark, a
      // replacement character); libcurl hands back text even then.
      {"https://\u0300a.example", "invalid"},
      {"https://\ufffd.example", "invalid"},
      {"https://ex%61mple.com", "https host=<example.com> path=/"},
      {"https://exa%mple.com", "invalid"},
      {"https://exa mple.com", "invalid"},
      {"https://exa$mple.com", "https host=<exa$mple.com> path=/"},
      {"https://example.com.", "https host=<example.com.> path=/"},
      {"https://", "invalid"},
      {"https://:443", "invalid"},
      // Other schemes: hosts only after "//", kept as written.
      {"mailto:a@b", "mailto host=none path=a@b"},
      {"localhost:3000", "localhost host=none path=3000"},
      {"foo://Bar/x", "foo host=<Bar> path=/x"},
      {"foo:///x", "foo host=<> path=/x"},
      {"file:///etc", "file host=<> path=/etc"},
      {"file://localhost/etc", "file host=<> path=/etc"},
      {"file://server/share", "file host=<server> path=/share"},
      // No scheme, no URL.
      {"example.com", "invalid"},
      {"//example.com", "invalid"},
      {"1https://example.com", "invalid"},
      {"", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_web_url(c.text)), c.want) << c.text;
}

TEST(WebUrl, OriginKeepsOnlyANonDefaultPort) {
  EXPECT_EQ(parse_web_url("https://Example.com:443/")->origin(), "https://example.com");
  EXPECT_EQ(parse_web_url("https://example.com:8443/")->origin(), "https://example.com:8443");
  EXPECT_EQ(parse_web_url("http://[::1]:80")->origin(), "http://[::1]");
}

}  // namespace
}  // namespace qz
