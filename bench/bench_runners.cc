// The inference-runner setup, timed (release build):
//
//   qz_bench_runners fast [runs]    Ollama answers on 11434 (a loopback
//       stand-in), no nvidia-smi: wall time of the whole setup with the
//       default runners, per run (the first is cold).
//   qz_bench_runners ready [runs]   Ollama absent at first; the installer (a
//       stand-in) makes a loopback Ollama start listening after a delay that
//       varies from run to run: from its first 2xx answer, and from the
//       moment it listens, to the setup's return (p50, p99, max).
//   qz_bench_runners probe [calls]  probe_runner_endpoint on a closed
//       loopback port against a bare connect(), alternating blocks of 100 in
//       the same run (p50, p99, max per call).
//
// Runs with a temporary HOME and XDG folders; port 11434 (and, for `fast`,
// 8002-8010 of the vLLM runner) must be free. The processes the fast road
// starts are counted by bench/runners.sh under strace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/installers/inference_runners.h"
#include "core/installers/runner_support.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kOllamaPort = 11434;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A loopback Ollama: answers every request with 200 and an empty model list,
// one connection at a time, and notes when it first answered.
struct StandInOllama {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<Clock::rep> first_answer{0};
  Clock::time_point listening{};

  bool listen_now() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kOllamaPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      std::fprintf(stderr, "port %u is taken: %s\n", kOllamaPort, std::strerror(errno));
      return false;
    }
    listening = Clock::now();
    thread = std::thread([this] { serve(); });
    return true;
  }

  void serve() {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping) return;
        continue;
      }
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      static constexpr std::string_view kReply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
          "{\"models\":[]}";
      (void)::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      Clock::rep none = 0;
      first_answer.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
      ::close(c);
    }
  }

  void stop() {
    if (fd < 0) return;
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
    fd = -1;
  }

  ~StandInOllama() { stop(); }
};

struct Summary {
  double p50, p99, max;
};

Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

fs::path make_home() {
  std::string dir = (fs::temp_directory_path() / "qz-bench-runners-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  return dir;
}

std::string states(const std::vector<qz::RunnerResult>& results) {
  std::string out;
  for (const auto& r : results) out += r.runner + "=" + std::string(qz::runner_state_name(r.state)) + " ";
  return out;
}

int fast(int runs) {
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    if (fs::exists(fs::path(dir) / "nvidia-smi")) std::fprintf(stderr, "warning: %s/nvidia-smi exists\n", dir);
  }
  const fs::path home = make_home();
  StandInOllama ollama;
  if (!ollama.listen_now()) return 1;
  std::vector<double> walls;
  std::string seen;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const std::vector<qz::RunnerResult> results = qz::install_inference_runners_blocking(home / "hub", {});
    walls.push_back(ms_between(t0, Clock::now()));
    seen = states(results);
  }
  ollama.stop();
  std::printf("fast road: %s\n", seen.c_str());
  std::printf("  first run %.2f ms", walls.front());
  if (walls.size() > 1) {
    const Summary s = summarize(std::vector<double>(walls.begin() + 1, walls.end()));
    std::printf("; later runs p50 %.2f ms, max %.2f ms", s.p50, s.max);
  }
  std::printf(" (goal < 200 ms)\n");
  fs::remove_all(home);
  return 0;
}

// The installer stand-in of the `ready` road: Ollama comes up this long
// after the installer returned.
std::chrono::milliseconds g_start_delay{0};
StandInOllama* g_ollama = nullptr;
std::thread g_starter;

qz::Result<std::string> install_stand_in() {
  g_starter = std::thread([] {
    std::this_thread::sleep_for(g_start_delay);
    g_ollama->listen_now();
  });
  return std::string("Ollama installed. The API is available at http://127.0.0.1:11434.");
}

int ready(int runs) {
  const fs::path home = make_home();
  qz::set_ollama_installer_for_testing(install_stand_in);
  std::vector<double> from_answer, from_listen;
  for (int i = 0; i < runs; ++i) {
    StandInOllama ollama;
    g_ollama = &ollama;
    // Spread over more than one poll period, so every phase of the wait is met.
    g_start_delay = std::chrono::milliseconds(50 + (i * 1009) % 1000);
    const std::vector<qz::RunnerResult> results = qz::install_inference_runners_blocking(home / "hub", {"ollama"});
    const auto returned = Clock::now();
    g_starter.join();
    if (results.size() != 1 || results[0].state != qz::RunnerState::installed_and_started) {
      std::fprintf(stderr, "unexpected outcome: %s\n", states(results).c_str());
      return 1;
    }
    const Clock::time_point answered{Clock::duration(ollama.first_answer.load())};
    from_answer.push_back(ms_between(answered, returned));
    from_listen.push_back(ms_between(ollama.listening, returned));
  }
  const Summary a = summarize(from_answer);
  const Summary l = summarize(from_listen);
  std::printf("readiness, %d runs (goal <= 600 ms):\n", runs);
  std::printf("  first 2xx -> return: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", a.p50, a.p99, a.max);
  std::printf("  listening -> return: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", l.p50, l.p99, l.max);
  fs::remove_all(home);
  return 0;
}

int probe(int calls) {
  // Bound but not listening: connections are refused, and nobody else can
  // take the port meanwhile.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 1;
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  std::vector<double> probes, connects;
  // The first probe also sets up the HTTP library once for the process.
  const auto first = Clock::now();
  int answered = qz::probe_runner_endpoint(port, "/api/tags") ? 1 : 0;
  const double first_ms = ms_between(first, Clock::now());
  for (int done = 0; done < calls; done += 100) {
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Clock::now();
      answered += qz::probe_runner_endpoint(port, "/api/tags") ? 1 : 0;
      probes.push_back(ms_between(t0, Clock::now()));
    }
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Clock::now();
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      answered += ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
      ::close(fd);
      connects.push_back(ms_between(t0, Clock::now()));
    }
  }
  ::close(held);
  if (answered != 0) std::fprintf(stderr, "warning: %d calls reached a listener\n", answered);
  const Summary p = summarize(probes);
  const Summary c = summarize(connects);
  std::printf("closed port, %zu calls each after a first probe of %.3f ms (goal: probe < 5 ms):\n", probes.size(),
              first_ms);
  std::printf("  probe_runner_endpoint: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", p.p50, p.p99, p.max);
  std::printf("  bare connect():        p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", c.p50, c.p99, c.max);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "fast") return fast(n > 0 ? n : 5);
  if (mode == "ready") return ready(n > 0 ? n : 20);
  if (mode == "probe") return probe(n > 0 ? n : 2000);
  std::fprintf(stderr, "usage: qz_bench_runners fast|ready|probe [count]\n");
  return 2;
}
