// The scrubber's time on the shapes that cost it the most per character,
// from 64 KB to 4 MB: a keyword followed by a long run of separators that
// holds a quote after quote (empty strings and colons, plainly, escaped and
// as JSON "\u" escapes), quoted values that open and close without end, and
// apostrophes with blanks after them. Each text is scrubbed whole by
// scrub_string.
//
//   qz_bench_scrub_worst [largest-KB] [rounds]    (defaults 4096 and 3)
//
// Sizes double from 64 KB to the largest; each figure is the fastest of the
// rounds, with its time per KB, which stays flat while the time is linear.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/error_reporting/scrubber.h"

namespace {

struct Shape {
  const char* name;
  const char* first;  // once, at the start
  const char* unit;   // then as often as the size allows
};

constexpr Shape kShapes[] = {
    {R"(password= then "": repeated)", "password=", R"("":)"},
    {R"(password= then \"\": repeated)", "password=", R"(\"\":)"},
    {R"(password= then \u0022\u0022: repeated)", "password=", R"(\u0022\u0022:)"},
    {R"(password= then \\\"\\\": repeated (JSON in JSON in JSON))", "password=", R"(\\\"\\\":)"},
    {R"(password= then ="" repeated)", "password=", R"(="")"},
    {R"(token and a blank, then "": repeated)", "token ", R"("":)"},
    {R"(inside a JSON string: password= then ":" repeated)", R"({"m":"password=)", R"(":")"},
    {R"(password= then '': repeated)", "password=", "'':"},
    {R"(password= then ' ' repeated)", "password=", "' '"},
    {R"("token:' repeated)", "", R"("token:')"},
    {R"("}"token="a and a blank, repeated)", "", R"("}"token="a )"},
};

std::string make(const Shape& shape, std::size_t size) {
  std::string s = shape.first;
  const std::string unit = shape.unit;
  s.reserve(size + unit.size());
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

double best_seconds(const std::string& text, int rounds) {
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

}  // namespace

int main(int argc, char** argv) {
  long largest_kb = 4096;
  int rounds = 3;
  if (argc > 1) largest_kb = std::strtol(argv[1], nullptr, 10);
  if (argc > 2) rounds = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  if (largest_kb < 64 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [largest-KB (at least 64)] [rounds]\n", argv[0]);
    return 2;
  }
  for (const Shape& shape : kShapes) {
    fmt::print("{}\n", shape.name);
    for (long kb = 64; kb <= largest_kb; kb *= 2) {
      const std::string text = make(shape, static_cast<std::size_t>(kb) * 1024);
      const double took = best_seconds(text, rounds);
      fmt::print("  {:>5} KB: {:>10.4f} s  ({:.2f} us per KB)\n", kb, took, took * 1e6 / static_cast<double>(kb));
      std::fflush(stdout);
    }
  }
  return 0;
}
