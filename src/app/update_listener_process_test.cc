// The real `quorvel-hub --update-listener` on port 17400, reached with raw
// sockets and curl. Every test here binds the one port, so CTest runs them
// one at a time (RESOURCE_LOCK).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include "app/update_listener_mode.h"
#include "core/commands/dispatch.h"
#include "core/platform/build_settings.h"
#include "core/updater/install_lock.h"
#include "core/updater/listener_token.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

extern char** environ;

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::Sandbox;

constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nok";
// An idle listener's threads: the accept loop, the refresh loop and the
// four connection workers, none of them made per request.
constexpr int kIdleThreads = 2 + 4;

// A TCP connection to 127.0.0.1:17400; -1 when refused.
int connect_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(17400);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the listener answers before it closes; a reset counts as the end.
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

std::string exchange(const std::string& request) {
  const int fd = connect_listener();
  if (fd < 0) return "<refused>";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

std::string health_with(std::string_view token) {
  return exchange("GET /health HTTP/1.1\r\nAuthorization: Bearer " + std::string(token) + "\r\n\r\n");
}

std::string body_of(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? reply : reply.substr(at + 4);
}

int count_entries(const fs::path& folder) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// One listener process of the test, killed and reaped when the test ends.
class ListenerProcess {
 public:
  explicit ListenerProcess(const fs::path& out_dir, std::string program = QZ_HUB_BINARY)
      : out_(out_dir / "listener.out"), program_(std::move(program)) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {program_.data(), const_cast<char*>("--update-listener"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~ListenerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  bool running() const { return ::kill(pid_, 0) == 0 && !exited(); }
  std::string output() const { return test::read_text(out_); }
  int threads() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  }
  // Threads not on their way out: the kernel still counts a thread for a
  // moment after it has ended (flag PF_EXITING set).
  int live_threads() const {
    int live = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid_), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string stat = test::read_text(it->path() / "stat");
      const std::size_t close = stat.rfind(')');
      char state = 0;
      int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
      unsigned flags = 0;
      if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d %d %d %d %d %u", &state, &ppid,
                                                    &pgrp, &session, &tty, &tpgid, &flags) != 7) {
        continue;
      }
      constexpr unsigned kExiting = 0x4;
      if ((flags & kExiting) == 0) ++live;
    }
    return live;
  }
  int descriptors() const { return count_entries(fmt::format("/proc/{}/fd", pid_)); }

 private:
  bool exited() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == pid_;
  }
  fs::path out_;
  std::string program_;
  pid_t pid_ = -1;
};

class UpdateListenerProcess : public ::testing::Test {
 protected:
  fs::path token_file() const { return update_listener_token_path(sandbox_.data_dir()); }
  std::string token() const { return std::string(test::read_text(token_file())).substr(0, 48); }

  // Starts the listener and waits until it answers its own token.
  std::unique_ptr<ListenerProcess> start(std::string program = QZ_HUB_BINARY) {
    auto listener = std::make_unique<ListenerProcess>(sandbox_.root(), std::move(program));
    EXPECT_TRUE(eventually([&] { return fs::exists(token_file()) && health_with(token()) == kOk; }))
        << listener->output();
    return listener;
  }

  Sandbox sandbox_;
};

TEST_F(UpdateListenerProcess, WritesAPrivateTokenAndAnswersIt) {
  const auto listener = start();
  const std::string bytes = test::read_text(token_file());
  EXPECT_TRUE(RE2::FullMatch(bytes, "[A-Za-z0-9]{48}\n")) << bytes;
  EXPECT_EQ(test::mode_of(token_file()) & 07777, 0600u);
  // The earlier location is never created.
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy_update_listener_token_path(sandbox_.data_dir()))));
  EXPECT_EQ(body_of(health_with("0" + token().substr(1))), "invalid update listener token");
  EXPECT_EQ(listener->output(), "");
  // No program the listener starts may inherit its listening socket.
  int sockets = 0;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", listener->pid()))) {
    std::error_code ec;
    if (!fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) continue;
    ++sockets;
    const std::string info =
        test::read_text(fmt::format("/proc/{}/fdinfo/{}", listener->pid(), fd.path().filename().string()));
    unsigned flags = 0;
    ASSERT_EQ(std::sscanf(info.substr(info.find("flags:")).c_str(), "flags: %o", &flags), 1) << info;
    EXPECT_NE(flags & O_CLOEXEC, 0u) << info;
  }
  EXPECT_EQ(sockets, 1);
}

