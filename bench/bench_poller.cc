// What the tray's health poller costs while the Hub answers: the process's
// CPU time over a window with the application's runtime idle, then over the
// same window with the poller running at its real period against a loopback
// server that plays the Hub API (in this process, so its share is counted
// too). Usage: qz_bench_poller [seconds]
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/health_poller.h"
#include "core/runtime/runtime.h"

namespace fs = std::filesystem;

namespace {

// The Hub API: every request on 127.0.0.1 answered 200 with an empty body.
struct LoopbackHub {
  int fd = -1;
  int port = 0;
  std::atomic<long> requests{0};

  bool listen() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) return false;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        char buffer[4096];
        // One read holds the whole GET of the poller.
        if (::read(client, buffer, sizeof buffer) > 0) {
          static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)::write(client, answer, sizeof answer - 1);
          ++requests;
        }
        ::close(client);
      }
    }).detach();
    return true;
  }
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double cpu_over(std::chrono::seconds window) {
  const double before = cpu_seconds();
  std::this_thread::sleep_for(window);
  return cpu_seconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds window(argc > 1 ? std::atoi(argv[1]) : 120);
  std::string templ = (fs::temp_directory_path() / "qz-bench-poller-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path home = fs::path(templ) / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

  LoopbackHub hub;
  if (!hub.listen()) return 1;
  const qz::HubPaths paths = qz::default_hub_paths(home / ".local/share/quorvel-hub");
  fs::create_directories(paths.data_dir);
  {
    FILE* env = std::fopen(paths.env_file.c_str(), "w");
    if (env == nullptr) return 1;
    std::fprintf(env, "API_PORT=%d\n", hub.port);
    std::fclose(env);
  }
  qz::runtime::Runtime& rt = qz::runtime::app_runtime();
  rt.spawn([] {});

  const double idle = cpu_over(window);
  qz::start_tray_health_poller({.paths = paths, .set_items = [](const auto&) {}});
  const double polling = cpu_over(window);

  std::printf("window %lld s: runtime idle %.3f s CPU; poller with the Hub answering %.3f s CPU (%ld requests)\n",
              static_cast<long long>(window.count()), idle, polling, hub.requests.load());
  std::fflush(stdout);
  fs::remove_all(templ);
  ::_exit(0);
}
