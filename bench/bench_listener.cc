// Latency of the update listener's `GET /health` next to a bare loopback
// server that accepts, reads the request head, sends the same reply bytes and
// closes, measured in the same run with the same clients.
//
//   qz_bench_listener <quorvel-hub> [requests] [clients]
//
// The listener runs with a temporary HOME and XDG folders and takes port
// 17400, which must be free. Each request is a new connection, as the
// protocol has it; the figures are per request, connect to close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nok";

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

// The bare server: one thread, accept, read to the head end, reply, close.
struct BareServer {
  int fd = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};

  BareServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~BareServer() {
    stop = true;
    ::close(connect_to(port));
    thread.join();
    ::close(fd);
  }
};

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  int wrong = 0;
};

Figures measure(int port, const std::string& request, int requests, int clients) {
  std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < requests / clients; ++i) {
        const auto start = Clock::now();
        const std::string reply = exchange(port, request);
        per[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply != kReply) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  return Figures{at(0.50), at(0.99), wrong.load()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quorvel-hub> [requests] [clients]\n", argv[0]);
    return 2;
  }
  const int requests = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/qz-bench-listener-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::setenv(name, root.c_str(), 1);
  char* child_argv[] = {argv[1], const_cast<char*>("--update-listener"), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  const fs::path token_file = root / "quorvel-hub" / "state" / "update-listener.token";
  std::string token;
  for (int i = 0; i < 500 && token.size() != 48; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(token_file);
    std::getline(in, token);
  }
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  for (int i = 0; i < 500 && exchange(17400, request) != kReply; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  BareServer bare;
  // Alternate halves so that both servers see the same machine load.
  Figures listener_a = measure(17400, request, requests / 2, clients);
  Figures bare_a = measure(bare.port, request, requests / 2, clients);
  Figures bare_b = measure(bare.port, request, requests / 2, clients);
  Figures listener_b = measure(17400, request, requests / 2, clients);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(root);

  std::printf("GET /health, %d requests, %d clients (two halves each)\n", requests, clients);
  std::printf("  listener: p50 %.0f / %.0f us, p99 %.0f / %.0f us, wrong replies %d\n", listener_a.p50_us,
              listener_b.p50_us, listener_a.p99_us, listener_b.p99_us, listener_a.wrong + listener_b.wrong);
  std::printf("  bare:     p50 %.0f / %.0f us, p99 %.0f / %.0f us, wrong replies %d\n", bare_a.p50_us, bare_b.p50_us,
              bare_a.p99_us, bare_b.p99_us, bare_a.wrong + bare_b.wrong);
  return 0;
}
