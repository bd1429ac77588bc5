/*
 * Runs a live client against a local HTTP server and judges it by the requests that arrive, so
 * scope, queue, sending thread and transport are tested together. Each test adjusts options,
 * environment, waits() or server as needed, starts the client, fills the scope before capturing,
 * and usually reads the result through received(), which flushes first because delivery happens on
 * another thread. Stalling or stopping the server, or giving it an error status, produces the
 * failure cases. Since waits() is process-wide, tear-down puts it back for the next test.
 */
#include "core/error_reporting/client.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/envelope.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// An event without a message yields an empty string, so there is one entry per event and comparing
// the whole vector checks count and order together.
std::vector<std::string> messages_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e.value("message", ""));
  return out;
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings inherited from the machine running the tests could divert requests away from
    // the local server.
    for (const char* key : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      sandbox_.set_env(key, std::nullopt);
    }
    // Both limits are well below the 10 seconds received() waits, so one failing request does not
    // use up that wait. Tests that need a request to hang raise the second one.
    waits().error_report_connect = 1s;
    waits().error_report_request = 2s;
  }
  void TearDown() override {
    // The zero limit abandons whatever is still queued or hanging. Closing comes before the reset
    // below so that the sending thread has stopped by the time waits() is overwritten.
    if (client_) client_->close(0ms);
    waits() = Waits{};
  }

  ReportingClientOptions options() const {
    ReportingClientOptions o;
    o.dsn = parse_dsn(fmt::format("http://{}@127.0.0.1:{}/42", kKey, server_.port())).value();
    o.release = "hub@v1";
    o.environment = "test";
    o.server_name = "[redacted]";
    return o;
  }
  // The reference stays valid until the fixture is destroyed or start() is called again. The check
  // is an EXPECT because ASSERT needs a function returning void.
  ReportingClient& start(ReportingClientOptions o) {
    client_ = std::make_unique<ReportingClient>(std::move(o));
    EXPECT_TRUE(client_->enabled());
    return *client_;
  }
  // Returns everything the server has received so far, not just what is new since an earlier call.
  std::vector<json> received() {
    EXPECT_TRUE(client_->flush(10s));
    return test::events_in(server_.requests());
  }

  // Members are destroyed in reverse order, so the client goes first, while the server and the
  // sandboxed environment still exist.
  test::Sandbox sandbox_;
  test::HttpServer server_;
  std::unique_ptr<ReportingClient> client_;
};

TEST_F(Client, DeliversAnEnvelopeToTheIngestEndpoint) {
  ReportingClient& client = start(options());
  client.set_tag("device_id", "dev-1");
  client.set_user({{"id", "dev-1"}});
  Breadcrumb crumb;
  crumb.category = "hub.start";
  crumb.message = "first";
  client.add_breadcrumb(crumb);
  // The client took its own copy, so reusing the object leaves the first breadcrumb intact; the
  // category carries over to the second.
  crumb.message = "second";
  crumb.level = LogLevel::warning;
  client.add_breadcrumb(crumb);
  const std::string id = client.capture_message("hub.start: it failed", LogLevel::error, {"hub.start", "it failed"});
  EXPECT_EQ(id.size(), 32u);

  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 1u);
  const test::HttpRequest request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/42/envelope/");
  EXPECT_EQ(request.header("content-type"), "application/x-sentry-envelope");
  EXPECT_NE(request.header("x-sentry-auth").find(std::string("sentry_key=") + kKey), std::string::npos);
  EXPECT_EQ(test::parse_envelope(request.body)->header["event_id"], id);

  const json& e = events[0];
  EXPECT_EQ(e["event_id"], id);
  EXPECT_EQ(e["message"], "hub.start: it failed");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["release"], "hub@v1");
  EXPECT_EQ(e["environment"], "test");
  EXPECT_EQ(e["server_name"], "[redacted]");  // no hook here to remove it
  EXPECT_EQ(e["tags"], json({{"device_id", "dev-1"}}));
  EXPECT_EQ(e["user"], json({{"id", "dev-1"}}));
  EXPECT_EQ(e["fingerprint"], json({"hub.start", "it failed"}));
  EXPECT_TRUE(e["timestamp"].is_number());
  ASSERT_EQ(e["breadcrumbs"]["values"].size(), 2u);
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "first");
  EXPECT_EQ(e["breadcrumbs"]["values"][1]["message"], "second");
  EXPECT_EQ(e["breadcrumbs"]["values"][1]["level"], "warning");
  EXPECT_EQ(e["breadcrumbs"]["values"][1]["category"], "hub.start");
  EXPECT_TRUE(e["contexts"].contains("os"));

  // The computer's name never leaves it.
  char host[256] = {};
  // The array starts zeroed and its last byte is withheld from the call, so even a truncated name
  // is terminated. Names of up to three characters are skipped because they could occur in the
  // body by chance.
  if (::gethostname(host, sizeof host - 1) == 0 && std::string(host).size() > 3) {
    EXPECT_EQ(request.body.find(host), std::string::npos);
  }
}

TEST_F(Client, KeepsTheLastHundredBreadcrumbs) {
  ReportingClient& client = start(options());
  // 150 breadcrumbs against the default limit of 100 push out numbers 0 to 49, leaving 50 at index
  // 0 and 149 at index 99.
  for (int i = 0; i < 150; ++i) {
    Breadcrumb crumb;
    crumb.message = fmt::format("crumb {}", i);
    client.add_breadcrumb(crumb);
  }
  client.capture_message("x", LogLevel::error);
  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 1u);
  const json& crumbs = events[0]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs[0]["message"], "crumb 50");
  EXPECT_EQ(crumbs[99]["message"], "crumb 149");
}

