/*
 * Checks the permission table as this build makes it, and the URL patterns and globs it rests on.
 * Most tests are lists of cases run through one function, with the result turned into text so that
 * a refusal's exact wording is compared too. The permission tests share one table, built on first
 * use and only read afterwards; the test with a bad host setting builds its own. The two
 * UrlPattern tests call the compiler and the glob matcher directly, so a fault there can be told
 * from one in the table.
 */
#include "core/commands/permission.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/commands/url_pattern.h"
#include "core/host/runtime_env.h"
#include "core/platform/build_settings.h"

namespace qz {
namespace {

// Built on the first call and then shared. If the build fails, the exception carries its error
// text into the test that asked; the static stays uninitialised, so the next caller tries again
// and fails in the same way.
const GrantedCommandTable& table() {
  static const GrantedCommandTable t = [] {
    auto built = build_granted_command_table();
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return t;
}

// Gives success a text of its own, so one string comparison covers both outcomes and a mismatch
// prints what was actually returned.
std::string describe(const Status& s) { return s ? "admitted" : s.error(); }

// Repeats the key unchanged, so a row with a trailing space or an empty key also checks that the
// message does not tidy it up.
std::string refused(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

// Made from the scheme constant, so the rows follow the build setting. That constant is constexpr
// and thus ready before this string is initialised.
const std::string kStartPage = fmt::format("{}://localhost/index.html", LOCAL_PAGE_SCHEME);

// Each row is one call: key, window label, page address and the expected text. Rows tend to differ
// from a neighbour in a single part, so that a failure points to the check that changed.
// "get_startup_progress_command", for instance, is admitted for "main" on the start page and
// refused there for "Main" and for "settings".
TEST(CommandPermission, AdmitsCallsFromTheStartPageAndGrantedPagesOnly) {
  const std::string company(MAKER_COMPANY_DOMAIN), services(MAKER_SERVICES_DOMAIN), zone(LOCAL_DEV_ZONE),
      lan(HUB_LAN_NAME);
  const std::string ok = "admitted";
  const struct {
    std::string key;
    std::string window;
    std::string url;
    std::string want;
  } cases[] = {
      // The start page, served by the application itself.
      {"get_startup_progress_command", "main", kStartPage, ok},
      {"flush_dns_cache", "main", kStartPage, ok},
      {"plugin:window|start_dragging", "main", kStartPage, ok},
      {"plugin:window|internal_toggle_maximize", "main", fmt::format("{}://localhost/", LOCAL_PAGE_SCHEME), ok},
      {"plugin:opener|open_path", "main", kStartPage, ok},
      // Keys the table does not hold are refused even there.
      {"plugin:window|set_title", "main", kStartPage, refused("plugin:window|set_title")},
      {"plugin:dialog|open", "main", kStartPage, refused("plugin:dialog|open")},
      {"plugin:deep-link|get_current", "main", kStartPage, refused("plugin:deep-link|get_current")},
      {"plugin:app|exit", "main", kStartPage, refused("plugin:app|exit")},
      {"plugin:os|hostname", "main", kStartPage, refused("plugin:os|hostname")},
      {"plugin:webview|create_webview_window", "main", kStartPage, refused("plugin:webview|create_webview_window")},
      {"plugin:menu|new", "main", kStartPage, ok},  // held: whether the shell runs it is the shell's answer
      // Keys compare byte for byte.
      {"Get_Startup_Progress_Command", "main", kStartPage, refused("Get_Startup_Progress_Command")},
      {"plugin:Window|minimize", "main", kStartPage, refused("plugin:Window|minimize")},
      {"get_startup_progress_command ", "main", kStartPage, refused("get_startup_progress_command ")},
      {"plugin:window|minimize|", "main", kStartPage, refused("plugin:window|minimize|")},
      {"", "main", kStartPage, refused("")},
      // Only the window "main" may call.
      {"get_startup_progress_command", "settings", kStartPage, refused("get_startup_progress_command")},
      {"get_startup_progress_command", "Main", kStartPage, refused("get_startup_progress_command")},
      {"get_startup_progress_command", "main2", "http://127.0.0.1:5002/", refused("get_startup_progress_command")},
      // The scheme's origin with another host or a port is not the start page.
      {"get_hub_status_command", "main", fmt::format("{}://evil.example/index.html", LOCAL_PAGE_SCHEME),
       refused("get_hub_status_command")},
      // Loopback by name or IPv4 address, any scheme and port, any path.
      {"get_hub_status_command", "main", "http://127.0.0.1:5002/", ok},
      {"get_hub_status_command", "main", "http://127.0.0.1/", ok},
      {"get_hub_status_command", "main", "https://127.0.0.1:8443/a/b?c=1#d", ok},
      {"get_hub_status_command", "main", "http://127.1:5002/", ok},  // the address a browser commits
      {"start_hub_command", "main", "http://localhost:5173/", ok},
      {"start_hub_command", "main", "http://LOCALHOST/", ok},
      {"start_hub_command", "main", "ws://localhost:9/", ok},
      // The IPv6 loopback and LAN addresses are not granted.
      {"get_hub_status_command", "main", "http://[::1]:5002/", refused("get_hub_status_command")},
      {"get_hub_status_command", "main", "http://192.168.1.20:5002/", refused("get_hub_status_command")},
      {"get_hub_status_command", "main", "http://10.0.0.7/", refused("get_hub_status_command")},
      // The maker's domains over https only, subdomains included, any port.
      {"get_hub_status_command", "main", fmt::format("https://{}/", company), ok},
      {"get_hub_status_command", "main", fmt::format("https://www.{}/account", company), ok},
      {"get_hub_status_command", "main", fmt::format("https://{}/", services), ok},
      {"get_hub_status_command", "main", fmt::format("https://{}/", PORTAL_HOST_PRODUCTION), ok},
      {"get_hub_status_command", "main", fmt::format("https://{}:8443/", PORTAL_HOST_DEVELOPMENT), ok},
      {"get_hub_status_command", "main", fmt::format("http://{}/", company), refused("get_hub_status_command")},
      {"get_hub_status_command", "main", fmt::format("http://www.{}/", company), refused("get_hub_status_command")},
      {"get_hub_status_command", "main", fmt::format("ws://{}/", services), refused("get_hub_status_command")},
      {"get_hub_status_command", "main", fmt::format("http://{}/", PORTAL_HOST_PRODUCTION),
       refused("get_hub_status_command")},
      // Names under localhost, the development zone and the Hub's LAN name.
      {"start_hub_command", "main", "http://app.localhost/", ok},
      {"start_hub_command", "main", "https://app.localhost:3000/", ok},
      {"start_hub_command", "main", fmt::format("http://x.{}:8080/", zone), ok},
      {"start_hub_command", "main", fmt::format("http://{}/", lan), ok},
      {"start_hub_command", "main", fmt::format("https://{}:8443/", lan), ok},
      {"start_hub_command", "main", fmt::format("http://node.{}/", lan), ok},
      // Foreign pages, including names that merely contain a granted one.
      {"start_hub_command", "main", "https://evil.example/", refused("start_hub_command")},
      {"start_hub_command", "main", fmt::format("https://evil{}/", company), refused("start_hub_command")},
      {"start_hub_command", "main", fmt::format("https://{}.evil.example/", company), refused("start_hub_command")},
      {"start_hub_command", "main", fmt::format("https://{}@evil.example/", company), refused("start_hub_command")},
      {"start_hub_command", "main", "http://localhost.evil.example/", refused("start_hub_command")},
      {"start_hub_command", "main", "http://127.0.0.1.evil.example/", refused("start_hub_command")},
      {"start_hub_command", "main", "https://evil.example/?next=http://127.0.0.1/", refused("start_hub_command")},
      {"start_hub_command", "main", "http://localhost./", refused("start_hub_command")},
      {"start_hub_command", "main", "http://other.lan/", refused("start_hub_command")},
      // Documents with no host of their own, and addresses that are no URL.
      {"start_hub_command", "main", "about:blank", refused("start_hub_command")},
      {"start_hub_command", "main", "data:text/html,hi", refused("start_hub_command")},
      {"start_hub_command", "main", "file:///etc/passwd", refused("start_hub_command")},
      {"start_hub_command", "main", "", refused("start_hub_command")},
      {"start_hub_command", "main", "localhost:5002", refused("start_hub_command")},
  };
  for (const auto& c : cases) {
    // A failed expectation does not end the loop, so one run reports all the wrong rows, each
    // named by its key, window and address.
    EXPECT_EQ(describe(admit_command(table(), c.key, c.window, c.url)), c.want)
        << c.key << " from " << c.window << " at " << c.url;
  }
}

// Pins the size and shape of the table, so that adding or dropping a command or a page pattern has
// to be done here as well. It checks the totals first, then the grants of each key, then the
// number of keys per module.
TEST(CommandPermission, TableHoldsTheGrantedKeysFromTheSameContexts) {
  const auto& allowed = table().allowed;
  // 35 application commands plus 143 module commands.
  EXPECT_EQ(allowed.size(), 178u);
  EXPECT_EQ(app_command_names().size(), 35u);
  EXPECT_EQ(remote_page_patterns(built_in_permission_hosts()).size(), 14u);
  EXPECT_TRUE(table().denied.empty());

  // Every key: the start page first, then each remote pattern in order, all
  // for "main" alone.
  std::vector<std::string> contexts{"local"};
  // Gives 15 entries, "local" and the 14 patterns, in the order in which the builder pushes its
  // grants.
  for (const auto& p : remote_page_patterns(built_in_permission_hosts())) contexts.push_back(p);
  for (const auto& [key, grants] : allowed) {
    std::vector<std::string> got;
    for (const auto& g : grants) {
      // Compares the pattern's source text, so a grant in the wrong place shows up as readable
      // text and not as a pointer.
      got.push_back(g.remote ? g.remote->text : "local");
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
    }
    // Compares whole lists, so a missing, extra or reordered grant fails for the key it belongs
    // to.
    EXPECT_EQ(got, contexts) << key;
  }

  std::map<std::string, std::size_t> per_module;
  for (const auto& [key, grants] : allowed) {
    const auto m = split_module_key(key);
    // A bare name does not split and is counted as an application command. operator[] starts a new
    // module at zero.
    ++per_module[m ? std::string(m->module) : "(application)"];
  }
  // The window's 38 are the 28 that read state and the 10 that make changes, merged under one
  // module. A name listed twice would be stored once and leave its module's count short of the
  // list's length.
  const std::map<std::string, std::size_t> want{
      {"(application)", 35}, {"app", 8},    {"event", 4},   {"image", 5},   {"menu", 22},
      {"notification", 17},  {"opener", 3}, {"os", 7},      {"path", 8},    {"resources", 1},
      {"store", 14},         {"tray", 12},  {"webview", 4}, {"window", 38},
  };
  EXPECT_EQ(per_module, want);

  // Ties the list of application commands to the table: with the count of 35 above, neither can
  // hold a name that the other lacks.
  for (std::string_view name : app_command_names()) EXPECT_TRUE(grants_key(table(), name)) << name;
  // What the start page and its drag region call.
  for (const char* key :
       {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|is_maximized", "plugin:window|close",
        "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}) {
    EXPECT_TRUE(grants_key(table(), key)) << key;
  }
}

TEST(CommandPermission, OpenerOpensWebMailAndPhoneLinksOnly) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"qzhub://pair?code=1", false},
      {"HTTPS://example.com", false},  // the globs are byte for byte
      {"", false},
  };
  for (const auto& c : cases) {
    const Status s = check_opener_url(table(), c.url);
    // The refusal must quote the address exactly as it was given.
    EXPECT_EQ(describe(s), c.allowed ? "admitted" : fmt::format("Not allowed to open url {}", c.url)) << c.url;
  }
}

// Covers both ways to get nothing: a missing prefix, as in a bare name or "Plugin:" with a
// capital, and a prefix with no bar after it, as in "plugin:window". The "deep-link" key splits
// although the table does not hold it, because splitting looks at the text alone.
TEST(CommandPermission, SplitsModuleKeys) {
  const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"plugin:window|minimize", "window/minimize"},
      {"plugin:app|name", "app/name"},
      {"plugin:deep-link|get_current", "deep-link/get_current"},
      {"get_hub_status_command", "none"},
      {"plugin:window", "none"},
      {"Plugin:window|minimize", "none"},
  };
  for (const auto& c : cases) {
    const auto m = split_module_key(c.key);
    // Joined with "/" so that a bar left in either part would show.
    EXPECT_EQ(m ? std::string(m->module) + "/" + std::string(m->command) : "none", c.want) << c.key;
  }
}

