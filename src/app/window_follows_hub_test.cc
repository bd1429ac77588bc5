#include "app/window_follows_hub.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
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
// container publishing that port, the window goes back to the start page,
// and the log says why: the Hub's container is not running (stopped,
// paused, restarting), or another program holds the port. An engine that
// did not answer moves nothing: its last definite answer stands.
TEST(WindowFollowsHub, AWindowOnThePortTheHubsContainerNoLongerPublishesGoesBackToTheStartPage) {
  const std::string engine = "unix:///fake/follows.sock";
  const std::string page = "http://127.0.0.1:5004/apps?token=s3cret";
  const std::string not_running =
      "desktop.window: The window showed http://127.0.0.1:5004/apps, but the Hub's container is not running. It goes "
      "back to the start page, which opens the Hub once it runs.";
  const std::string another_program =
      "desktop.window: The window showed http://127.0.0.1:5004/apps, but no running Hub container publishes port "
      "5004: what answers there is another program. It goes back to the start page, which opens the Hub once it runs.";
  const std::string holders_gone =
      "desktop.window: The window showed http://127.0.0.1:5004/apps, but what listened on its port when Docker last "
      "showed the Hub there listens no more, while Docker gives no answer: whatever answers there now is not taken "
      "for the Hub. It goes back to the start page, which opens the Hub once Docker shows it running.";
  const std::string other_user =
      "desktop.window: The window showed http://127.0.0.1:5004/apps, but a program of another user listens on port "
      "5004 there: it is never taken for the Hub. It goes back to the start page, which opens the Hub once it runs.";
  enum class Engine { answers, down, down_after_an_answer, down_and_socket_gone, down_and_another_user };
  const struct {
    const char* why;
    std::string status;  // of the Hub container; empty: there is none
    std::string ports;
    Engine engine;
    std::string logged;  // empty: not sent
  } rows[] = {
      {"the Hub's container publishes the port", "running", "0.0.0.0:5004->5002/tcp", Engine::answers, ""},
      {"no Hub container", "", "", Engine::answers, not_running},
      {"the Hub's container stopped", "exited", "", Engine::answers, not_running},
      {"the Hub's container paused", "paused", "0.0.0.0:5004->5002/tcp", Engine::answers, not_running},
      {"the Hub's container publishes another port", "running", "0.0.0.0:5006->5002/tcp", Engine::answers,
       another_program},
      {"the engine never answered", "running", "0.0.0.0:5004->5002/tcp", Engine::down, ""},
      {"the engine stopped answering after the Hub's answer", "running", "0.0.0.0:5004->5002/tcp",
       Engine::down_after_an_answer, ""},
      {"the engine stopped answering, then the socket on the port went", "running", "0.0.0.0:5004->5002/tcp",
       Engine::down_and_socket_gone, holders_gone},
      {"the engine stopped answering, then another user took the port", "running", "0.0.0.0:5004->5002/tcp",
       Engine::down_and_another_user, other_user},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    f.installed_hub(engine);
    test::write_text(default_env_path(), "API_PORT=5004\n");
    if (!row.status.empty()) f.docker.add_container(engine, "qz-hub", {{.status = row.status}}, row.ports);
    // The kernel's table: the engine's proxy (root's) on the port.
    const fs::path tables = f.sb.root() / "net";
    const auto listening = [&](std::uint32_t uid, int inode) {
      test::write_text(tables / "tcp6", "");
      test::write_text(tables / "tcp", uid == 1 ? std::string()
                                                : fmt::format("   0: 00000000:138C 00000000:0000 0A 00000000:00000000 "
                                                              "00:00000000 00000000 {} 0 {} 1\n",
                                                              uid, inode));
    };
    listening(0, 100);
    set_socket_tables_for_testing(tables);
    const bool answered_before = row.engine == Engine::down_after_an_answer ||
                                 row.engine == Engine::down_and_socket_gone ||
                                 row.engine == Engine::down_and_another_user;
    if (answered_before) ask_own_hub_ports();
    if (row.engine != Engine::answers) f.docker.set_engine(engine, {{"down", true}});
    ask_own_hub_ports();
    if (row.engine == Engine::down_and_socket_gone) listening(1, 0);
    if (row.engine == Engine::down_and_another_user) listening(65534, 200);
    int sent = 0;
    const bool expected = !row.logged.empty();
    EXPECT_EQ(follow_hub_port({.url = [&] { return std::optional(page); }, .to_start_page = [&] { ++sent; }}),
              expected);
    EXPECT_EQ(sent, expected ? 1 : 0);
    const std::vector<std::string> log = test::log_entries(f.sb.data_dir());
    if (expected) {
      EXPECT_EQ(log, std::vector<std::string>{row.logged});
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

}  // namespace
}  // namespace qz
