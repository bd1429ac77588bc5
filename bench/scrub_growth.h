// How the scrubber's time grows with the size of its text, for the scrub
// benchmarks: each shape is made at sizes doubling from 64 KB to the largest
// asked for and scrubbed whole by scrub_string; each figure is the fastest
// of the rounds, with its time per KB, which stays flat while the time is
// linear.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error_reporting/scrubber.h"

namespace qz::bench {

struct GrowingShape {
  std::string name;
  std::function<std::string(std::size_t)> make;  // a text of at most that many bytes
};

inline double best_scrub_seconds(const std::string& text, int rounds) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = qz::scrub_string(text);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out.empty() && !text.empty()) std::fprintf(stderr, "empty result\n");
    best = std::min(best, took);
  }
  return best;
}

// The benchmark's main: `[largest-KB] [rounds]` from argv (defaults
// `default_kb` and 3), then every shape's figures.
inline int print_scrub_growth(int argc, char** argv, long default_kb, const std::vector<GrowingShape>& shapes) {
  long largest_kb = default_kb;
  int rounds = 3;
  if (argc > 1) largest_kb = std::strtol(argv[1], nullptr, 10);
  if (argc > 2) rounds = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  if (largest_kb < 64 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [largest-KB (at least 64)] [rounds]\n", argv[0]);
    return 2;
  }
  for (const GrowingShape& shape : shapes) {
    fmt::print("{}\n", shape.name);
    for (long kb = 64; kb <= largest_kb; kb *= 2) {
      const std::string text = shape.make(static_cast<std::size_t>(kb) * 1024);
      const double took = best_scrub_seconds(text, rounds);
      fmt::print("  {:>5} KB: {:>10.4f} s  ({:.2f} us per KB)\n", kb, took, took * 1e6 / static_cast<double>(kb));
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace qz::bench
