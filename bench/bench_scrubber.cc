// Cost of error reporting: the scrubber on a realistic event, and the desktop
// log with reporting on against reporting off, in the same run.
//
//   qz_bench_scrubber [events] [log-lines]    (defaults 20000 and 100000)
//
// The event has a 2 KB message with a home path and a credential, 20
// breadcrumbs, tags, a user and contexts. Reporting on sends to a loopback
// port where nothing listens, so events are built, queued and dropped as
// they would be with the network down; consent is read from a missing
// settings file (allowed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>  // mkdtemp
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error_reporting/client.h"
#include "core/error_reporting/consent.h"
#include "core/error_reporting/init.h"
#include "core/error_reporting/scrubber.h"
#include "core/log/logging.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

qz::Event realistic_event() {
  std::string message =
      "hub.start: Compose failed for /Users/alice/Projects/quorvel/docker-compose.prod.yml: password=hunter2 ";
  while (message.size() < 2048) {
    message +=
        "service qz-db exited with code 1 while waiting for health; see /Users/alice/Library/Application "
        "Support/quorvel-hub/logs/desktop.log for details. ";
  }
  message.resize(2048);

  json crumbs = json::array();
  for (int i = 0; i < 20; ++i) {
    crumbs.push_back({{"timestamp", 1.7e9 + i},
                      {"type", "default"},
                      {"category", "hub.start"},
                      {"level", i % 5 == 0 ? "warning" : "info"},
                      {"message", fmt::format("Step {}: running docker compose -f /Users/alice/qz/compose.yml up -d "
                                              "--wait (attempt {} of 3, token=abc{})",
                                              i, i % 3 + 1, i)}});
  }
  return json{{"event_id", "0123456789abcdef0123456789abcdef"},
              {"timestamp", 1.7e9},
              {"platform", "native"},
              {"level", "error"},
              {"message", message},
              {"release", "quorvel-hub-desktop@v0.3.9"},
              {"environment", "production"},
              {"server_name", "[redacted]"},
              {"tags",
               {{"device_id", "3f0c9e4a-1d2b-4c5e-8f7a-9b0c1d2e3f4a"},
                {"deployment_version", "v0.3.9"},
                {"qz_portal_url", "https://portal.quorvel.dev"},
                {"hub_image", "ghcr.io/tarvex/qz-hub:0.3.9"}}},
              {"user", {{"id", "3f0c9e4a-1d2b-4c5e-8f7a-9b0c1d2e3f4a"}}},
              {"contexts", {{"os", {{"name", "Darwin"}, {"version", "24.1.0"}}}, {"device", {{"arch", "arm64"}}}}},
              {"fingerprint", {"hub.start", "compose failed for <path> password=hunter"}},
              {"breadcrumbs", {{"values", crumbs}}}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Lines as a busy start logs them: mostly progress, and one failure in
// twenty, out of ten recurring problems.
double log_lines_per_second(const fs::path& base, long lines, const char* label) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < lines; ++i) {
    if (i % 20 == 19) {
      qz::write_log(base, "hub.start",
                    fmt::format("Container qz-db-{} failed its health check at /Users/alice/x", (i / 20) % 10));
    } else {
      qz::write_log(base, "hub.start",
                    "Container quorvel-hub-db is healthy after 3 checks; continuing with the broker at "
                    "127.0.0.1:5672");
    }
  }
  const double took = seconds_since(start);
  const double rate = static_cast<double>(lines) / took;
  fmt::print("  logging, reporting {:<3}: {} lines in {:.3f} s = {:.0f} lines/s\n", label, lines, took, rate);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  long events = 20000;
  long lines = 100000;
  if (argc > 1) events = std::strtol(argv[1], nullptr, 10);
  if (argc > 2) lines = std::strtol(argv[2], nullptr, 10);
  if (events <= 0 || lines <= 0) {
    std::fprintf(stderr, "usage: %s [events] [log-lines]\n", argv[0]);
    return 2;
  }

  std::string templ = (fs::temp_directory_path() / "qz-bench-scrub-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = templ;

  // Scrubber throughput; the consent check of the hook is part of it.
  qz::set_consent_settings_path(root / "state" / "settings.json");
  const qz::Event event = realistic_event();
  // The client hands the hook its own event; the copies are made ahead, in
  // batches, so that only scrubbing is timed.
  constexpr long kBatch = 1000;
  std::size_t kept = 0;
  double took = 0;
  for (long done = 0; done < events; done += kBatch) {
    std::vector<qz::Event> batch(static_cast<std::size_t>(std::min(kBatch, events - done)), event);
    const auto start = std::chrono::steady_clock::now();
    for (qz::Event& e : batch) kept += qz::scrub_event_hook(std::move(e)).has_value() ? 1 : 0;
    took += seconds_since(start);
  }
  fmt::print("scrubber: {} events ({} bytes of JSON each) in {:.3f} s = {:.0f} events/s\n", events, event.dump().size(),
             took, static_cast<double>(events) / took);
  if (kept != static_cast<std::size_t>(events)) fmt::print("  [some events were dropped]\n");

  // Logging with reporting off, on, and off again.
  const fs::path off_base = root / "off";
  const fs::path on_base = root / "on";
  const double off = log_lines_per_second(off_base, lines, "off");
  const fs::path env_file = root / "env";
  {
    std::FILE* f = std::fopen(env_file.c_str(), "w");
    std::fprintf(f, "SENTRY_DSN=http://0123456789abcdef0123456789abcdef@127.0.0.1:%d/1\n", closed_port());
    std::fclose(f);
  }
  qz::init_error_reporting(env_file, root);
  if (qz::error_reporting_client() == nullptr) {
    std::fprintf(stderr, "error reporting did not start\n");
    return 1;
  }
  const double on = log_lines_per_second(on_base, lines, "on");
  qz::set_log_capture_hook(nullptr);
  const double off_again = log_lines_per_second(root / "off-again", lines, "off");
  fmt::print(
      "  reporting on costs {:.2f}x the time of reporting off (goal: at most 2x); {} events dropped by the "
      "full queue\n",
      ((off + off_again) / 2) / on, qz::error_reporting_client()->dropped_for_queue());

  qz::error_reporting_client()->close(std::chrono::milliseconds(0));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
