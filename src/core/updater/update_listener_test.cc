#include "core/updater/update_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/updater/host_update_guard.h"
#include "core/updater/install_lock.h"
#include "core/updater/listener_token.h"
#include "core/util/process.h"
#include "core/util/timing.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::eventually;
using test::Sandbox;

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKl";

std::string auth_head(std::string_view request_line) {
  return std::string(request_line) + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
}

// Everything the peer sends until it closes.
std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// One connection served by the handler on a socket pair: `send` writes the
// client's bytes; the result is what the handler answered before closing.
struct Served {
  std::string reply;
  unsigned active_after = 99;
};

Served serve(const fs::path& data_dir, const UpdateListenerHooks& hooks, const std::function<void(int client)>& send) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<unsigned> active{1};
  std::thread server([&] {
    serve_update_listener_connection(
        fds[1], data_dir, [&] { active.fetch_sub(1); }, hooks);
  });
  send(fds[0]);
  Served served;
  served.reply = read_to_end(fds[0]);
  server.join();
  ::close(fds[0]);
  served.active_after = active.load();
  return served;
}

Served serve_text(const fs::path& data_dir, const UpdateListenerHooks& hooks, const std::string& bytes) {
  return serve(data_dir, hooks,
               [&](int client) { ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); });
}

// Stand-ins of the release check and the update, with a record of calls.
struct Updates {
  std::mutex mu;
  Result<ListenerUpdateOffer> offer = ListenerUpdateOffer{};
  std::vector<std::string> performed;
  std::vector<std::string> progress;
  // While held by the test, an update in progress waits.
  std::mutex gate;
  Status outcome = make_error("Download SHA-256 checksum mismatch \u2014 refusing to install");

  // The bundle whose install lock the update takes.
  fs::path bundle;
  Status mend_outcome = ok_status();
  unsigned mends = 0;

  UpdateListenerHooks hooks() {
    UpdateListenerHooks h;
    h.mend = [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++mends;
      return mend_outcome;
    };
    h.check_update = [this]() -> Result<ListenerUpdateOffer> {
      std::lock_guard<std::mutex> lock(mu);
      return offer;
    };
    h.take_install_lock = [this] { return take_install_lock(bundle, true); };
    h.perform_update = [this](const ListenerUpdateOffer& o, InstallLock) -> Status {
      std::lock_guard<std::mutex> wait(gate);
      std::lock_guard<std::mutex> lock(mu);
      performed.push_back(fmt::format("{} {} {} {}", o.latest_version, o.download_url, o.expected_size.value_or(0),
                                      o.expected_sha256.value_or("-")));
      return outcome;
    };
    h.set_progress = [this](const std::string& phase, const std::string& message) {
      std::lock_guard<std::mutex> lock(mu);
      progress.push_back(phase + ": " + message);
    };
    return h;
  }
};

class UpdateListenerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_update_listener_token(update_listener_token_path(sandbox_.data_dir()), kToken).ok());
    updates_.bundle = sandbox_.root() / "Old.app";
  }
  Sandbox sandbox_;
  Updates updates_;
  UpdateListenerHooks hooks_ = updates_.hooks();
};

