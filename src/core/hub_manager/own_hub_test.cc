#include "core/hub_manager/own_hub.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::ContainerStep;

const std::string kEngine = "unix:///fake/own-hub.sock";
const ContainerStep kRunning{.status = "running", .health = "healthy"};

std::string describe(const OwnHubPorts& p) {
  if (!p.engine_answered) return "no answer";
  std::string text;
  for (const std::string& id : p.container_ids) text += id + " ";
  text += "ports";
  for (std::uint16_t port : p.ports) text += fmt::format(" {}", port);
  return text;
}

// What the engine lists is read for the ports the loopback reaches.
TEST(OwnHub, ReadsThePortsTheLoopbackReaches) {
  const struct {
    const char* why;
    std::string listing;
    std::string expected;
  } rows[] = {
      {"both families of a wildcard", "ab12 0.0.0.0:5003->5002/tcp, :::5003->5002/tcp\n", "ab12 ports 5003"},
      {"the loopback itself", "ab12 127.0.0.1:5003->5002/tcp\n", "ab12 ports 5003"},
      {"IPv6 written in brackets", "ab12 [::1]:5003->5002/tcp, [::]:5004->5002/tcp\n", "ab12 ports 5003 5004"},
      {"a LAN address only: another program may hold the loopback's port", "ab12 192.168.1.5:5003->5002/tcp\n",
       "ab12 ports"},
      {"a port only exposed, not published", "ab12 5002/tcp\n", "ab12 ports"},
      {"a range is not the Hub's form", "ab12 0.0.0.0:5003-5004->5002-5003/tcp\n", "ab12 ports"},
      {"port 0 and numbers past 65535", "ab12 0.0.0.0:0->5002/tcp, 0.0.0.0:70000->5002/tcp\n", "ab12 ports"},
      {"the current and the legacy container", "ab12 0.0.0.0:5003->5002/tcp\ncd34 0.0.0.0:5004->5002/tcp\n",
       "ab12 cd34 ports 5003 5004"},
      {"a container without ports", "ab12 \n", "ab12 ports"},
      {"none runs", "", "ports"},
  };
  for (const auto& row : rows) EXPECT_EQ(describe(own_hub_ports_of_listing(row.listing)), row.expected) << row.why;
}

// One engine call shows whether the stack's running Hub container publishes
// the port; only the stack's names count, and only running containers.
TEST(OwnHub, OneEngineCallTellsWhetherTheHubsContainerPublishesThePort) {
  const struct {
    const char* why;
    std::string name;
    ContainerStep step;
    std::string ports;
    bool engine_down;
    bool publishes_5003;
  } rows[] = {
      {"the Hub's container publishes it", "qz-hub", kRunning, "0.0.0.0:5003->5002/tcp", false, true},
      {"the legacy container publishes it", "qz-os-hub", kRunning, "0.0.0.0:5003->5002/tcp", false, true},
      {"the Hub's container publishes another port", "qz-hub", kRunning, "0.0.0.0:5002->5002/tcp", false, false},
      {"the Hub's container has stopped",
       "qz-hub",
       {.status = "exited", .exit_code = 0},
       "0.0.0.0:5003->5002/tcp",
       false,
       false},
      {"a name that only holds the Hub's", "my-qz-hub-proxy", kRunning, "0.0.0.0:5003->5002/tcp", false, false},
      {"the engine does not answer", "qz-hub", kRunning, "0.0.0.0:5003->5002/tcp", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    f.docker.add_container(kEngine, row.name, {row.step}, row.ports);
    if (row.engine_down) f.docker.set_engine(kEngine, {{"down", true}});
    EXPECT_EQ(recorded_hub_port(5003), RecordedHubPort::unknown);
    EXPECT_EQ(ask_own_hub_ports().publishes(5003), row.publishes_5003);
    EXPECT_EQ(f.docker.count(), 1u) << "one engine call";
    EXPECT_EQ(recorded_hub_port(5003), row.engine_down      ? RecordedHubPort::unknown
                                       : row.publishes_5003 ? RecordedHubPort::published
                                                            : RecordedHubPort::not_published);
  }
}

// The window's admission and its following read the record: a loopback
// page on the API port is the Hub's only while the record shows its
// container publishing that port; the window leaves it only when the
// record shows none does.
TEST(OwnHub, LoopbackPagesAreTheHubsOnlyWhileItsContainerPublishesThePort) {
  enum class Record { never_asked, publishes_5003, publishes_nothing, engine_down };
  const struct {
    const char* why;
    Record record;
    bool stack_dev;
    std::string page;
    bool unproven;
    bool disowned;
  } rows[] = {
      {"the Hub on its port", Record::publishes_5003, false, "http://127.0.0.1:5003/apps", false, false},
      {"the Hub under its name", Record::publishes_5003, false, "http://localhost:5003/", false, false},
      {"another program on the port the Hub left", Record::publishes_nothing, false, "http://127.0.0.1:5003/", true,
       true},
      {"not asked yet: not proven, nothing moves", Record::never_asked, false, "http://127.0.0.1:5003/", true, false},
      {"the engine failed: not proven, nothing moves", Record::engine_down, false, "http://127.0.0.1:5003/", true,
       false},
      {"off the API port, whatever the record", Record::publishes_5003, false, "http://127.0.0.1:5004/", true, true},
      // Outside stack-dev mode the development port is any local program's.
      {"the development port", Record::publishes_nothing, false, "http://127.0.0.1:5005/", true, true},
      {"stack-dev: the development port", Record::publishes_nothing, true, "http://127.0.0.1:5005/", false, false},
      {"the start page", Record::publishes_nothing, false, "qzapp://localhost/index.html", false, false},
      {"a Hub of the network", Record::publishes_nothing, false, "http://hub.lan:5003/", false, false},
      {"stack-dev: the developer's stack keeps the port rule", Record::publishes_nothing, true,
       "http://127.0.0.1:5003/", false, false},
      {"stack-dev off the API port", Record::publishes_nothing, true, "http://127.0.0.1:5004/", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    test::write_text(default_env_path(), "API_PORT=5003\n");
    if (row.record == Record::publishes_5003)
      f.docker.add_container(kEngine, "qz-hub", {kRunning}, "0.0.0.0:5003->5002/tcp");
    if (row.record == Record::engine_down) f.docker.set_engine(kEngine, {{"down", true}});
    if (row.record != Record::never_asked) ask_own_hub_ports();
    if (row.stack_dev) f.sb.set_env("QZ_HUB_STACK_DEV", "1");
    const std::size_t calls = f.docker.count();
    EXPECT_EQ(is_unproven_hub_page(row.page), row.unproven);
    EXPECT_EQ(is_disowned_hub_page(row.page), row.disowned);
    EXPECT_EQ(f.docker.count(), calls) << "the record is read, the engine not asked";
  }
}

// An API port set to the development stack's is the Hub's port like any
// other: what answers there is the Hub's only while its container publishes
// it.
TEST(OwnHub, AnApiPortOnTheDevelopmentPortNeedsTheHubsContainerToo) {
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "published" : "not published");
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    test::write_text(default_env_path(), "API_PORT=5005\n");
    if (published) f.docker.add_container(kEngine, "qz-hub", {kRunning}, "0.0.0.0:5005->5002/tcp");
    ask_own_hub_ports();
    EXPECT_EQ(is_unproven_hub_page("http://127.0.0.1:5005/"), !published);
    EXPECT_EQ(is_disowned_hub_page("http://127.0.0.1:5005/"), !published);
  }
}

}  // namespace
}  // namespace qz
