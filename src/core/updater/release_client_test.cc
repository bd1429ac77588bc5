/*
 * Drives UpdateHttpClient against ReleaseServer objects, which give a prepared answer for a path
 * and record the requests they receive. Each test sets its answers before it sends a request, then
 * judges the result by the status, body or error text the client reports; the redirect tests also
 * look at what the server saw. The tests of slow transfers shorten the limits, so that a chosen
 * pace falls clearly on one side of a single limit.
 */
#include "core/updater/release_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::ReleaseAnswer;
using test::ReleaseServer;

// The location goes out as given, relative or absolute, because resolving it is part of what the
// cases test.
ReleaseAnswer redirect_to(const std::string& location) {
  return ReleaseAnswer{.status = 302, .headers = {"Location: " + location}};
}

TEST(ReleaseClientRedirects, FollowedOnlyToTheReleaseHostOverHttpsAtMostFiveTimes) {
  ReleaseServer a;
  ReleaseServer b;
  const std::string pa = std::to_string(a.port());
  const std::string pb = std::to_string(b.port());
  const struct {
    const char* why;
    std::string location;
    int status;
    // Counted on fresh_a: 2 when the redirect came back to it, 1 when it was refused or led to
    // `b`.
    std::size_t requests_on_a;
  } cases[] = {
      {"relative path", "/final", 200, 2},
      {"host in other letter case", "https://LocalHost:" + pa + "/final", 200, 2},
      {"same host, other port", "https://localhost:" + pb + "/final", 200, 1},
      {"another host", "https://127.0.0.1:" + pa + "/final", 302, 1},
      {"a subdomain", "https://sub.localhost:" + pa + "/final", 302, 1},
      {"a host beginning with the name", "https://localhostx:" + pa + "/final", 302, 1},
      {"no host", "data:text/plain,final", 302, 1},
      {"https to http", "http://localhost:" + pa + "/final", 302, 1},
  };
  for (const auto& c : cases) {
    // A new server for each row starts its request count at zero.
    ReleaseServer fresh_a;
    const std::string location = [&] {
      std::string l = c.location;
      const auto at = l.find(pa);
      if (at != std::string::npos) l.replace(at, pa.size(), std::to_string(fresh_a.port()));
      return l;
    }();
    fresh_a.set_answer("/start", redirect_to(location));
    fresh_a.set_answer("/final", ReleaseAnswer{.body = "done"});
    // In the other-port row, a 200 with one request on fresh_a shows that the second request went
    // to `b`.
    b.set_answer("/final", ReleaseAnswer{.body = "done"});
    auto client = build_update_http_client("localhost", 5);
    ASSERT_TRUE(client.ok()) << client.error();
    auto response = client->get(fresh_a.origin() + "/start");
    // This holds for the refused rows too: a redirect that is not followed is a response with
    // status 302, not an error.
    ASSERT_TRUE(response.ok()) << c.why << ": " << response.error();
    EXPECT_EQ(response->status(), c.status) << c.why;
    EXPECT_EQ(fresh_a.requests().size(), c.requests_on_a) << c.why;
    if (c.status == 200) {
      auto body = response->read_all();
      ASSERT_TRUE(body.ok()) << c.why;
      EXPECT_EQ(*body, "done") << c.why;
    }
  }
}

TEST(ReleaseClientRedirects, TheSixthRedirectReachesTheCallerAndEachRequestCountsAfresh) {
  ReleaseServer server;
  // /r1 to /r6 each redirect to the next path, and /r7 ends the chain, so the starting path sets
  // how many redirects a request meets.
  for (int i = 1; i <= 6; ++i) server.set_answer("/r" + std::to_string(i), redirect_to("/r" + std::to_string(i + 1)));
  server.set_answer("/r7", ReleaseAnswer{.body = "end"});
  auto client = build_update_http_client("localhost", 5);
  ASSERT_TRUE(client.ok());

  // From /r1 the client follows five redirects and arrives at /r6, whose own redirect is the sixth
  // and is handed back.
  auto six = client->get(server.origin() + "/r1");
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(six->status(), 302);
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/r1", "/r2", "/r3", "/r4", "/r5", "/r6"}));

  // From /r2 the fifth redirect leads to /r7. The same client is used again, so a count carried
  // over from the request before would stop this one early.
  auto five = client->get(server.origin() + "/r2");
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five->status(), 200);
  EXPECT_EQ(five->url(), server.origin() + "/r7");
}

