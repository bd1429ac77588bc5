#include "app/window_follows_hub.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub_manager/own_hub.h"
#include "core/platform/paths.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

// After the API port moved, only a window on the old loopback port goes
// back to the start page; the Hub where it is, the start page, a Hub of the
// network and a window not there yet stay. The log names the page without
// its query, which may carry a token.
TEST(WindowFollowsHub, OnlyAWindowOnAPortNoLongerTheHubsGoesBackToTheStartPage) {
  const struct {
    const char* why;
    std::optional<std::string> url;
    std::string logged;  // empty: not sent
  } rows[] = {
      {"the Hub's page at the old port", "http://127.0.0.1:5003/apps?token=s3cret", "http://127.0.0.1:5003/apps"},
      {"the old port under its name", "http://localhost:5003/", "http://localhost:5003/"},
      {"the Hub at the new port", "http://127.0.0.1:5004/apps", ""},
      // Outside stack-dev mode the development port is any local program's.
      {"the development port", "http://127.0.0.1:5005/", "http://127.0.0.1:5005/"},
      {"the start page", "qzapp://localhost/index.html", ""},
      {"a Hub of the network", "http://hub.lan:5003/", ""},
      {"no window yet", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::Sandbox sb;
    test::write_text(default_env_path(), "API_PORT=5004\n");
    int sent = 0;
    const bool followed = follow_hub_port({.url = [&] { return row.url; }, .to_start_page = [&] { ++sent; }});
    const bool expected = !row.logged.empty();
    EXPECT_EQ(followed, expected);
    EXPECT_EQ(sent, expected ? 1 : 0);
    const std::vector<std::string> log = test::log_entries(sb.data_dir());
    if (expected) {
      EXPECT_EQ(log, std::vector<std::string>{"desktop.window: The window showed " + row.logged +
                                              ", which is no longer the Hub's port (API_PORT is 5004 now); it goes "
                                              "back to the start page, which opens the Hub there."});
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

// A window on the API port itself follows the Hub too: once the engine's
// answer (the poller's cycle asks just before) shows no running Hub
// container publishing that port, what answers there is another program,
// and the window goes back to the start page. An engine that did not answer
// moves nothing.
TEST(WindowFollowsHub, AWindowOnThePortTheHubsContainerNoLongerPublishesGoesBackToTheStartPage) {
  const std::string engine = "unix:///fake/follows.sock";
  const std::string page = "http://127.0.0.1:5004/apps?token=s3cret";
  const struct {
    const char* why;
    std::string ports;  // of the running Hub container; empty: none runs
    bool engine_down;
    bool sent;
  } rows[] = {
      {"the Hub's container publishes the port", "0.0.0.0:5004->5002/tcp", false, false},
      {"no Hub container runs", "", false, true},
      {"the Hub's container publishes another port", "0.0.0.0:5006->5002/tcp", false, true},
      {"the engine did not answer", "0.0.0.0:5004->5002/tcp", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    f.installed_hub(engine);
    test::write_text(default_env_path(), "API_PORT=5004\n");
    if (!row.ports.empty())
      f.docker.add_container(engine, "qz-hub", {{.status = "running", .health = "healthy"}}, row.ports);
    if (row.engine_down) f.docker.set_engine(engine, {{"down", true}});
    ask_own_hub_ports();
    int sent = 0;
    EXPECT_EQ(follow_hub_port({.url = [&] { return std::optional(page); }, .to_start_page = [&] { ++sent; }}),
              row.sent);
    EXPECT_EQ(sent, row.sent ? 1 : 0);
    const std::vector<std::string> log = test::log_entries(f.sb.data_dir());
    if (row.sent) {
      EXPECT_EQ(log, std::vector<std::string>{
                         "desktop.window: The window showed http://127.0.0.1:5004/apps, but no running Hub container "
                         "publishes port 5004: what answers there is another program. It goes back to the start "
                         "page, which opens the Hub once it runs."});
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

}  // namespace
}  // namespace qz