TEST_F(Client, HooksSeeEveryEventAndBreadcrumb) {
  ReportingClientOptions o = options();
  o.before_send = [](Event e) -> std::optional<Event> {
    if (e["message"] == "drop me") return std::nullopt;
    e["message"] = "seen: " + e["message"].get<std::string>();
    return e;
  };
  o.before_breadcrumb = [](Breadcrumb b) -> std::optional<Breadcrumb> {
    if (b.message == "skip") return std::nullopt;
    b.message = "hooked";
    return b;
  };
  ReportingClient& client = start(std::move(o));
  Breadcrumb crumb;
  crumb.message = "skip";
  client.add_breadcrumb(crumb);
  crumb.message = "keep";
  client.add_breadcrumb(crumb);
  client.capture_message("drop me", LogLevel::error);
  client.capture_message("keep me", LogLevel::warning);

  const std::vector<json> events = received();
  // Comparing messages first makes a failure show what arrived; the ASSERT then guards the
  // indexing.
  EXPECT_EQ(messages_of(events), std::vector<std::string>{"seen: keep me"});
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(events[0]["breadcrumbs"]["values"][0]["message"], "hooked");
}

TEST_F(Client, FullQueueDropsTheOldest) {
  // e0's request hangs until the stall is lifted, however long the captures take.
  waits().error_report_request = std::chrono::minutes(30);
  ReportingClientOptions o = options();
  o.queue_capacity = 5;
  ReportingClient& client = start(std::move(o));
  server_.set_stalled(true);
  client.capture_message("e0", LogLevel::error);
  ASSERT_TRUE(server_.wait_for_requests(1, 60s));  // e0 hangs in the transport
  // e0 has already left the queue, so e1 to e5 fill its five places and e6, e7 and e8 push out e1,
  // e2 and e3.
  for (int i = 1; i <= 8; ++i) client.capture_message(fmt::format("e{}", i), LogLevel::error);
  EXPECT_EQ(client.dropped_for_queue(), 3u);
  server_.set_stalled(false);

  EXPECT_EQ(messages_of(received()), (std::vector<std::string>{"e0", "e4", "e5", "e6", "e7", "e8"}));
}

TEST_F(Client, FlushAndCloseAreBoundedWhenTheServiceHangs) {
  // The request hangs far longer than the test may run: flush and close
  // return only because they are bounded.
  waits().error_report_request = std::chrono::minutes(30);
  ReportingClient& client = start(options());
  server_.set_stalled(true);
  client.capture_message("hangs", LogLevel::error);
  ASSERT_TRUE(server_.wait_for_requests(1, 60s));

  EXPECT_FALSE(client.flush(200ms));
  // Tear-down closes this client a second time, so close() must tolerate being repeated.
  client.close(100ms);  // abandons the hanging request
  EXPECT_FALSE(client.enabled());
  EXPECT_EQ(client.capture_message("after close", LogLevel::error), "");
}

TEST_F(Client, ServiceDownLosesEventsQuietly) {
  ReportingClient& client = start(options());
  server_.stop();
  for (int i = 0; i < 3; ++i) client.capture_message(fmt::format("lost {}", i), LogLevel::error);
  // A failed send still counts as finished; otherwise flush() would wait out its limit and return
  // false.
  EXPECT_TRUE(client.flush(60s));
}

TEST_F(Client, BacksOffWhenTheServiceRateLimits) {
  server_.set_status(429);
  server_.set_extra_headers({"Retry-After: 60"});
  ReportingClient& client = start(options());
  client.capture_message("first", LogLevel::error);
  EXPECT_TRUE(client.flush(10s));
  client.capture_message("second", LogLevel::error);
  // The server records the request it refuses, so "first" appears. "second" falls within the
  // 60-second pause and must be dropped at once, as received() waits only 10 seconds.
  EXPECT_EQ(messages_of(received()), std::vector<std::string>{"first"});
}

TEST_F(Client, LoopbackNeverGoesThroughAProxy) {
  // A request sent to this dead proxy port would be lost. SetUp cleared no_proxy, so the bypass
  // has to come from the client itself.
  sandbox_.set_env("http_proxy", "http://127.0.0.1:1");
  sandbox_.set_env("HTTP_PROXY", "http://127.0.0.1:1");
  sandbox_.set_env("all_proxy", "http://127.0.0.1:1");
  ReportingClient& client = start(options());
  client.capture_message("direct", LogLevel::error);
  EXPECT_EQ(messages_of(received()), std::vector<std::string>{"direct"});
}

TEST_F(Client, CapturedEventKeepsItsOwnMembers) {
  ReportingClient& client = start(options());
  client.set_tag("scope", "s");
  client.set_tag("both", "from scope");
  client.set_user({{"id", "scope-user"}});
  // The innermost extra braces make "values" a list holding one object. Tags merge key by key,
  // whereas the event's user replaces the scope's user whole.
  client.capture_event({{"exception", {{"values", {{{"type", "E"}, {"value", "v"}}}}}},
                        {"tags", {{"both", "from event"}}},
                        {"user", {{"id", "event-user"}}},
                        {"level", "fatal"}});
  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tags"], json({{"both", "from event"}, {"scope", "s"}}));
  EXPECT_EQ(events[0]["user"]["id"], "event-user");
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "v");
  EXPECT_EQ(client.capture_event("not an object"), "");
}

TEST_F(Client, InvalidUtf8NeverBreaksSending) {
  ReportingClient& client = start(options());
  // Neither byte can occur in UTF-8, so each becomes its own replacement character. The JSON
  // library's default serialisation would throw on them instead.
  client.capture_message("bad \xff\xfe bytes", LogLevel::error);
  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "bad \uFFFD\uFFFD bytes");
}

}  // namespace
}  // namespace qz