TEST(ReleaseClientWaits, HeadAndDocumentBoundedDownloadBoundedPerRead) {
  ReleaseServer server;
  const std::string body(4000, 'x');
  server.set_answer("/silent", ReleaseAnswer{.stall_before_head = true});
  server.set_answer("/stops", ReleaseAnswer{.body = body, .stall_after_bytes = 100});
  // Ten pieces 150 ms apart: well past a 1 s limit in total, never 1 s idle.
  server.set_answer("/trickle", ReleaseAnswer{.body = body, .pieces = 10, .gap = std::chrono::milliseconds(150)});
  const UpdateHttpClient client = update_http_client_for_testing("localhost", std::chrono::milliseconds(1000));

  auto silent = client.get(server.origin() + "/silent");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "error sending request for url (" + server.origin() + "/silent)");

  // The head arrives before the stall, so get succeeds and the failure belongs to read_all.
  auto stops = client.get(server.origin() + "/stops");
  ASSERT_TRUE(stops.ok()) << stops.error();
  auto whole = stops->read_all();
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error(), "error decoding response body");

  // The ten pieces need at least nine gaps of 150 ms, 1.35 s in all, which is more than the 1 s
  // read_all has for the whole body.
  auto document = client.get(server.origin() + "/trickle");
  ASSERT_TRUE(document.ok()) << document.error();
  auto trickled_whole = document->read_all();
  ASSERT_FALSE(trickled_whole.ok()) << "a document gets one limit for its whole body";

  // The same answer arrives whole through read_some, since its limit starts again at each call.
  auto download = client.get(server.origin() + "/trickle");
  ASSERT_TRUE(download.ok()) << download.error();
  std::string received;
  char buffer[512];
  for (;;) {
    auto n = download->read_some(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok()) << n.error();
    if (*n == 0) break;
    received.append(buffer, *n);
  }
  EXPECT_EQ(received, body);

  auto stalled_download = client.get(server.origin() + "/stops");
  ASSERT_TRUE(stalled_download.ok());
  // Starts at 1 because 0 means the end of the body and would keep the loop from running.
  Result<std::size_t> n = std::size_t{1};
  std::size_t total = 0;
  while (n.ok() && *n > 0) {
    n = stalled_download->read_some(buffer, sizeof buffer);
    if (n.ok()) total += *n;
  }
  ASSERT_FALSE(n.ok());
  // The bytes sent before the stall are handed over first; only the read after them fails.
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(n.error(), "error reading a body from connection: operation timed out");
}

// A server that sends one byte every 200 ms never lets a per-read wait run
// out; the low-speed floor (here 1 KiB/s for 2 s) ends the transfer with a
// text that says so. Without the floor the download below would read on
// until its byte ceiling, and the finite document would arrive whole.
TEST(ReleaseClientWaits, ATransferBelowTheFloorIsEndedWithAClearError) {
  test::Sandbox sb;
  waits().release_stall_floor = 1024;
  waits().release_stall_time = std::chrono::milliseconds(2000);
  ReleaseServer server;
  const std::string endless(1 << 20, 'x');
  // One piece per byte makes about 5 bytes a second, far below the floor of 1024.
  server.set_answer("/endless", ReleaseAnswer{.body = endless, .pieces = endless.size(), .gap = Millis(200)});
  // 40 bytes in 8 s: well past the stall time, and an end it would reach.
  const std::string short_document = R"({"version":"0.4.0","pad":"____________"})";
  server.set_answer("/latest.json",
                    ReleaseAnswer{.body = short_document, .pieces = short_document.size(), .gap = Millis(200)});
  // With 60 s, neither the 200 ms between bytes nor the 8 s of the short document can reach the
  // client's own limit, so only the floor can end these transfers.
  const UpdateHttpClient client = update_http_client_for_testing("localhost", Millis(60000));

  auto download = client.get(server.origin() + "/endless");
  ASSERT_TRUE(download.ok()) << download.error();
  char buffer[512];
  Result<std::size_t> n = std::size_t{1};
  std::size_t total = 0;
  // The ceiling: 150 bytes take 30 s, far past the stall time.
  while (n.ok() && *n > 0 && total < 150) {
    n = download->read_some(buffer, sizeof buffer);
    if (n.ok()) total += *n;
  }
  ASSERT_FALSE(n.ok()) << total << " bytes were read and the transfer still runs";
  EXPECT_EQ(n.error(), "transfer stalled: fewer than 1024 bytes/s for 2 s");

  auto document = client.get(server.origin() + "/latest.json");
  ASSERT_TRUE(document.ok()) << document.error();
  // read_all gives one text for every failure, so the cause is known here only from the limits
  // chosen above.
  auto whole = document->read_all();
  ASSERT_FALSE(whole.ok()) << "the trickled document arrived whole: " << *whole;
  EXPECT_EQ(whole.error(), "error decoding response body");
}

