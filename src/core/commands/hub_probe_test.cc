#include "core/commands/hub_probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/commands/dispatch.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::HttpAnswer;
using test::HttpRequest;
using test::HttpServer;

// Puts the three outcomes into one string, so that a single comparison tells an unhealthy Hub from
// a client error and a mismatch prints the error's own text.
std::string describe(const Result<bool>& r) { return r ? (*r ? "true" : "false") : "error " + r.error(); }

const std::string kEngine = "unix:///fake/probe.sock";

// A loopback server stands in for the Hub: the stand-in engine runs the
// Hub's container publishing the server's port, as the stack does.
struct HubOnThisMachine : test::DockerSandbox {
  // As a member it is constructed before the constructor's body runs, so its port is known when
  // the container is published.
  HttpServer hub;
  HubOnThisMachine() {
    installed_hub(kEngine);
    publish("qz-hub", {.status = "running", .health = "healthy"},
            fmt::format("0.0.0.0:{0}->5002/tcp, :::{0}->5002/tcp", hub.port()));
  }
  // Replaces the engine's containers instead of adding to them: the list is emptied first, so
  // `name` is the one container left.
  void publish(const std::string& name, const test::ContainerStep& step, const std::string& ports) {
    docker.edit([](nlohmann::json& state) { state["engines"][kEngine]["containers"] = nlohmann::json::array(); });
    docker.add_container(kEngine, name, {step}, ports);
  }
  std::size_t engine_calls() const { return docker.count({"ps"}); }
};

