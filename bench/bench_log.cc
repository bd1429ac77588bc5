// Throughput of write_log as the Hub uses it: every entry opens, appends and
// closes the file after a size check, and the file rotates at 5 MiB.
//
//   qz_bench_log [entries]    (default 200000)
//
// Runs the entries on one thread, then spread over eight threads, each into a
// fresh temporary folder, and prints entries per second.
#include <stdlib.h>  // mkdtemp

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log/logging.h"

namespace fs = std::filesystem;

namespace {

// About 100 bytes, like a typical start-up line.
constexpr std::string_view kMessage =
    "Container quorvel-hub-db is healthy after 3 checks; continuing with the broker at 127.0.0.1:5672";

bool run(const fs::path& base, int threads, long entries) {
  bool ok = true;
  auto work = [&](long count) {
    for (long i = 0; i < count; ++i) {
      if (!qz::append_log_entry(base, "hub.start", kMessage).ok()) ok = false;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    const long share = entries / threads + (t < entries % threads ? 1 : 0);
    pool.emplace_back(work, share);
  }
  for (auto& th : pool) th.join();
  return ok;
}

int rotated_copies(const fs::path& base) {
  int n = 0;
  for (int i = 1; i <= 3; ++i) n += fs::exists(base / "logs" / fmt::format("desktop.log.{}", i)) ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  long entries = 200000;
  if (argc > 1) {
    char* end = nullptr;
    entries = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || entries <= 0) {
      std::fprintf(stderr, "usage: %s [entries]\n", argv[0]);
      return 2;
    }
  }

  std::string templ = (fs::temp_directory_path() / "qz-bench-log-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = templ;

  int status = 0;
  for (const int threads : {1, 8}) {
    const fs::path base = root / fmt::format("threads-{}", threads);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run(base, threads, entries);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    fmt::print("{} thread{}: {} entries in {:.3f} s = {:.0f} entries/s ({} rotated copies){}\n", threads,
               threads == 1 ? "" : "s", entries, took.count(), static_cast<double>(entries) / took.count(),
               rotated_copies(base), ok ? "" : " [some writes failed]");
    if (!ok) status = 1;
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
