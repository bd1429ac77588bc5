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

constexpr std::string_view kStartPage = "qzapp://localhost/index.html";
constexpr std::string_view kHubPage = "http://127.0.0.1:5002/apps";

TEST(Navigation, HubAndOwnOriginStayInTheWindowTheRestGoesToTheBrowser) {
  const struct {
    const char* why;
    std::optional<std::string> env;  // .env.dev; none: no file
    std::string_view current;
    std::string target;
    bool allowed;
  } cases[] = {
      {"start page to the Hub", "API_PORT=5002\n", kStartPage, "http://127.0.0.1:5002/", true},
      {"another loopback port", "API_PORT=5002\n", kStartPage, "http://127.0.0.1:5003/", false},
      {"the extra port", "API_PORT=5002\n", kStartPage, "http://127.0.0.1:5005/", true},
      {"the port read from the file", "API_PORT=6100\n", kStartPage, "http://localhost:6100/x", true},
      {"the old port after a change", "API_PORT=6100\n", kStartPage, "http://localhost:5002/", false},
      {"no file: 5002", std::nullopt, kStartPage, "http://localhost:5002/", true},
      {"an invalid port: 5002", "API_PORT=http\n", kStartPage, "http://localhost:5002/", true},
      {"port 80 by default", "API_PORT=5002\n", kStartPage, "http://localhost/", false},
      {"port 80 when it is the API's", "API_PORT=80\n", kStartPage, "http://localhost/", true},
      {"https defaults to 443", "API_PORT=443\n", kStartPage, "https://localhost/", true},
      {"a written default port", "API_PORT=443\n", kStartPage, "https://localhost:443/", true},
      {"IPv6 loopback", "API_PORT=5002\n", kStartPage, "http://[::1]:5002/", true},
      {"IPv6 loopback, other port", "API_PORT=5002\n", kStartPage, "http://[::1]:8080/", false},
      {"another address of the machine", "API_PORT=5002\n", kStartPage, "http://127.0.0.2:5002/", false},
      {"a hub name", "", kStartPage, "https://hub.local/", true},
      {"a hub name, any port", "", kStartPage, "http://hub-kitchen.lan:8443/x", true},
      {"a bare hub host", "", kStartPage, "http://hub/", true},
      {"upper case, trailing dot", "", kStartPage, "https://HUB-Office.Example.COM./", true},
      {"loopback name with trailing dots", "API_PORT=5002\n", kStartPage, "http://LocalHost..:5002/", true},
      {"a first label hubs", "", kStartPage, "https://hubs.example.com/", false},
      {"hub- alone", "", kStartPage, "https://hub-.example.com/", false},
      {"hub at the end", "", kStartPage, "https://myhub.example.com/", false},
      {"hub only in the path", "", kStartPage, "https://example.com/hub/", false},
      {"hub only in a later label", "", kStartPage, "https://docs.hub.example.com/", false},
      // The shell serves nothing over the web: its names under localhost are
      // any local server's there, on every port and in any spelling.
      {"a bridge name over http", "API_PORT=5002\n", kStartPage, "http://ipc.localhost:6001/", false},
      {"an asset name over https", "", kStartPage, "https://asset.localhost/", false},
      {"the page name on the API's port", "API_PORT=5002\n", kStartPage, "http://qzapp.localhost:5002/", false},
      {"a bridge name in upper case", "", kStartPage, "http://IPC.localhost./cmd", false},
      {"a hub name under localhost", "API_PORT=5002\n", kStartPage, "http://hub.localhost:6001/", false},
      {"a hub name under a zone of localhost", "", kStartPage, "https://Hub-Dev.qz.localhost./", false},
      {"another .localhost name", "", kStartPage, "http://portal.localhost/", false},
      {"within the Hub's origin", "API_PORT=6100\n", kHubPage, "http://127.0.0.1:5002/settings", true},
      {"within an outside origin", "", "https://docs.example.com/a", "https://docs.example.com/b", true},
      {"same host, other scheme", "", "https://docs.example.com/a", "http://docs.example.com/b", false},
      {"same host, other port", "", "https://docs.example.com/a", "https://docs.example.com:8443/b", false},
      {"an unreadable current address", "", "not a url", "https://example.com/", false},
      {"a mail link", "", kStartPage, "mailto:help@example.com", true},
      {"a blank page", "", kStartPage, "about:blank", true},
      {"the shell's scheme", "", kHubPage, "qzapp://localhost/index.html", true},
      {"data address", "", kStartPage, "data:text/html,hi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox sb;
    if (c.env) test::write_text(default_env_path(), *c.env);
    std::vector<std::string> opened;
    const bool allowed =
        allow_webview_navigation(c.current, c.target, [&](const std::string& url) { opened.push_back(url); });
    EXPECT_EQ(allowed, c.allowed) << c.target;
    // Exactly the refused addresses reach the browser, as written.
    EXPECT_EQ(opened, allowed ? std::vector<std::string>{} : std::vector<std::string>{c.target});
  }
}

TEST(Navigation, RefusesWhatCannotBeParsedAndSurvivesAFailingOpener) {
  Sandbox sb;
  int opened = 0;
  EXPECT_FALSE(allow_webview_navigation(kStartPage, "http://", [&](const std::string&) { ++opened; }));
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(allow_webview_navigation(kStartPage, "https://example.com/",
                                        [](const std::string&) { throw std::runtime_error("no browser"); }));
  EXPECT_FALSE(allow_webview_navigation(kStartPage, "https://example.com/", nullptr));
}

// The window's own opener: a refused address reaches the system's opener
// (a stand-in here) as one argument, never through a shell.
TEST(Navigation, RefusedAddressGoesToTheSystemsOpener) {
  Sandbox sb;
  const fs::path record = sb.root() / "opened";
  sb.add_program("xdg-open", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                 record.string() + ".tmp' '" + record.string() + "'\n");
  const std::string hostile = "https://example.com/a?q='x'\"$(touch " + (sb.root() / "pwned").string() + ")`id`;|&";
  EXPECT_FALSE(allow_webview_navigation(kStartPage, hostile));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); })) << "the opener never ran";
  EXPECT_EQ(test::read_text(record), hostile + std::string(1, '\0'));
  EXPECT_FALSE(fs::exists(sb.root() / "pwned"));

  EXPECT_TRUE(allow_webview_navigation(kStartPage, "http://127.0.0.1:5002/"));
}

}  // namespace
}  // namespace qz