// A bare listening socket: whether anyone connected is read without
// accepting.
struct Listener {
  int fd = -1;
  int port = 0;
  // The zeroed address leaves sin_port at 0, which makes the kernel choose a free port;
  // getsockname then reads back which one.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Fatal assertions cannot be used in a constructor, so a failure is recorded and construction
    // goes on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) ADD_FAILURE() << "listen";
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The kernel completes a handshake into the backlog without accept, and a waiting connection
  // makes the listening socket readable. The zero timeout returns at once, so call this after the
  // probe has returned.
  bool connected() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// Paths: /api/health/live answers the row's status; "/hop/N/..." redirects
// N more times before reaching the live path, "/HOP/N/..." and "/Hop/N/..."
// likewise with the header's name written "LOCATION" and "lOcAtIoN".
constexpr std::pair<const char*, const char*> kHopHeaders[] = {
    {"hop", "Location"}, {"HOP", "LOCATION"}, {"Hop", "lOcAtIoN"}};

// The hop paths must be matched before the live path, because they end in /api/health/live too.
// "/hop/2/api/health/live" redirects to "/hop/1/api/health/live", then to "/api/health/live": N in
// the path means N redirects. Locations are relative, so curl stays on this server.
std::optional<HttpAnswer> route(const HttpRequest& request, int live_status) {
  const std::string& path = request.path;
  int hops = 0;
  for (const auto& [prefix, header] : kHopHeaders) {
    // fmt fills in the prefix and leaves %d for sscanf, giving "/hop/%d/". The match is
    // case-sensitive, so "/HOP/2/" falls through to its own entry and gets that entry's header
    // spelling.
    if (std::sscanf(path.c_str(), fmt::format("/{}/%d/", prefix).c_str(), &hops) != 1) continue;
    const std::string next =
        hops > 1 ? fmt::format("/{}/{}/api/health/live", prefix, hops - 1) : std::string("/api/health/live");
    return HttpAnswer{302, "", {fmt::format("{}: {}", header, next)}};
  }
  // Matching the end lets "//api/health/live" and "/base/api/health/live" count as live, which the
  // rows with a trailing slash and a base path rely on.
  if (path.ends_with("/api/health/live")) return HttpAnswer{live_status, "{}", {}};
  return HttpAnswer{404, "{}", {}};
}

TEST(CheckHubStatus, AnswersByTheFinalStatusOfTheLivenessPath) {
  HubOnThisMachine f;
  HttpServer& hub = f.hub;
  Listener other;
  const std::string origin = hub.origin();
  // The rows with 10 and 11 hops sit on either side of the probe's redirect limit. At 11, curl
  // gives up on a 302 that the header callback took as followed, so no final status is set and the
  // result is false.
  const struct {
    std::string why;
    std::string url;
    int live_status;
    std::string expected;
    std::string first_path;  // the path the server saw first; empty: no request
  } rows[] = {
      {"200", origin, 200, "true", "/api/health/live"},
      {"204", origin, 204, "true", "/api/health/live"},
      {"404", origin, 404, "false", "/api/health/live"},
      {"503", origin, 503, "false", "/api/health/live"},
      {"a trailing slash is kept", origin + "/", 200, "true", "//api/health/live"},
      {"a path of its own is kept", origin + "/base", 200, "true", "/base/api/health/live"},
      {"ten redirects are followed", origin + "/hop/10", 200, "true", "/hop/10/api/health/live"},
      {"eleven are too many", origin + "/hop/11", 200, "false", "/hop/11/api/health/live"},
      {"a redirect to a failing status", origin + "/hop/1", 503, "false", "/hop/1/api/health/live"},
      // Header names are case-insensitive.
      {"a redirect header written LOCATION", origin + "/HOP/2", 200, "true", "/HOP/2/api/health/live"},
      {"a redirect header written lOcAtIoN", origin + "/Hop/1", 200, "true", "/Hop/1/api/health/live"},
      {"LOCATION redirects count too", origin + "/HOP/11", 200, "false", "/HOP/11/api/health/live"},
      {"no URL at all", "hub", 200, "false", ""},
      {"nothing listens", "http://127.0.0.1:1", 200, "false", ""},
      {"not http", fmt::format("dict://127.0.0.1:{}", other.port), 200, "false", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const int live = row.live_status;
    hub.set_handler([live](const HttpRequest& r) { return route(r, live); });
    // The server's record grows across rows, so the count before the probe is also the index of
    // this row's first request.
    const std::size_t before = hub.requests().size();
    EXPECT_EQ(describe(check_hub_status(row.url)), row.expected);
    const std::vector<HttpRequest> seen = hub.requests();
    EXPECT_EQ(seen.size() > before ? seen[before].path : "", row.first_path);
  }
  EXPECT_FALSE(other.connected()) << "a dict:// URL reached the listener";
}

TEST(CheckHubStatus, RedirectsOnlyToHttp) {
  HubOnThisMachine f;
  HttpServer& hub = f.hub;
  Listener other;
  // Redirects any path to a scheme the probe does not allow. The 302 carries a Location, so it is
  // not taken as final, and curl's refusal to follow leaves the status at 0.
  hub.set_handler([&](const HttpRequest&) {
    return HttpAnswer{302, "", {fmt::format("Location: dict://127.0.0.1:{}/x", other.port)}};
  });
  EXPECT_EQ(describe(check_hub_status(hub.origin())), "false");
  EXPECT_FALSE(other.connected()) << "the redirect left http";
}

TEST(CheckHubStatus, LoopbackNeverGoesThroughTheSystemProxy) {
  HubOnThisMachine f;
  test::Sandbox& sb = f.sb;
  HttpServer& hub = f.hub;
  HttpServer proxy;
  // An answer that came through the proxy would be a 502 and read "false", so the "true" results
  // below also show a direct connection.
  proxy.set_status(502);
  sb.set_env("http_proxy", proxy.origin());
  sb.set_env("HTTP_PROXY", proxy.origin());
  sb.set_env("no_proxy", "example.invalid");
  EXPECT_EQ(describe(check_hub_status(hub.origin())), "true");
  EXPECT_EQ(describe(check_hub_status(fmt::format("http://localhost:{}", hub.port()))), "true");
  EXPECT_TRUE(proxy.requests().empty());
  // Any other host does use it.
  EXPECT_EQ(describe(check_hub_status("http://hub.example.test")), "false");
  // Fatal, because the next line indexes the first request.
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A client sends a proxy the whole URL as the request target, hence the full address where a
  // path would stand.
  EXPECT_EQ(proxy.requests()[0].path, "http://hub.example.test/api/health/live");
}

TEST(CheckHubStatus, AStalledHeadIsFalseAfterTheTimeLimit) {
  HubOnThisMachine f;
  HttpServer& hub = f.hub;
  hub.set_stalled(true);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(check_hub_status(hub.origin())), "false");
  // Not before the limit: a stalled Hub is not given up early.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2400));
  hub.set_stalled(false);
}

TEST(CheckHubStatus, ThroughTheDispatcherWithoutUrlSendsNothing) {
  HubOnThisMachine f;
  HttpServer& hub = f.hub;
  std::promise<std::string> answer;
  // The argument is named "uri", not "url". Doubled braces are fmt's escape for literal ones. The
  // promise makes the test wait for the callback, whichever thread runs it.
  dispatch_command({"check_hub_status", fmt::format(R"({{"uri":"{}"}})", hub.origin()), "",
                    [&](bool ok, std::string text) { answer.set_value((ok ? "ok " : "error ") + text); }});
  EXPECT_EQ(answer.get_future().get(), "error Command check_hub_status: argument url is missing");
  std::promise<std::string> live;
  dispatch_command({"check_hub_status", fmt::format(R"({{"url":"{}"}})", hub.origin()), "",
                    [&](bool ok, std::string text) { live.set_value((ok ? "ok " : "error ") + text); }});
  EXPECT_EQ(live.get_future().get(), "ok true");
  // One request after two commands: the refused one never reached the server.
  EXPECT_EQ(hub.requests().size(), 1u);
}

// On this machine a 2xx is the Hub's only when the stack's running Hub
// container publishes that port: once the Hub has stopped, another local
// program that answers 200 everywhere never gets the hand-over. One engine
// call per check that was answered, none for one that was not.
TEST(CheckHubStatus, OnThisMachineOnlyTheHubsOwnContainerCounts) {
  const test::ContainerStep running{.status = "running", .health = "healthy"};
  enum class Url { origin, localhost, localhost_name, wildcard };
  // Zero engine calls are expected on three paths: a 503 returns before the listing, stack-dev
  // mode skips the ownership check, and an engine known to be down is not asked.
  const struct {
    const char* why;
    std::string name;  // the one container; empty: none
    test::ContainerStep step;
    std::string ports;  // "{}" stands for the server's port
    Url url;
    int live_status;
    bool stack_dev;
    std::string expected;
    std::size_t engine_calls;
    bool engine_down = false;
  } rows[] = {
      {"the Hub's container publishes the port", "qz-hub", running, "0.0.0.0:{}->5002/tcp", Url::origin, 200, false,
       "true", 1},
      {"the same under localhost", "qz-hub", running, "0.0.0.0:{}->5002/tcp", Url::localhost, 200, false, "true", 1},
      {"the legacy container publishes it", "qz-os-hub", running, "0.0.0.0:{}->5002/tcp", Url::origin, 200, false,
       "true", 1},
      {"the Hub stopped, another program answers", "", running, "", Url::origin, 200, false, "false", 1},
      {"the Hub's container exited",
       "qz-hub",
       {.status = "exited"},
       "0.0.0.0:{}->5002/tcp",
       Url::origin,
       200,
       false,
       "false",
       1},
      {"the Hub's container publishes another port", "qz-hub", running, "0.0.0.0:1->5002/tcp", Url::origin, 200, false,
       "false", 1},
      {"a container whose name only holds the Hub's", "my-qz-hub-proxy", running, "0.0.0.0:{}->5002/tcp", Url::origin,
       200, false, "false", 1},
      {"published on a LAN address only", "qz-hub", running, "192.0.2.7:{}->5002/tcp", Url::origin, 200, false, "false",
       1},
      {"a name under localhost is this machine too", "", running, "", Url::localhost_name, 200, false, "false", 1},
      {"the wildcard address is this machine too", "", running, "", Url::wildcard, 200, false, "false", 1},
      {"nothing answers: the engine is not asked", "qz-hub", running, "0.0.0.0:{}->5002/tcp", Url::origin, 503, false,
       "false", 0},
      {"stack-dev: the developer's stack at its answer", "", running, "", Url::origin, 200, true, "true", 0},
      {"Docker is down: nothing proves the answer the Hub's, and the engine is not asked each second", "qz-hub",
       running, "0.0.0.0:{}->5002/tcp", Url::origin, 200, false, "false", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // A new fixture for each row, so the engine's call count starts from zero.
    HubOnThisMachine f;
    // Drops the container that the fixture published, leaving the row's own or none.
    f.docker.edit([](nlohmann::json& state) { state["engines"][kEngine]["containers"] = nlohmann::json::array(); });
    // The row's text is a format string known only at run time, which fmt accepts through
    // fmt::runtime.
    if (!row.name.empty())
      f.docker.add_container(kEngine, row.name, {row.step}, fmt::format(fmt::runtime(row.ports), f.hub.port()));
    if (row.stack_dev) f.sb.set_env("QZ_HUB_STACK_DEV", "1");
    if (row.engine_down) f.docker.set_engine(kEngine, {{"down", true}});
    const int live = row.live_status;
    f.hub.set_handler([live](const HttpRequest&) { return HttpAnswer{live, "{}", {}}; });
    const std::string port = std::to_string(f.hub.port());
    const std::string url = row.url == Url::origin           ? f.hub.origin()
                            : row.url == Url::localhost      ? "http://localhost:" + port
                            : row.url == Url::localhost_name ? "http://hub.localhost:" + port
                                                             : "http://0.0.0.0:" + port;
    EXPECT_EQ(describe(check_hub_status(url)), row.expected);
    EXPECT_EQ(f.engine_calls(), row.engine_calls);
  }
}

// The answer counts where it came from. "localhost" may be reached on ::1
// first, where an engine that publishes on IPv4 alone leaves the port to any
// other program; a redirect may lead to another port. Only the Hub's
// container publishing the port that answered, on the family that answered,
// makes it the Hub.
TEST(CheckHubStatus, OnlyTheAddressThatAnsweredCounts) {
  const struct {
    const char* why;
    bool hub_on_ipv6_too;  // the Hub's container publishes the port on :: as well
    bool redirect_elsewhere;
    std::string expected;
  } rows[] = {
      {"localhost answered on ::1 by another program; the Hub publishes on IPv4 alone", false, false, "false"},
      {"localhost answered on ::1, where the Hub publishes too", true, false, "true"},
      {"redirected from the Hub's port to another program's", false, true, "false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    HttpServer ipv6(0, HttpServer::Loopback::ipv6);
    HttpServer other;
    HttpServer hub_redirecting;
    // Read before the stop below. In the redirect row the container publishes the redirecting
    // server's port, while the final answer comes from the other server's.
    const int port = row.redirect_elsewhere ? hub_redirecting.port() : ipv6.port();
    if (!row.redirect_elsewhere) hub_redirecting.stop();
    hub_redirecting.set_handler([&](const HttpRequest&) {
      return HttpAnswer{302, "", {"Location: " + other.origin() + "/api/health/live"}};
    });
    f.docker.add_container(kEngine, "qz-hub", {{.status = "running", .health = "healthy"}},
                           row.hub_on_ipv6_too ? fmt::format("0.0.0.0:{0}->5002/tcp, :::{0}->5002/tcp", port)
                                               : fmt::format("0.0.0.0:{}->5002/tcp", port));
    const std::string url =
        row.redirect_elsewhere ? hub_redirecting.origin() : fmt::format("http://localhost:{}", ipv6.port());
    EXPECT_EQ(describe(check_hub_status(url)), row.expected);
    // Without this, "false" could also mean that the probe connected nowhere.
    EXPECT_EQ(row.redirect_elsewhere ? other.requests().size() : ipv6.requests().size(), 1u)
        << "the answer came from where the row says";
  }
}

}  // namespace
}  // namespace qz
