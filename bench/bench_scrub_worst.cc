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
#include <string>
#include <vector>

#include "scrub_growth.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<qz::bench::GrowingShape> shapes;
  for (const Shape& shape : kShapes)
    shapes.push_back({shape.name, [&shape](std::size_t size) { return make(shape, size); }});
  return qz::bench::print_scrub_growth(argc, argv, 4096, shapes);
}
