// discover_hubs as the page calls it: one whole discovery per call, each its
// own browser for the full window.
//
//   qz_bench_discover [calls]
//
// Run inside the private avahi network of the tests, with one Hub published,
// e.g. as root:
//   unshare -n -m bash src/core/commands/testdata/avahi_namespace.sh bash -c 'avahi-publish -s hub _qz-hub._tcp 5002 &
//   sleep 1; build/release/bench/qz_bench_discover 20'
// Prints each call's answer time and list, then p50 and p99.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/commands/discovery.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto urls = qz::discover_hub_urls();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!urls) {
      fmt::print(stderr, "{}\n", urls.error());
      return 1;
    }
    fmt::print("call {} ms={:.0f} {}\n", i + 1, ms.back(), *urls);
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  fmt::print("p50 {:.0f} ms, p99 {:.0f} ms over {} calls\n", at(0.5), at(0.99), ms.size());
  return 0;
}