TEST_F(UpdateListenerProcess, RefreshesTheEarlierCopyOnlyWhereAnEntryExists) {
  const struct {
    const char* why;
    std::function<void(const fs::path& legacy)> make;
  } rows[] = {
      {"a file", [](const fs::path& p) { test::write_text(p, "old\n"); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("gone", p); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Sandbox sandbox;
    const fs::path legacy = legacy_update_listener_token_path(sandbox.data_dir());
    fs::create_directories(sandbox.data_dir());
    row.make(legacy);
    {
      ListenerProcess listener(sandbox.root());
      const fs::path main = update_listener_token_path(sandbox.data_dir());
      ASSERT_TRUE(
          eventually([&] { return test::read_text(main).size() == 49 && test::read_text(legacy).size() == 49; }));
      EXPECT_EQ(test::read_text(legacy), test::read_text(main));
      EXPECT_FALSE(fs::is_symlink(legacy));
      EXPECT_EQ(test::mode_of(legacy) & 07777, 0600u);
    }
  }
}

TEST_F(UpdateListenerProcess, ASecondListenerRotatesTheTokenAndEndsSilently) {
  const auto listener = start();
  const std::string first = token();
  const Result<ProcessOutput> second = run_process(QZ_HUB_BINARY, {"--update-listener"}, {.time_limit = Millis{30000}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->timed_out);
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(second->stdout_bytes + second->stderr_bytes, "");
  ASSERT_NE(token(), first);
  EXPECT_EQ(body_of(health_with(first)), "invalid update listener token");
  EXPECT_EQ(health_with(token()), kOk);
  EXPECT_TRUE(listener->running());
}

TEST_F(UpdateListenerProcess, AnUnwritableTokenEndsTheListenerBeforeItBinds) {
  test::write_text(sandbox_.data_dir() / "state", "a file where the folder belongs");
  const Result<ProcessOutput> out = run_process(QZ_HUB_BINARY, {"--update-listener"}, {.time_limit = Millis{30000}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_bytes + out->stderr_bytes, "");
  EXPECT_EQ(connect_listener(), -1);
}

TEST_F(UpdateListenerProcess, CurlGetsTheExactBytes) {
  const auto listener = start();
  const struct {
    std::vector<std::string> args;
    std::string reply;
  } rows[] = {
      {{"-H", "Authorization: Bearer " + token(), "http://127.0.0.1:17400/health"}, std::string(kOk)},
      // curl sends the header name as given; lower case is one accepted
      // spelling.
      {{"-H", "authorization: bearer " + token(), "http://127.0.0.1:17400/health"}, std::string(kOk)},
      {{"-H", "X-Quorvel-Hub-Update-Token: " + token(), "http://127.0.0.1:17400/health"}, std::string(kOk)},
      {{"http://127.0.0.1:17400/health"},
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 29\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "missing update listener token"},
      {{"http://127.0.0.1:17400/status"},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nnot found"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"-si", "--noproxy", "*", "--max-time", "20"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(args.back());
    const Result<ProcessOutput> out = run_process("curl", args, {.time_limit = Millis{30000}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->stdout_bytes, row.reply) << out->stderr_bytes;
  }
}

TEST_F(UpdateListenerProcess, FourIdleClientsHoldTheSlotsAndAFifthIsClosedAtOnce) {
  const auto listener = start();
  // The start's own request gave its slot back before its connection
  // closed, so all four workers are free.
  ASSERT_EQ(listener->threads(), kIdleThreads);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_listener());
  // Accepted in order, the four take the slots before the fifth comes up;
  // it asks properly and is closed unanswered while they wait.
  EXPECT_EQ(health_with(token()), "");
  // The four are closed unanswered once their second has passed, and the
  // slots serve again.
  for (const int fd : idle) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return health_with(token()) == kOk; }));
}

TEST_F(UpdateListenerProcess, AClientResettingMidReplyDoesNotEndTheListener) {
  const auto listener = start();
  const std::string request = "GET /health HTTP/1.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_listener();
    ASSERT_GE(fd, 0);
    // Closing with unread data and no linger sends a reset, so the reply
    // meets a connection that is gone.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd, SHUT_RD);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return health_with(token()) == kOk; }));
  EXPECT_TRUE(listener->running());
}

TEST_F(UpdateListenerProcess, AFloodGetsNoAnswerAndLeavesNothingBehind) {
  const auto listener = start();
  const std::string right = token();
  ASSERT_EQ(listener->threads(), kIdleThreads);
  const int idle_descriptors = listener->descriptors();

  std::atomic<bool> flooding{true};
  std::atomic<int> most_threads{0};
  std::thread watch([&] {
    while (flooding) {
      const int now = listener->live_threads();
      most_threads = std::max(most_threads.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> accepted{0};
  std::thread curls([&] {
    while (flooding) {
      std::vector<std::thread> batch;
      for (int i = 0; i < 4; ++i) {
        batch.emplace_back([&] {
          const Result<ProcessOutput> out =
              run_process("curl",
                          {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "--max-time", "5", "-X",
                           "POST", "-H", "Authorization: Bearer wrong", "http://127.0.0.1:17400/update"},
                          {.time_limit = Millis{30000}});
          if (out.ok() && out->stdout_bytes == "200") ++accepted;
        });
      }
      for (auto& t : batch) t.join();
    }
  });

  const std::string wrong = "GET /health HTTP/1.1\r\nAuthorization: Bearer " + std::string(48, 'x') + "\r\n\r\n";
  const std::vector<std::string> kinds = {"", "\x16\x03\x01garbage\r\n\r\n", "POST /update HTTP/1.1\r\n\r\n", wrong};
  constexpr int kTotal = 10000;
  constexpr int kBatch = 200;
  for (int done = 0; done < kTotal; done += kBatch) {
    std::vector<int> open;
    for (int i = 0; i < kBatch; ++i) {
      const int fd = connect_listener();
      if (fd < 0) continue;
      const std::string& bytes = kinds[static_cast<std::size_t>(done + i) % kinds.size()];
      if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      open.push_back(fd);
    }
    for (const int fd : open) {
      // Replies are read without waiting: those still being decided are
      // dropped when the connection closes.
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        EXPECT_FALSE(std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200"));
      }
      ::close(fd);
    }
  }
  flooding = false;
  curls.join();
  watch.join();

  EXPECT_EQ(accepted.load(), 0);
  EXPECT_LE(most_threads.load(), kIdleThreads);
  EXPECT_TRUE(eventually([&] { return health_with(right) == kOk; }));
  EXPECT_TRUE(eventually([&] {
    return listener->threads() == kIdleThreads && listener->descriptors() == idle_descriptors;
  })) << listener->threads()
      << " threads, " << listener->descriptors() << " descriptors";
}

// How often the thread `tid` of `pid` has gone to sleep of its own accord.
long voluntary_switches(int pid, int tid) {
  std::ifstream status(fmt::format("/proc/{}/task/{}/status", pid, tid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

TEST_F(UpdateListenerProcess, OutOfDescriptorsItPausesBetweenAcceptsAndServesAgainAfter) {
  const auto listener = start();
  const int pid = listener->pid();
  rlimit normal{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
  rlimit none = normal;
  none.rlim_cur = 0;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
  // The accept already waiting took its descriptor before the limit fell:
  // this connection uses it up (it sends nothing, so no file is opened for
  // it), and every accept after it fails at once.
  ::close(connect_listener());

  // The accept loop runs on the process's first thread.
  const long before = voluntary_switches(pid, pid);
  const auto since = std::chrono::steady_clock::now();
  const int fd = connect_listener();
  ASSERT_GE(fd, 0);
  const std::string request = "GET /health HTTP/1.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // An accept that fails at once and is retried at once never sleeps; one
  // that pauses sleeps once per failure.
  long after = before;
  EXPECT_TRUE(eventually([&] { return (after = voluntary_switches(pid, pid)) >= before + 3; }));
  // A pause never ends early, so a loaded machine can only make the failures
  // fewer than this.
  const auto elapsed = std::chrono::steady_clock::now() - since;
  EXPECT_LE(after - before, elapsed / LISTENER_ACCEPT_ERROR_PAUSE + 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);
  EXPECT_EQ(read_to_end(fd), kOk);
  ::close(fd);
  EXPECT_TRUE(listener->running());
}

// Children of `pid` that have ended and were never reaped.
int zombie_children_of(int pid) {
  int zombies = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string stat = test::read_text(it->path() / "stat");
    const std::size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == pid && state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

// One real refresh period: the executable the listener runs from is
// replaced by a newer version, so the listener starts a listener from it,
// which only rotates the token.
TEST_F(UpdateListenerProcess, AReplacedExecutableRotatesTheTokenAtTheNextRefresh) {
  const fs::path program = sandbox_.root() / "app" / "quorvel-hub";
  fs::create_directories(program.parent_path());
  fs::copy_file(QZ_HUB_BINARY, program);
  const auto listener = start(program.string());
  const std::string first = token();

  // The new version reports itself and otherwise runs the real listener.
  const fs::path next = program.string() + ".new";
  test::write_text(next, std::string("#!/bin/sh\n") +
                             "if [ \"$1\" = --version ]; then echo 'quorvel-hub v0.4.0'; exit 0; fi\n"
                             "exec '" +
                             QZ_HUB_BINARY + "' \"$@\"\n");
  fs::permissions(next, fs::perms(0755));
  fs::rename(next, program);

  // Within the 30 s period and some slack, the token changes.
  ASSERT_TRUE(eventually([&] { return token() != first && token().size() == 48; }, std::chrono::seconds(90)));
  EXPECT_EQ(body_of(health_with(first)), "invalid update listener token");
  EXPECT_EQ(health_with(token()), kOk);
  EXPECT_TRUE(listener->running());
  // The listener it started has ended and been reaped.
  EXPECT_TRUE(eventually([&] { return zombie_children_of(listener->pid()) == 0; }));
}

// POST /update against the loopback release server on the build's release
// port: the answers follow the check; a started update that fails is logged
// and the next request starts another; while one runs, a second is refused.
TEST_F(UpdateListenerProcess, UpdateRequestsFollowTheReleaseServer) {
  std::unique_ptr<test::ReleaseServer> server = test::ReleaseServer::on_build_port();
  const auto releases = [&](const std::string& latest, std::string platforms) {
    server->set_answer("/latest.json", test::ReleaseAnswer{.body = fmt::format(R"({{"version":"{}"}})", latest)});
    for (auto at = platforms.find('@'); at != std::string::npos; at = platforms.find('@')) {
      platforms.replace(at, 1, server->origin());
    }
    server->set_answer(
        fmt::format("/v{}/manifest.json", latest),
        test::ReleaseAnswer{.body = fmt::format(R"({{"version":"{}","platforms":{}}})", latest, platforms)});
  };
  // Started from a bundle with a disk-image tool at hand, where an update
  // can be installed.
  const fs::path bundled = sandbox_.root() / "Old.app/Contents/MacOS/quorvel-hub";
  fs::create_directories(bundled.parent_path());
  fs::copy_file(QZ_HUB_BINARY, bundled);
  sandbox_.add_program("hdiutil", "#!/bin/sh\nexit 1\n");
  const auto listener = start(bundled.string());
  const auto update = [&] {
    return exchange("POST /update HTTP/1.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n");
  };

  releases("0.3.9", "{}");
  EXPECT_EQ(body_of(update()), "already latest");
  releases("0.4.0", "{}");
  EXPECT_EQ(update(),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 15\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\n\r\nno download url");
  server->set_answer("/latest.json", test::ReleaseAnswer{.status = 503, .body = "busy"});
  EXPECT_EQ(body_of(update()), "latest.json returned HTTP 503 Service Unavailable");

  // While another process installs this bundle (whatever its data folder),
  // no update starts here: the answer and the log say so, and nothing is
  // downloaded.
  releases("0.4.0", R"({"darwin-x86_64":{"dmg":{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":")" + std::string(64, 'a') +
                        R"(","size":5}}})");
  {
    const int held = ::open(install_lock_path(bundled.parent_path().parent_path().parent_path()).c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string busy(UPDATE_ALREADY_INSTALLING);
    EXPECT_EQ(update(), fmt::format("HTTP/1.1 409 Conflict\r\nContent-Length: {}\r\nContent-Type: text/plain\r\n"
                                    "Connection: close\r\n\r\n{}",
                                    busy.size(), busy));
    const std::vector<std::string> log = test::log_entries(sandbox_.data_dir());
    EXPECT_NE(std::find(log.begin(), log.end(), "hub.update: An update request to the listener was refused: " + busy),
              log.end());
    for (const std::string& path : server->paths()) EXPECT_NE(path, "/v0.4.0/Quorvel-Hub.dmg");
    ::close(held);
  }

  // An installer whose digest does not match: the update starts, fails in
  // the listener's process and says so in the desktop log.
  releases("0.4.0", R"({"darwin-x86_64":{"dmg":{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":")" + std::string(64, 'a') +
                        R"(","size":5}}})");
  server->set_answer("/v0.4.0/Quorvel-Hub.dmg", test::ReleaseAnswer{.body = "bytes"});
  const auto failures = [&] {
    int n = 0;
    for (const std::string& line : test::log_entries(sandbox_.data_dir())) {
      if (line.starts_with("hub.update: Desktop app update failed; the Hub keeps running: ")) ++n;
    }
    return n;
  };
  EXPECT_EQ(body_of(update()), "update started");
  ASSERT_TRUE(eventually([&] { return failures() == 1; })) << test::read_text(sandbox_.data_dir() / "logs/desktop.log");
  // The failed worker gave the update back: the next request starts another.
  EXPECT_TRUE(eventually([&] { return body_of(update()) == "update started"; }));
  ASSERT_TRUE(eventually([&] { return failures() == 2; }));

  // A download that hangs keeps the worker busy: a second request is refused.
  EXPECT_TRUE(eventually([&] {
    server->set_answer("/v0.4.0/Quorvel-Hub.dmg", test::ReleaseAnswer{.stall_before_head = true});
    return body_of(update()) == "update started";
  }));
  EXPECT_EQ(body_of(update()), "Host update already in progress");
  EXPECT_TRUE(listener->running());
}

// The listener's update asks the new program for the offered version, as
// the command line does: a 0.4.0 release whose program says 0.3.10 (newer
// than this build, but not what was offered) is refused and logged, and the
// installed bundle stays.
TEST_F(UpdateListenerProcess, TheNewProgramMustAnswerTheOfferedVersion) {
  std::unique_ptr<test::ReleaseServer> server = test::ReleaseServer::on_build_port();
  const std::string image = "disk image bytes";
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(image.data()), image.size(), digest.data());
  server->set_answer("/latest.json", test::ReleaseAnswer{.body = R"({"version":"0.4.0"})"});
  server->set_answer("/v0.4.0/manifest.json",
                     test::ReleaseAnswer{.body = fmt::format(R"({{"version":"0.4.0","platforms":{{"darwin-x86_64":)"
                                                             R"({{"dmg":{{"url":"{}/v0.4.0/Quorvel-Hub.dmg",)"
                                                             R"("sha256":"{}","size":{}}}}}}}}})",
                                                             server->origin(), hex_digest(digest), image.size())});
  server->set_answer("/v0.4.0/Quorvel-Hub.dmg", test::ReleaseAnswer{.body = image});
  const fs::path volume = fmt::format("/Volumes/qz-listener-test-{}", ::getpid());
  const fs::path ran = sandbox_.root() / "ran";
  test::write_text(volume / "New.app/Contents/MacOS/quorvel-hub",
                   fmt::format("#!/bin/sh\n[ \"$1\" = --version ] && {{ echo 'quorvel-hub 0.3.10'; exit 0; }}\n"
                               ": > '{}'\n",
                               ran.string()));
  fs::permissions(volume / "New.app/Contents/MacOS/quorvel-hub", fs::perms(0755));
  sandbox_.add_program("hdiutil", fmt::format("#!/bin/sh\n[ \"$1\" = attach ] && printf "
                                              "'<plist>\\n\\t<string>{}</string>\\n</plist>\\n'\nexit 0\n",
                                              volume.string()));
  // Nothing here may reach a real engine, whatever the update does.
  sandbox_.add_program("docker", "#!/bin/sh\nexit 1\n");
  const fs::path bundled = sandbox_.root() / "Old.app/Contents/MacOS/quorvel-hub";
  fs::create_directories(bundled.parent_path());
  fs::copy_file(QZ_HUB_BINARY, bundled);
  const auto listener = start(bundled.string());

  EXPECT_EQ(body_of(exchange("POST /update HTTP/1.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n")),
            "update started");
  const std::string failure =
      "hub.update: Desktop app update failed; the Hub keeps running: The new version failed its start check (it "
      "reports version 0.3.10 instead of 0.4.0); the installed version was left in place";
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> log = test::log_entries(sandbox_.data_dir());
    return std::find(log.begin(), log.end(), failure) != log.end();
  })) << test::read_text(sandbox_.data_dir() / "logs/desktop.log");
  EXPECT_EQ(fs::file_size(bundled), fs::file_size(QZ_HUB_BINARY)) << "the installed program stays";
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_TRUE(listener->running());
  std::error_code ec;
  fs::remove_all(volume, ec);
}

// A release server that takes the update check's request and never answers
// holds only that request: health is answered while it stalls, and a second
// update request is refused at once instead of waiting behind the first.
TEST_F(UpdateListenerProcess, AStalledReleaseServerHoldsOnlyItsOwnRequest) {
  std::unique_ptr<test::ReleaseServer> server = test::ReleaseServer::on_build_port();
  server->set_answer("/latest.json", test::ReleaseAnswer{.stall_before_head = true});
  const auto listener = start();
  const std::string update_request = "POST /update HTTP/1.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n";
  std::future<std::string> first = std::async(std::launch::async, [&] { return exchange(update_request); });
  ASSERT_TRUE(eventually([&] { return !server->paths().empty(); }));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(health_with(token()), kOk);
  const auto answered = std::chrono::steady_clock::now();
  // A figure for the record only; nothing here depends on it.
  std::printf("health answered in %.1f ms while the release server stalls\n",
              std::chrono::duration<double, std::milli>(answered - asked).count());
  EXPECT_EQ(body_of(exchange(update_request)), "Host update already in progress");
  // Both came while the first update request still waits for the server.
  EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(server->paths(), std::vector<std::string>{"/latest.json"});

  // The server lets go: the first request gets the check's failure.
  server->stop();
  EXPECT_TRUE(first.get().starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_TRUE(listener->running());
}

// A listener whose program lies in no bundle (as a plain install lays it
// out) cannot install a disk image: it says so at once, with the releases
// page, and starts no download.
TEST_F(UpdateListenerProcess, AnUpdateThatCannotBeInstalledHereIsRefusedAtOnce) {
  std::unique_ptr<test::ReleaseServer> server = test::ReleaseServer::on_build_port();
  server->set_answer("/latest.json", test::ReleaseAnswer{.body = R"({"version":"0.4.0"})"});
  server->set_answer("/v0.4.0/manifest.json",
                     test::ReleaseAnswer{.body = R"({"version":"0.4.0","platforms":{"darwin-x86_64":{"dmg":{"url":")" +
                                                 server->origin() + R"(/v0.4.0/Quorvel-Hub.dmg","sha256":")" +
                                                 std::string(64, 'a') + R"(","size":5}}}})"});
  server->set_answer("/v0.4.0/Quorvel-Hub.dmg", test::ReleaseAnswer{.body = "bytes"});
  sandbox_.add_program("hdiutil", "#!/bin/sh\nexit 1\n");
  const auto listener = start();
  const std::string reply = exchange("POST /update HTTP/1.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n");
  const std::string text =
      "This copy of Quorvel Hub cannot install updates itself: it does not run from a .app "
      "bundle. Download the new version from " +
      std::string(RELEASES_PAGE_URL);
  EXPECT_EQ(reply, fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Length: {}\r\nContent-Type: "
                               "text/plain\r\nConnection: close\r\n\r\n{}",
                               text.size(), text));
  EXPECT_EQ(server->paths(), (std::vector<std::string>{"/latest.json", "/v0.4.0/manifest.json"}));
  EXPECT_TRUE(listener->running());
}

