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
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::HttpAnswer;
using test::HttpRequest;
using test::HttpServer;

std::string describe(const Result<bool>& r) { return r ? (*r ? "true" : "false") : "error " + r.error(); }

// A bare listening socket: whether anyone connected is read without
// accepting.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) ADD_FAILURE() << "listen";
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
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

std::optional<HttpAnswer> route(const HttpRequest& request, int live_status) {
  const std::string& path = request.path;
  int hops = 0;
  for (const auto& [prefix, header] : kHopHeaders) {
    if (std::sscanf(path.c_str(), fmt::format("/{}/%d/", prefix).c_str(), &hops) != 1) continue;
    const std::string next =
        hops > 1 ? fmt::format("/{}/{}/api/health/live", prefix, hops - 1) : std::string("/api/health/live");
    return HttpAnswer{302, "", {fmt::format("{}: {}", header, next)}};
  }
  if (path.ends_with("/api/health/live")) return HttpAnswer{live_status, "{}", {}};
  return HttpAnswer{404, "{}", {}};
}

TEST(CheckHubStatus, AnswersByTheFinalStatusOfTheLivenessPath) {
  test::Sandbox sb;
  HttpServer hub;
  Listener other;
  const std::string origin = hub.origin();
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
    const std::size_t before = hub.requests().size();
    EXPECT_EQ(describe(check_hub_status(row.url)), row.expected);
    const std::vector<HttpRequest> seen = hub.requests();
    EXPECT_EQ(seen.size() > before ? seen[before].path : "", row.first_path);
  }
  EXPECT_FALSE(other.connected()) << "a dict:// URL reached the listener";
}

TEST(CheckHubStatus, RedirectsOnlyToHttp) {
  test::Sandbox sb;
  HttpServer hub;
  Listener other;
  hub.set_handler([&](const HttpRequest&) {
    return HttpAnswer{302, "", {fmt::format("Location: dict://127.0.0.1:{}/x", other.port)}};
  });
  EXPECT_EQ(describe(check_hub_status(hub.origin())), "false");
  EXPECT_FALSE(other.connected()) << "the redirect left http";
}

TEST(CheckHubStatus, LoopbackNeverGoesThroughTheSystemProxy) {
  test::Sandbox sb;
  HttpServer hub;
  HttpServer proxy;
  proxy.set_status(502);
  sb.set_env("http_proxy", proxy.origin());
  sb.set_env("HTTP_PROXY", proxy.origin());
  sb.set_env("no_proxy", "example.invalid");
  EXPECT_EQ(describe(check_hub_status(hub.origin())), "true");
  EXPECT_EQ(describe(check_hub_status(fmt::format("http://localhost:{}", hub.port()))), "true");
  EXPECT_TRUE(proxy.requests().empty());
  // Any other host does use it.
  EXPECT_EQ(describe(check_hub_status("http://hub.example.test")), "false");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].path, "http://hub.example.test/api/health/live");
}

TEST(CheckHubStatus, AStalledHeadIsFalseAfterTheTimeLimit) {
  test::Sandbox sb;
  HttpServer hub;
  hub.set_stalled(true);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(check_hub_status(hub.origin())), "false");
  // Not before the limit: a stalled Hub is not given up early.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2400));
  hub.set_stalled(false);
}

TEST(CheckHubStatus, ThroughTheDispatcherWithoutUrlSendsNothing) {
  test::Sandbox sb;
  HttpServer hub;
  std::promise<std::string> answer;
  dispatch_command({"check_hub_status", fmt::format(R"({{"uri":"{}"}})", hub.origin()), "",
                    [&](bool ok, std::string text) { answer.set_value((ok ? "ok " : "error ") + text); }});
  EXPECT_EQ(answer.get_future().get(), "error Command check_hub_status: argument url is missing");
  std::promise<std::string> live;
  dispatch_command({"check_hub_status", fmt::format(R"({{"url":"{}"}})", hub.origin()), "",
                    [&](bool ok, std::string text) { live.set_value((ok ? "ok " : "error ") + text); }});
  EXPECT_EQ(live.get_future().get(), "ok true");
  EXPECT_EQ(hub.requests().size(), 1u);
}

}  // namespace
}  // namespace qz
