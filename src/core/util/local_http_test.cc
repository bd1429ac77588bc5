/*
 * Exercises local_http_answers_2xx over real loopback connections, from status codes and URL forms
 * to silent or malformed services. Where the reply is ordinary HTTP, a test::HttpServer answers
 * and its request log shows what was sent. Where the bytes themselves matter, RawService sends
 * them as given from its own thread, for a single connection. Each result is compared as an
 * optional, so an empty one (no socket could be made) equals neither true nor false and fails the
 * case.
 */
#include "core/util/local_http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/http_server.h"

namespace qz {
namespace {

// A ceiling, not a wait: an answered call returns sooner. The stalled service below gets a shorter
// total of its own.
constexpr long kLimitMs = 5000;

TEST(LocalHttp, OnlyA2xxStatusCounts) {
  test::HttpServer server;
  const struct {
    int status;
    std::vector<std::string> headers;
    bool want;
  } cases[] = {
      {200, {}, true},
      {204, {}, true},
      {299, {}, true},
      // A redirect is not followed: the service itself did not answer.
      {302, {"Location: /api/health/live"}, false},
      {404, {}, false},
      {503, {}, false},
  };
  for (const auto& c : cases) {
    server.set_status(c.status);
    server.set_extra_headers(c.headers);
    EXPECT_EQ(local_http_answers_2xx(server.origin() + "/api/health/live", kLimitMs, kLimitMs), c.want) << c.status;
  }
  // One plain GET per call, of the path asked for, without a proxy's absolute form.
  const std::vector<test::HttpRequest> requests = server.requests();
  // Six cases must leave six requests; a followed redirect would add a seventh. This has to be an
  // ASSERT, because requests[0] is read next.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/health/live");
  EXPECT_EQ(requests[0].header("host"), fmt::format("127.0.0.1:{}", server.port()));
}

TEST(LocalHttp, UrlsOfEveryFormReachTheService) {
  test::HttpServer server;
  const std::string port = std::to_string(server.port());
  const struct {
    std::string url;
    bool want;
    const char* path;  // what the service got, when it was asked
  } cases[] = {
      {"http://127.0.0.1:" + port, true, "/"},
      {"http://127.0.0.1:" + port + "/api/tags?x=1#frag", true, "/api/tags?x=1"},
      // Every address of the name is tried: "localhost" may come first as ::1.
      {"http://localhost:" + port + "/a", true, "/a"},
      {"https://127.0.0.1:" + port + "/", false, nullptr},
      {"http://user@127.0.0.1:" + port + "/", false, nullptr},
      {"http://127.0.0.1:99999/", false, nullptr},
      {"http://127.0.0.1:" + port + "x/", false, nullptr},
      {"http:///", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    // The log grows across the cases, so each one is judged by what it adds: nothing for a refused
    // URL, exactly one request otherwise.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(local_http_answers_2xx(c.url, kLimitMs, kLimitMs), c.want) << c.url;
    const std::vector<test::HttpRequest> after = server.requests();
    if (c.path == nullptr) {
      EXPECT_EQ(after.size(), before) << c.url;
    } else if (after.size() == before + 1) {
      EXPECT_EQ(after.back().path, c.path) << c.url;
    } else {
      ADD_FAILURE() << c.url << ": " << after.size() - before << " requests";
    }
  }
}

TEST(LocalHttp, NothingListeningOrAServiceThatNeverAnswersIsFalse) {
  int closed_port;
  {
    // Scoped so that the server is gone before its port is asked.
    test::HttpServer gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(local_http_answers_2xx(fmt::format("http://127.0.0.1:{}/", closed_port), kLimitMs, kLimitMs), false);

  test::HttpServer hanging;
  hanging.set_stalled(true);
  EXPECT_EQ(local_http_answers_2xx(hanging.origin() + "/", kLimitMs, 300), false);
  // The request did arrive, so the false above came from the 300 ms total running out, not from a
  // failed connection.
  EXPECT_TRUE(hanging.wait_for_requests(1, std::chrono::seconds(10)));
}

// A loopback service that sends `reply` in pieces, then closes.
class RawService {
 public:
  // Binding to port 0 lets the system choose a free one, which getsockname reads back. Listening
  // starts before the thread does, so a client may connect before accept is reached.
  explicit RawService(std::vector<std::string> pieces) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request is read before replying: closing a socket with unread input can reset the
      // connection and lose the reply.
      char request[4096];
      (void)::recv(c, request, sizeof request, 0);
      for (const std::string& piece : pieces) {
        (void)::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
        // The pause makes it likely that the client receives the pieces in separate reads, as with
        // a status split into "2" and "00".
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(c);
    });
  }
  // The shutdown wakes an accept that no client ever reached, so the join can finish. The
  // descriptor is closed only after that, while no thread can still be using it.
  ~RawService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(LocalHttp, TheResponseHeadMustBeWholeAndWellFormed) {
  const struct {
    std::vector<std::string> pieces;
    bool want;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\n\r\n"}, true},
      {{"HTTP/1.1 2", "00 OK\r\nContent-Length: 2\r", "\n\r\nok"}, true},
      {{"HTTP/1.0 204\r\n\r\n"}, true},
      // The head ends before its blank line: no answer.
      {{"HTTP/1.1 200 OK\r\n"}, false},
      {{"HTTP/1.1 2000 OK\r\n\r\n"}, false},
      {{"HTTP/2 200\r\n\r\n"}, false},
      {{"hello\r\n\r\n"}, false},
      {{""}, false},
  };
  for (const auto& c : cases) {
    // A new service for each case, since one accepts a single connection.
    RawService service(c.pieces);
    EXPECT_EQ(local_http_answers_2xx(service.url(), kLimitMs, kLimitMs), c.want) << ::testing::PrintToString(c.pieces);
  }
}

}  // namespace
}  // namespace qz
