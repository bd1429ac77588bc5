// Latency of the update listener's `GET /health` next to a bare loopback
// server that accepts, reads the request head, sends the same reply bytes and
// closes, measured in the same run with the same client code.
//
//   qz_bench_listener <quorvel-hub> [requests] [clients] [rounds]
//
// The listener runs with a temporary HOME and XDG folders and takes port
// 17400, which must be free (another listener there is reported, not
// measured). The bare server is a process of its own too, on a port the
// system picks. Each request is a new connection, as the protocol has it;
// the figures are per request, connect to close. The requests of each
// server are split into rounds that alternate between the two servers (the
// order flips every round), so that both see the same machine load; the
// percentiles are over all rounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenerPort = 17400;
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

// One request on a new connection, read to the close: the client of both
// servers.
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

// The bare server, in a child process: one thread, accept, read to the head
// end, one send of the reply, close. Bound like the listener, on every IPv4
// interface. Returns the child and its port.
pid_t start_bare_server(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // Forked before the benchmark starts any thread.
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(fd);
    return pid;
  }
  // Ends with the benchmark, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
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
}

struct Samples {
  std::vector<double> micros;
  int wrong = 0;
};

// `requests` requests spread over `clients` threads that each send theirs
// one after the other; every latency is added to `into`.
void measure(int port, const std::string& request, int requests, int clients, Samples& into) {
  std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = c; i < requests; i += clients) {
        const auto start = Clock::now();
        const std::string reply = exchange(port, request);
        per[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply != kReply) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& v : per) into.micros.insert(into.micros.end(), v.begin(), v.end());
  into.wrong += wrong.load();
}

double percentile(std::vector<double> all, double q) {
  if (all.empty()) return 0;
  std::sort(all.begin(), all.end());
  return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quorvel-hub> [requests] [clients] [rounds]\n", argv[0]);
    return 2;
  }
  const int requests = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 10;
  if (requests < 1 || clients < 1 || rounds < 1) {
    std::fprintf(stderr, "requests, clients and rounds must be positive\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  int bare_port = 0;
  const pid_t bare = start_bare_server(bare_port);
  if (bare < 0) {
    std::perror("bare server");
    return 1;
  }

  char tmpl[] = "/tmp/qz-bench-listener-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::setenv(name, root.c_str(), 1);
  char* child_argv[] = {argv[1], const_cast<char*>("--update-listener"), nullptr};
  pid_t listener = -1;
  if (::posix_spawn(&listener, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  const auto stop = [&] {
    for (const pid_t pid : {listener, bare}) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root);
  };

  const fs::path token_file = root / "quorvel-hub" / "state" / "update-listener.token";
  std::string token;
  for (int i = 0; i < 500 && token.size() != 48; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(token_file);
    std::getline(in, token);
  }
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  bool answered = false;
  for (int i = 0; i < 500 && !(answered = exchange(kListenerPort, request) == kReply); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!answered) {
    // Another process holds the port: its figures would not be ours.
    std::fprintf(stderr, "the listener started here does not answer on port %d\n", kListenerPort);
    stop();
    return 1;
  }

  // Warm-up, not counted: both servers' first connections.
  Samples ignored;
  measure(kListenerPort, request, 100, clients, ignored);
  measure(bare_port, request, 100, clients, ignored);

  Samples on_listener;
  Samples on_bare;
  for (int r = 0; r < rounds; ++r) {
    const int share = requests / rounds + (r < requests % rounds ? 1 : 0);
    if (r % 2 == 0) {
      measure(kListenerPort, request, share, clients, on_listener);
      measure(bare_port, request, share, clients, on_bare);
    } else {
      measure(bare_port, request, share, clients, on_bare);
      measure(kListenerPort, request, share, clients, on_listener);
    }
  }
  stop();

  const double listener_p99 = percentile(on_listener.micros, 0.99);
  const double bare_p99 = percentile(on_bare.micros, 0.99);
  std::printf("GET /health, %d requests per server, %d clients, %d alternating rounds\n", requests, clients, rounds);
  std::printf("  listener: p50 %.0f us, p99 %.0f us, wrong replies %d\n", percentile(on_listener.micros, 0.50),
              listener_p99, on_listener.wrong);
  std::printf("  bare:     p50 %.0f us, p99 %.0f us, wrong replies %d\n", percentile(on_bare.micros, 0.50), bare_p99,
              on_bare.wrong);
  std::printf("  p99 listener / bare: %.2f\n", bare_p99 > 0 ? listener_p99 / bare_p99 : 0.0);
  return 0;
}