// One page call through the dispatcher: "ok <json>" or "error <text>".
std::string page_call(const std::string& name) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = promise->get_future();
  dispatch_command({name, "{}", "quorvel://localhost/index.html",
                    [promise](bool ok, std::string text) { promise->set_value((ok ? "ok " : "error ") + text); }});
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "<no answer>";
  return answer.get();
}

// The page's trigger and restart commands against the real listener, or
// none, on the listener's own port.
TEST_F(UpdateListenerProcess, PageCommandsReachTheListenerThroughTheDispatcher) {
  const fs::path token_file = update_listener_token_path(sandbox_.data_dir());
  // A token left by a listener that has gone.
  ASSERT_TRUE(write_update_listener_token(token_file, std::string(48, 'A')).ok());
  EXPECT_TRUE(page_call("trigger_host_update_command").starts_with("error Host update listener unavailable: "));

  std::unique_ptr<test::ReleaseServer> server = test::ReleaseServer::on_build_port();
  server->set_answer("/latest.json", test::ReleaseAnswer{.body = R"({"version":"0.3.9"})"});
  const auto listener = start();
  EXPECT_EQ(page_call("trigger_host_update_command"), R"(ok "already latest")");
  server->set_answer("/latest.json", test::ReleaseAnswer{.body = R"({"version":"0.4.0"})"});
  server->set_answer("/v0.4.0/manifest.json", test::ReleaseAnswer{.body = R"({"version":"0.4.0","platforms":{}})"});
  EXPECT_EQ(page_call("trigger_host_update_command"), "error no download url");

  // A token the group may read is refused before any request is made.
  fs::permissions(token_file, fs::perms(0640));
  EXPECT_EQ(page_call("trigger_host_update_command"), "error update listener token is not private to this user");
  fs::permissions(token_file, fs::perms(0600));
  const std::string real = test::read_text(token_file);
  fs::remove(token_file);
  fs::create_symlink(sandbox_.root() / "elsewhere", token_file);
  test::write_text(sandbox_.root() / "elsewhere", real);
  EXPECT_TRUE(page_call("trigger_host_update_command").starts_with("error Failed to read update listener token: "));

  // This process's executable is the one it started from.
  EXPECT_EQ(page_call("get_desktop_restart_state_command"),
            R"(ok {"runningVersion":"0.3.9","installedVersion":null,"restartRequired":false})");
  EXPECT_EQ(page_call("restart_desktop_app_command"), "error Quorvel Hub is already running the installed version");
}

}  // namespace
}  // namespace qz