TEST_F(UpdateListenerConnection, RepliesByteForByte) {
  struct Row {
    std::string request;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {auth_head("GET /health HTTP/1.1"),
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nok"},
      // Only the leading characters are compared.
      {auth_head("GET /healthz?x=1 HTTP/1.0"),
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nok"},
      {"GET /health HTTP/1.1\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 29\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "missing update listener token"},
      // Anything else is answered without looking at a token.
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nnot found"},
      {auth_head("get /health HTTP/1.1"),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nnot found"},
      {"\r\n" + auth_head("GET /health HTTP/1.1"),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nnot found"},
      // Bytes after the head in the same read are part of the request text
      // but never hold a token.
      {"GET /health HTTP/1.1\r\n\r\nAuthorization: Bearer " + kToken + "\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 29\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "missing update listener token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    const Served served = serve_text(sandbox_.data_dir(), hooks_, row.request);
    EXPECT_EQ(served.reply, row.reply);
    EXPECT_EQ(served.active_after, 0u);
  }
}

TEST_F(UpdateListenerConnection, IncompleteHeadsAreClosedUnanswered) {
  struct Row {
    const char* why;
    std::function<void(int)> send;
  };
  const std::vector<Row> rows = {
      {"nothing, then the client's end closes", [](int c) { ::shutdown(c, SHUT_WR); }},
      {"a head without its blank line",
       [](int c) {
         const std::string s = auth_head("GET /health HTTP/1.1").substr(0, 30);
         ASSERT_GT(::send(c, s.data(), s.size(), 0), 0);
         ::shutdown(c, SHUT_WR);
       }},
      {"4096 bytes without CR LF CR LF",
       [](int c) {
         const std::string s = "GET /health HTTP/1.1\r\n" + std::string(5000, 'x');
         (void)::send(c, s.data(), s.size(), 0);
       }},
      {"a head complete only after 1.2 s",
       [](int c) {
         const std::string s = auth_head("GET /health HTTP/1.1");
         ASSERT_GT(::send(c, s.data(), s.size() - 2, 0), 0);
         std::this_thread::sleep_for(std::chrono::milliseconds(1200));
         (void)::send(c, "\r\n", 2, MSG_NOSIGNAL);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const Served served = serve(sandbox_.data_dir(), hooks_, row.send);
    EXPECT_EQ(served.reply, "");
    EXPECT_EQ(served.active_after, 0u);
  }
}

TEST_F(UpdateListenerConnection, UpdateRequestsAnswerTheCheckAndStartOneWorkerAtATime) {
  const auto body_of = [&](const Result<ListenerUpdateOffer>& offer) {
    {
      std::lock_guard<std::mutex> lock(updates_.mu);
      updates_.offer = offer;
    }
    const std::string reply = serve_text(sandbox_.data_dir(), hooks_, auth_head("POST /update?now HTTP/1.1")).reply;
    return reply.substr(reply.find("\r\n\r\n") + 4);
  };
  const ListenerUpdateOffer newer{true, "0.4.0", "https://releases.test/v0.4.0/app.dmg", 1234, "ab12"};

  EXPECT_EQ(body_of(ListenerUpdateOffer{false, "0.3.9", "", std::nullopt, std::nullopt}), "already latest");
  EXPECT_EQ(body_of(ListenerUpdateOffer{true, "0.4.0", "", std::nullopt, std::nullopt}), "no download url");
  EXPECT_EQ(updates_.mends, 2u) << "every update request mends first";
  // A check's error text with a non-ASCII dash: its length goes in bytes.
  {
    std::lock_guard<std::mutex> lock(updates_.mu);
    updates_.offer = make_error("Failed to fetch latest version: offline \u2014 no route");
  }
  EXPECT_EQ(serve_text(sandbox_.data_dir(), hooks_, auth_head("POST /update HTTP/1.1")).reply,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 52\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\n\r\nFailed to fetch latest version: offline \u2014 no route");
  EXPECT_TRUE(updates_.performed.empty());

  // The first update holds the flag until it ends.
  std::unique_lock<std::mutex> hold(updates_.gate);
  EXPECT_EQ(body_of(newer), "update started");
  EXPECT_EQ(body_of(newer), "Host update already in progress");
  hold.unlock();
  ASSERT_TRUE(eventually([&] { return !HOST_UPDATE_IN_PROGRESS.load(); }));
  {
    std::lock_guard<std::mutex> lock(updates_.mu);
    EXPECT_EQ(updates_.performed, std::vector<std::string>{"0.4.0 https://releases.test/v0.4.0/app.dmg 1234 ab12"});
    EXPECT_EQ(updates_.progress,
              std::vector<std::string>{"error: Download SHA-256 checksum mismatch \u2014 refusing to install"});
  }
  // After a failed update a new request starts another.
  EXPECT_EQ(body_of(newer), "update started");
  ASSERT_TRUE(eventually([&] { return !HOST_UPDATE_IN_PROGRESS.load(); }));
}

// An update that will not run is never answered "update started": while
// another process holds the bundle's install lock the answer says so (409),
// and a mend or lock that fails gives its line; no worker starts.
TEST_F(UpdateListenerConnection, AnUpdateThatWillNotRunIsNeverAnsweredStarted) {
  updates_.offer = ListenerUpdateOffer{true, "0.4.0", "https://releases.test/a.dmg", std::nullopt, std::nullopt};
  const auto answer = [&] {
    const std::string reply = serve_text(sandbox_.data_dir(), hooks_, auth_head("POST /update HTTP/1.1")).reply;
    return reply.substr(0, reply.find("\r\n")) + " / " + reply.substr(reply.find("\r\n\r\n") + 4);
  };
  const fs::path lock = install_lock_path(updates_.bundle);
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(answer(), "HTTP/1.1 409 Conflict / " + std::string(UPDATE_ALREADY_INSTALLING));
  ::close(held);

  fs::remove(lock);
  fs::create_symlink(sandbox_.root() / "elsewhere", lock);
  EXPECT_EQ(answer(), "HTTP/1.1 500 Internal Server Error / Cannot use the update lock " + lock.string() +
                          ": Too many levels of symbolic links (os error 40)");
  updates_.mend_outcome = make_error("Cannot use the update lock x: No locks available (os error 37)");
  EXPECT_EQ(answer(),
            "HTTP/1.1 500 Internal Server Error / Cannot use the update lock x: No locks available (os "
            "error 37)");
  EXPECT_TRUE(updates_.performed.empty());
  EXPECT_FALSE(HOST_UPDATE_IN_PROGRESS.load());
}

TEST_F(UpdateListenerConnection, AnUpdateThatThrowsReleasesTheFlag) {
  hooks_.perform_update = [](const ListenerUpdateOffer&, InstallLock) -> Status { throw std::runtime_error("boom"); };
  updates_.offer = ListenerUpdateOffer{true, "0.4.0", "https://releases.test/a.dmg", std::nullopt, std::nullopt};
  const std::string reply = serve_text(sandbox_.data_dir(), hooks_, auth_head("POST /update HTTP/1.1")).reply;
  EXPECT_TRUE(reply.ends_with("update started")) << reply;
  EXPECT_TRUE(eventually([&] { return !HOST_UPDATE_IN_PROGRESS.load(); }));
}

// The accept loop's own answer: what it answers at once, and what it leaves
// to a connection thread together with the bytes it has read.
TEST_F(UpdateListenerConnection, OnlyAWholeRequestNeedingNoUpdateIsAnsweredOnTheAcceptLoop) {
  const std::string health = auth_head("GET /health HTTP/1.1");
  const std::string update = auth_head("POST /update HTTP/1.1");
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nok";
  struct Row {
    const char* why;
    std::string sent;
    bool then_shut = false;
    // What the accept loop does: "answered", "closed", or "left <bytes read>".
    std::string outcome;
    // Sent after the accept loop left the connection to a connection thread.
    std::string later;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"a whole health request", health, false, "answered", "", ok},
      {"another path, no token needed", "GET /x HTTP/1.1\r\n\r\n", false, "answered", "",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "not found"},
      {"a wrong token", "GET /health HTTP/1.1\r\nX-Quorvel-Hub-Update-Token: wrong\r\n\r\n", false, "answered", "",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 29\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "invalid update listener token"},
      {"nothing yet", "", false, "left ", health, ok},
      {"half a head: the rest is read on", health.substr(0, 30), false, "left " + health.substr(0, 30),
       health.substr(30), ok},
      {"an update request", update, false, "left " + update, "",
       "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "already latest"},
      {"closed before the head end", health.substr(0, 30), true, "closed", "", ""},
      {"4096 bytes without CR LF CR LF", std::string(5000, 'x'), false, "closed", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (!row.sent.empty()) (void)::send(fds[0], row.sent.data(), row.sent.size(), 0);
    if (row.then_shut) ::shutdown(fds[0], SHUT_WR);
    std::string received;
    const bool done = answer_waiting_request(fds[1], sandbox_.data_dir(), received);
    if (done) {
      // Unanswered connections are told apart by what the client reads.
      const std::string reply = read_to_end(fds[0]);
      EXPECT_EQ(reply.empty() ? "closed" : "answered", row.outcome);
      EXPECT_EQ(reply, row.reply);
    } else {
      EXPECT_EQ("left " + received, row.outcome);
      if (!row.later.empty()) (void)::send(fds[0], row.later.data(), row.later.size(), 0);
      std::atomic<unsigned> active{1};
      serve_update_listener_connection(
          fds[1], sandbox_.data_dir(), [&] { active.fetch_sub(1); }, hooks_, received);
      EXPECT_EQ(read_to_end(fds[0]), row.reply);
      EXPECT_EQ(active.load(), 0u);
    }
    ::close(fds[0]);
  }
}

// An update check that hangs (a release server that never answers) holds
// nothing but its own connection: health and other requests are answered
// meanwhile, on the accept loop and on connection threads; a second update
// request is refused at once instead of queueing behind the first, and the
// refresh loop starts no listener while the decision is open.
TEST_F(UpdateListenerConnection, AHangingUpdateCheckHoldsNoOtherRequest) {
  std::promise<void> checking;
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::once_flag let_go_once;
  const auto let_go = [&] { std::call_once(let_go_once, [&] { finish.set_value(); }); };
  std::atomic<int> checks{0};
  hooks_.check_update = [&]() -> Result<ListenerUpdateOffer> {
    if (++checks == 1) checking.set_value();
    finished.wait();
    return ListenerUpdateOffer{};
  };
  std::promise<Served> update_reply;
  std::future<Served> update_served = update_reply.get_future();
  std::thread update(
      [&] { update_reply.set_value(serve_text(sandbox_.data_dir(), hooks_, auth_head("POST /update HTTP/1.1"))); });
  checking.get_future().wait();

  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nok";
  const std::string busy =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 31\r\nContent-Type: text/plain\r\n"
      "Connection: close\r\n\r\nHost update already in progress";
  // A reply that never comes must end the test, not hang it: the check is
  // let go and the row fails.
  const auto served_while_checking = [&](const std::string& request) {
    auto reply = std::async(std::launch::async, [&] { return serve_text(sandbox_.data_dir(), hooks_, request).reply; });
    if (reply.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return reply.get();
    let_go();
    (void)reply.get();
    return std::string("<waited for the update check>");
  };
  struct Row {
    const char* why;
    std::string request;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"health on a connection thread", auth_head("GET /health HTTP/1.1"), ok},
      {"another path", "GET /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "not found"},
      {"a second update request", auth_head("POST /update HTTP/1.1"), busy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(served_while_checking(row.request), row.reply);
    // The first update request is still waiting for the release server.
    EXPECT_NE(update_served.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }

  // The accept loop answers a whole health request itself.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string health = auth_head("GET /health HTTP/1.1");
  (void)::send(fds[0], health.data(), health.size(), 0);
  std::string received;
  EXPECT_TRUE(answer_waiting_request(fds[1], sandbox_.data_dir(), received));
  EXPECT_EQ(read_to_end(fds[0]), ok);
  ::close(fds[0]);

  // No listener starts between a check and its claim.
  std::atomic<int> started{0};
  UpdateListenerHooks refresh = hooks_;
  refresh.on_disk_differs = [] { return true; };
  refresh.current_binary = [] { return std::optional<fs::path>("/bin/true"); };
  refresh.start_listener = [&](const fs::path&) {
    ++started;
    return true;
  };
  waits().update_listener_refresh = std::chrono::milliseconds(1);
  update_listener_refresh_loop(refresh, 1);
  EXPECT_EQ(started.load(), 0);

  let_go();
  update.join();
  EXPECT_TRUE(update_served.get().reply.ends_with("already latest"));
  EXPECT_EQ(checks.load(), 1);
  // The decision is over: the next update request is decided again.
  EXPECT_TRUE(
      serve_text(sandbox_.data_dir(), hooks_, auth_head("POST /update HTTP/1.1")).reply.ends_with("already latest"));
  update_listener_refresh_loop(refresh, 1);
  EXPECT_EQ(started.load(), 1);
}

// Children of this process that have ended but were never reaped.
int zombie_children() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    std::ifstream stat(fmt::format("/proc/{}/stat", e->d_name));
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks, so parse after ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') {
      ++zombies;
    }
  }
  if (proc) ::closedir(proc);
  return zombies;
}

TEST(UpdateListenerRefresh, StartsAListenerEachPeriodWhileTheVersionDiffersAndNoUpdateRuns) {
  Sandbox sandbox;
  waits().update_listener_refresh = std::chrono::milliseconds(5);
  const fs::path marks = sandbox.root() / "marks";
  // The stand-in listener leaves a mark and ends at once, as a second
  // listener does.
  const fs::path program = sandbox.add_program("listener", "#!/bin/sh\necho \"$1\" >> '" + marks.string() + "'\n");
  std::atomic<bool> differs{true};
  std::atomic<int> started{0};
  UpdateListenerHooks hooks;
  hooks.on_disk_differs = [&] { return differs.load(); };
  hooks.current_binary = [&] { return std::optional<fs::path>(program); };
  hooks.start_listener = [&](const fs::path& p) {
    ++started;
    return spawn_attached(p.string(), {"--update-listener"}).ok();
  };

  update_listener_refresh_loop(hooks, 3);
  EXPECT_EQ(started.load(), 3);
  ASSERT_TRUE(eventually(
      [&] { return test::read_text(marks) == "--update-listener\n--update-listener\n--update-listener\n"; }));
  // The listeners started are reaped, never left as zombies.
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));

  differs = false;
  update_listener_refresh_loop(hooks, 2);
  EXPECT_EQ(started.load(), 3);

  differs = true;
  {
    Result<HostUpdateClaim> claim = try_begin_host_update();
    ASSERT_TRUE(claim.ok());
    update_listener_refresh_loop(hooks, 2);
    EXPECT_EQ(started.load(), 3);
  }
  update_listener_refresh_loop(hooks, 1);
  EXPECT_EQ(started.load(), 4);
}

}  // namespace
}  // namespace qz