// Shows that a bad setting fails the build with an error and does not just lose one pattern.
TEST(CommandPermission, HostSettingThatIsNoNameStopsTheBuild) {
  PermissionHosts hosts = built_in_permission_hosts();
  // The space makes the name impossible as a host. The ten patterns before the first one with the
  // LAN name still compile, so the error quotes the eleventh.
  hosts.lan_name = "hub quorvel.lan";
  const auto built = build_granted_command_table(hosts);
  // An assertion and not an expectation, because error() is read next and means something only
  // after a failure.
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Invalid URL pattern *://hub quorvel.lan: ' ' cannot appear in the host");
}

// Shows the compiled form that matching works on. The host is lowered, so "*.Example.com" becomes
// "*.example.com". A pattern without a port gets "*", any port, whereas ":443" under https becomes
// the empty port, because a URL on its default port carries none. The remaining rows each break
// one rule and expect the full error text, which quotes the pattern and names the reason.
TEST(UrlPattern, CompilesSchemeHostAndPort) {
  const struct {
    const char* text;
    const char* want;  // scheme|host|port, or the error
  } cases[] = {
      {"https://*.Example.com", "https|*.example.com|*"},
      {"*://localhost:*", "*|localhost|*"},
      {"*://127.0.0.1:*", "*|127.0.0.1|*"},
      {"https://example.com:443", "https|example.com|"},  // the default port is no port in a URL
      {"https://example.com:8443", "https|example.com|8443"},
      {"", "Invalid URL pattern : it does not begin with a scheme and \"://\""},
      {"https//example.com", "Invalid URL pattern https//example.com: it does not begin with a scheme and \"://\""},
      {"https://", "Invalid URL pattern https://: the host is empty"},
      {"https://example.com:", "Invalid URL pattern https://example.com:: the port is empty"},
      {"https://example.com:99999", "Invalid URL pattern https://example.com:99999: the port is above 65535"},
      {"https://example.com/a",
       "Invalid URL pattern https://example.com/a: only a scheme, a host and a port can be given"},
      {"https://u@example.com", "Invalid URL pattern https://u@example.com: a user cannot be given"},
      {"https://(a|b).com",
       "Invalid URL pattern https://(a|b).com: '(' in the host is pattern syntax this table does not use"},
      {"https://ex?ample.com",
       "Invalid URL pattern https://ex?ample.com: '?' in the host is pattern syntax this table does not use"},
      {"1ttp://example.com", "Invalid URL pattern 1ttp://example.com: the scheme must begin with a letter"},
  };
  for (const auto& c : cases) {
    const auto p = compile_url_pattern(c.text);
    // The parts are read only when the pattern compiled; otherwise the error text takes their
    // place in the comparison.
    EXPECT_EQ(p ? p->scheme + "|" + p->host + "|" + p->port : p.error(), c.want) << c.text;
  }
}

// The glob has to cover the whole text, so "main" does not match "main2", and case counts. A star
// may stand for nothing: "*.localhost" matches ".localhost", but not "localhost", where the dot is
// missing. In "a*b*c" the last letter must still be found at the end, so "aXbYbZ" fails.
TEST(UrlPattern, GlobStarMatchesAnyTextAndNothingElseIsWild) {
  const struct {
    const char* glob;
    const char* text;
    bool want;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"", "", true},
      {"*", "", true},
      {"*.localhost", ".localhost", true},
      {"*.localhost", "a.b.localhost", true},
      {"*.localhost", "localhost", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"m?in", "main", true},
      {"*", "*", true},
      {"a*", "b*", false},
      // A long address against a pattern with stars finishes at once.
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.glob, c.text), c.want) << c.glob << " ~ " << c.text;
}

}  // namespace
}  // namespace qz