// A server that sends 4 KiB every 250 ms keeps every window of the
// low-speed check far above its floor (16 KiB/s against 1 KiB/s), yet
// averages a quarter of the floor over the whole transfer (64 KiB/s): once
// the transfer has run a second, it is ended with a text that says so. A
// loaded machine only slows the server down, never lifts its average.
// Without that floor both bodies below would arrive whole after 10 s. A
// transfer that keeps ten times the average floor runs on past the first
// second to its end.
TEST(ReleaseClientWaits, ATransferBelowTheAverageFloorIsEndedWhateverItsBursts) {
  test::Sandbox sb;
  waits().release_stall_floor = 1024;
  waits().release_stall_time = Millis(2000);
  waits().release_average_floor = 64 * 1024;
  waits().release_average_after = Millis(1000);
  ReleaseServer server;
  // 40 pieces of 4096 bytes, one every 250 ms, make 16 KiB a second.
  const std::string bursts(40 * 4096, 'b');
  server.set_answer("/bursts", ReleaseAnswer{.body = bursts, .pieces = 40, .gap = Millis(250)});
  const std::string steady(1 << 20, 's');
  // 1 MiB in ten pieces takes about 1.5 s, so this transfer is still running when the average is
  // first checked after 1 s.
  server.set_answer("/steady", ReleaseAnswer{.body = steady, .pieces = 10, .gap = Millis(150)});
  const UpdateHttpClient client = update_http_client_for_testing("localhost", Millis(60000));

  // Reads a body to its end or its first failure. The result is the error, or 0 for a complete
  // body; `received` keeps what came before a failure.
  const auto read_through = [&client, &server](const std::string& path, std::string& received) -> Result<std::size_t> {
    auto response = client.get(server.origin() + path);
    if (!response) return response.error_value();
    char buffer[8192];
    for (;;) {
      auto n = response->read_some(buffer, sizeof buffer);
      if (!n || *n == 0) return n;
      received.append(buffer, *n);
    }
  };

  std::string received;
  const auto bursty = read_through("/bursts", received);
  ASSERT_FALSE(bursty.ok()) << "all " << received.size() << " bytes arrived";
  EXPECT_EQ(bursty.error(),
            "transfer too slow: fewer than 65536 bytes/s on average since it began (checked after 1 s)");
  // Shows that the transfer was cut off on the way, not failed after its last byte.
  EXPECT_LT(received.size(), bursts.size());

  auto document = client.get(server.origin() + "/bursts");
  ASSERT_TRUE(document.ok()) << document.error();
  auto whole = document->read_all();
  ASSERT_FALSE(whole.ok()) << "the bursty document arrived whole";
  EXPECT_EQ(whole.error(), "error decoding response body");

  // read_through appends, so the bytes of the bursty transfer must go first.
  received.clear();
  const auto normal = read_through("/steady", received);
  ASSERT_TRUE(normal.ok()) << normal.error();
  EXPECT_EQ(received, steady);
}

TEST(ReleaseClient, RefusedConnectionIsASendError) {
  std::string origin;
  {
    // The server is gone at the end of this block, which leaves an origin where nothing accepts a
    // connection.
    ReleaseServer gone;
    origin = gone.origin();
  }
  auto client = build_update_http_client("localhost", 5);
  ASSERT_TRUE(client.ok());
  auto response = client->get(origin + "/latest.json");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "error sending request for url (" + origin + "/latest.json)");
}

TEST(ReleaseClient, LoopbackRequestsBypassTheEnvironmentsProxy) {
  test::Sandbox sb;
  // Nothing listens there: a request sent through it would fail.
  sb.set_env("https_proxy", "http://127.0.0.1:9");
  // libcurl looks for a proxy under several variable names, so the test sets more than one.
  sb.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
  sb.set_env("ALL_PROXY", "http://127.0.0.1:9");
  ReleaseServer server;
  server.set_answer("/latest.json", ReleaseAnswer{.body = "{}"});
  auto client = build_update_http_client("localhost", 5);
  ASSERT_TRUE(client.ok());
  auto response = client->get(server.origin() + "/latest.json");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status(), 200);
}

TEST(ReleaseClient, StatusTextsAndTheBuiltInEndpoint) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(302), "302 Found");
  // 299 is in the success range but has no standard phrase, so the fallback text does not depend
  // on the status being an error.
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(default_update_endpoint(), default_update_endpoint());
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(default_update_endpoint().base_url.rfind("https://", 0), 0u);
  EXPECT_EQ(default_update_endpoint().host.find(':'), std::string::npos);
}

}  // namespace
}  // namespace qz
