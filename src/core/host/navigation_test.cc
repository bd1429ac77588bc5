/*
 * Runs the navigation rule over tables of current page, target and environment file, and checks
 * where each navigation ends. The two callbacks only record their calls, so a case proves the
 * returned answer, the address handed to the browser and the return to the start page together.
 * Loopback pages are also judged on their own, as admission does. The last tests cover targets
 * that do not parse, openers that fail or are absent, and the real spawning of xdg-open, replaced
 * by a script in the sandbox.
 */
#include "core/host/navigation.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::Sandbox;

// Its scheme is not a web one, so it never shares an origin with an http or https target, and a
// case starting here gets no pass from the same-origin rule.
constexpr std::string_view kStartPage = "qzapp://localhost/index.html";
// The Hub's own page while API_PORT is 5002; with API_PORT=6100 the same address stands for the
// old page left behind after a move.
constexpr std::string_view kHubPage = "http://127.0.0.1:5002/apps";

// Where a navigation ends: in the window, in the browser, or back on the
// window's start page.
enum Outcome { kInWindow, kInBrowser, kToStartPage };

TEST(Navigation, HubAndOwnOriginStayInTheWindowTheRestGoesToTheBrowser) {
  const struct {
    const char* why;
    // An empty string is not the same as none: it writes an empty file.
    std::optional<std::string> env;  // .env.dev; none: no file
    std::string_view current;
    // Kept as written, capitals and trailing dots included: the host is normalised only for the
    // comparison, and the opener must receive the original text.
    std::string target;
    Outcome outcome;
  } cases[] = {
      {"start page to the Hub", "API_PORT=5002\n", kStartPage, "http://127.0.0.1:5002/", kInWindow},
      {"another loopback port", "API_PORT=5002\n", kStartPage, "http://127.0.0.1:5003/", kInBrowser},
      {"another loopback port from the Hub", "API_PORT=5002\n", kHubPage, "http://127.0.0.1:5003/", kInBrowser},
      {"another loopback port from outside", "", "https://docs.example.com/", "http://localhost:5003/", kInBrowser},
      {"the port read from the file", "API_PORT=6100\n", kStartPage, "http://localhost:6100/x", kInWindow},
      {"the old port after a change", "API_PORT=6100\n", kStartPage, "http://localhost:5002/", kInBrowser},
      {"no file: 5002", std::nullopt, kStartPage, "http://localhost:5002/", kInWindow},
      {"an invalid port: 5002", "API_PORT=http\n", kStartPage, "http://localhost:5002/", kInWindow},
      {"port 80 by default", "API_PORT=5002\n", kStartPage, "http://localhost/", kInBrowser},
      {"port 80 when it is the API's", "API_PORT=80\n", kStartPage, "http://localhost/", kInWindow},
      {"https defaults to 443", "API_PORT=443\n", kStartPage, "https://localhost/", kInWindow},
      {"a written default port", "API_PORT=443\n", kStartPage, "https://localhost:443/", kInWindow},
      {"IPv6 loopback", "API_PORT=5002\n", kStartPage, "http://[::1]:5002/", kInWindow},
      {"IPv6 loopback, other port", "API_PORT=5002\n", kStartPage, "http://[::1]:8080/", kInBrowser},
      {"another address of the machine", "API_PORT=5002\n", kStartPage, "http://127.0.0.2:5002/", kInBrowser},
      {"a hub name", "", kStartPage, "https://hub.local/", kInWindow},
      {"a hub name, any port", "", kStartPage, "http://hub-kitchen.lan:8443/x", kInWindow},
      {"a bare hub host", "", kStartPage, "http://hub/", kInWindow},
      {"upper case, trailing dot", "", kStartPage, "https://HUB-Office.Example.COM./", kInWindow},
      {"loopback name with trailing dots", "API_PORT=5002\n", kStartPage, "http://LocalHost..:5002/", kInWindow},
      {"a first label hubs", "", kStartPage, "https://hubs.example.com/", kInBrowser},
      {"hub- alone", "", kStartPage, "https://hub-.example.com/", kInBrowser},
      {"hub at the end", "", kStartPage, "https://myhub.example.com/", kInBrowser},
      {"hub only in the path", "", kStartPage, "https://example.com/hub/", kInBrowser},
      {"hub only in a later label", "", kStartPage, "https://docs.hub.example.com/", kInBrowser},
      // The shell serves nothing over the web: its names under localhost are
      // any local server's there, on every port and in any spelling.
      {"a bridge name over http", "API_PORT=5002\n", kStartPage, "http://ipc.localhost:6001/", kInBrowser},
      {"an asset name over https", "", kStartPage, "https://asset.localhost/", kInBrowser},
      {"the page name on the API's port", "API_PORT=5002\n", kStartPage, "http://qzapp.localhost:5002/", kInBrowser},
      {"a bridge name in upper case", "", kStartPage, "http://IPC.localhost./cmd", kInBrowser},
      {"a hub name under localhost", "API_PORT=5002\n", kStartPage, "http://hub.localhost:6001/", kInBrowser},
      {"a hub name under a zone of localhost", "", kStartPage, "https://Hub-Dev.qz.localhost./", kInBrowser},
      {"another .localhost name", "", kStartPage, "http://portal.localhost/", kInBrowser},
      {"within the Hub's origin", "API_PORT=5002\n", kHubPage, "http://127.0.0.1:5002/settings", kInWindow},
      // The API moved: the old Hub page's reload, or a move inside it, goes
      // to whatever answers at the old port now.
      {"a reload after the port moved", "API_PORT=6100\n", kHubPage, std::string(kHubPage), kToStartPage},
      {"within the old origin", "API_PORT=6100\n", kHubPage, "http://127.0.0.1:5002/settings", kToStartPage},
      {"the old origin under its name", "API_PORT=6100\n", "http://localhost:5002/", "http://localhost:5002/x",
       kToStartPage},
      {"the new port from the old page", "API_PORT=6100\n", kHubPage, "http://127.0.0.1:6100/", kInWindow},
      {"within an outside origin", "", "https://docs.example.com/a", "https://docs.example.com/b", kInWindow},
      {"same host, other scheme", "", "https://docs.example.com/a", "http://docs.example.com/b", kInBrowser},
      {"same host, other port", "", "https://docs.example.com/a", "https://docs.example.com:8443/b", kInBrowser},
      {"an unreadable current address", "", "not a url", "https://example.com/", kInBrowser},
      {"a mail link", "", kStartPage, "mailto:help@example.com", kInWindow},
      {"a blank page", "", kStartPage, "about:blank", kInWindow},
      {"the shell's scheme", "", kHubPage, "qzapp://localhost/index.html", kInWindow},
      {"data address", "", kStartPage, "data:text/html,hi", kInWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Made anew for each case, since the case without a file expects port 5002 and must not find
    // the .env.dev of the case before it.
    Sandbox sb;
    if (c.env) test::write_text(default_env_path(), *c.env);
    std::vector<std::string> opened;
    int to_start = 0;
    // Both callbacks are given in every case, so a call to the wrong one shows up as well as a
    // missing call.
    const bool allowed = allow_webview_navigation(
        c.current, c.target, [&](const std::string& url) { opened.push_back(url); }, [&] { ++to_start; });
    EXPECT_EQ(allowed, c.outcome == kInWindow) << c.target;
    // Exactly the addresses refused for the browser reach it, as written.
    EXPECT_EQ(opened, c.outcome == kInBrowser ? std::vector<std::string>{c.target} : std::vector<std::string>{});
    // Counted rather than flagged, so a second call for one navigation would fail too.
    EXPECT_EQ(to_start, c.outcome == kToStartPage ? 1 : 0);
  }
}

// The pages that are no Hub's, whatever they serve: admission refuses them.
TEST(Navigation, LoopbackPagesOffTheApiPortAreNoHubs) {
  const struct {
    const char* why;
    std::optional<std::string> env;
    std::string page;
    // False does not mean that the page is a Hub: outside sites, the start page and text that is
    // no URL give false as well.
    bool off_hub;
  } cases[] = {
      {"the Hub on the API port", "API_PORT=6100\n", "http://127.0.0.1:6100/apps", false},
      {"the old port after a move", "API_PORT=6100\n", "http://127.0.0.1:5002/apps", true},
      {"localhost, another port", "API_PORT=6100\n", "http://localhost:6101/", true},
      {"IPv6 loopback, another port", "API_PORT=6100\n", "https://[::1]:5002/", true},
      {"upper case with a dot", "API_PORT=6100\n", "http://LOCALHOST.:5002/", true},
      {"no file: 5002", std::nullopt, "http://127.0.0.1:5002/", false},
      {"port 80 by default", "API_PORT=5002\n", "http://localhost/", true},
      {"the start page", "API_PORT=6100\n", std::string(kStartPage), false},
      {"a Hub of the network", "API_PORT=6100\n", "http://hub.lan:5002/", false},
      {"an outside site", "API_PORT=6100\n", "https://example.com/", false},
      {"another address of the machine", "API_PORT=6100\n", "http://127.0.0.2:5002/", false},
      {"not a URL", "API_PORT=6100\n", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox sb;
    if (c.env) test::write_text(default_env_path(), *c.env);
    EXPECT_EQ(is_off_hub_loopback_page(c.page), c.off_hub) << c.page;
  }
}

// The development stack's port is the Hub's in stack-dev mode only:
// elsewhere whatever answers there is any local user's program, which gets
// neither the window nor (off the Hub's port) the bridge.
TEST(Navigation, TheDevelopmentPortIsTheHubsOnlyInStackDevMode) {
  const struct {
    const char* why;
    bool stack_dev;
    std::string env;
    std::string_view current;
    std::string target;
    Outcome outcome;
    bool off_hub;  // of the target, as a page the window shows
  } cases[] = {
      {"from the start page", false, "API_PORT=5002\n", kStartPage, "http://127.0.0.1:5005/", kInBrowser, true},
      {"from the Hub's page", false, "API_PORT=5002\n", kHubPage, "http://localhost:5005/?top-nav=1", kInBrowser, true},
      {"IPv6 loopback", false, "API_PORT=5002\n", kHubPage, "http://[::1]:5005/", kInBrowser, true},
      {"a move inside a page there", false, "API_PORT=5002\n", "http://127.0.0.1:5005/", "http://127.0.0.1:5005/x",
       kToStartPage, true},
      {"the API's own port", false, "API_PORT=5005\n", kStartPage, "http://127.0.0.1:5005/", kInWindow, false},
      {"stack-dev: from the start page", true, "API_PORT=5002\n", kStartPage, "http://127.0.0.1:5005/", kInWindow,
       false},
      {"stack-dev: from the Hub's page", true, "API_PORT=5002\n", kHubPage, "http://localhost:5005/x", kInWindow,
       false},
      {"stack-dev: a move inside a page there", true, "API_PORT=6100\n", "http://127.0.0.1:5005/",
       "http://127.0.0.1:5005/x", kInWindow, false},
      {"stack-dev: another port still", true, "API_PORT=5002\n", kStartPage, "http://127.0.0.1:5006/", kInBrowser,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox sb;
    test::write_text(default_env_path(), c.env);
    // Must be set before the rule runs, which asks for the mode when it meets port 5005 and the
    // API is on another port.
    if (c.stack_dev) sb.set_env("QZ_HUB_STACK_DEV", "1");
    std::vector<std::string> opened;
    int to_start = 0;
    const bool allowed = allow_webview_navigation(
        c.current, c.target, [&](const std::string& url) { opened.push_back(url); }, [&] { ++to_start; });
    EXPECT_EQ(allowed, c.outcome == kInWindow) << c.target;
    EXPECT_EQ(opened, c.outcome == kInBrowser ? std::vector<std::string>{c.target} : std::vector<std::string>{});
    EXPECT_EQ(to_start, c.outcome == kToStartPage ? 1 : 0);
    // Every target here is a loopback address, so both functions rest on the same port check: a
    // target is off the Hub exactly when the window may not go there.
    EXPECT_EQ(is_off_hub_loopback_page(c.target), c.off_hub);
  }
}

TEST(Navigation, RefusesWhatCannotBeParsedAndSurvivesAFailingOpener) {
  Sandbox sb;
  int opened = 0;
  // A target without a host does not parse, so the call returns before any verdict is made and the
  // opener is not reached.
  EXPECT_FALSE(allow_webview_navigation(kStartPage, "http://", [&](const std::string&) { ++opened; }));
  EXPECT_EQ(opened, 0);
  // The exception is swallowed inside the rule; if it came through, this test would fail instead
  // of seeing false.
  EXPECT_FALSE(allow_webview_navigation(kStartPage, "https://example.com/",
                                        [](const std::string&) { throw std::runtime_error("no browser"); }));
  // A null opener becomes an empty std::function, which is tested before the call, so the address
  // is refused and opened nowhere.
  EXPECT_FALSE(allow_webview_navigation(kStartPage, "https://example.com/", nullptr));
}

// The window's own opener: a refused address reaches the system's opener
// (a stand-in here) as one argument, never through a shell.
TEST(Navigation, RefusedAddressGoesToTheSystemsOpener) {
  Sandbox sb;
  const fs::path record = sb.root() / "opened";
  // Each argument is written with a NUL after it, so an address split in two would show a second
  // NUL. The text goes to a temporary name and is then renamed, so the record is complete as soon
  // as it exists.
  sb.add_program("xdg-open", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                 record.string() + ".tmp' '" + record.string() + "'\n");
  // Holds quotes, both forms of command substitution and command separators. If a shell read the
  // address, the touch inside it would create a file that the last check looks for.
  const std::string hostile = "https://example.com/a?q='x'\"$(touch " + (sb.root() / "pwned").string() + ")`id`;|&";
  EXPECT_FALSE(allow_webview_navigation(kStartPage, hostile));
  // The opener is started without waiting for it, so the record may appear only after the call has
  // returned.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); })) << "the opener never ran";
  // The single NUL at the end shows that exactly one argument arrived, with nothing in it changed.
  EXPECT_EQ(test::read_text(record), hostile + std::string(1, '\0'));
  EXPECT_FALSE(fs::exists(sb.root() / "pwned"));

  // No .env.dev was written here, so the API port is 5002 and the two-argument form lets the Hub
  // through.
  EXPECT_TRUE(allow_webview_navigation(kStartPage, "http://127.0.0.1:5002/"));
}

}  // namespace
}  // namespace qz
