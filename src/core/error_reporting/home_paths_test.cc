#include "core/error_reporting/home_paths.h"

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/error_reporting/scrubber.h"

namespace qz {
namespace {

// The path patterns as regular expressions, "\s" spelled as Unicode white
// space, applied in order with a global replacement: the reference the
// scrubber's own matching must agree with.
std::string replace_paths_with_regexes(std::string s) {
  const std::string ws =
      R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
  const std::pair<std::string, std::string> patterns[] = {
      // A name with blanks only when a separator or a double quote follows
      // it, which stays.
      {R"([A-Za-z]:(?:\\+|/)[Uu][Ss][Ee][Rr][Ss][\\/]+(?:[^\\/"*:<>?|)" + ws + R"(]+(?: +[^\\/"*:<>?|)" + ws +
           R"(]+)+([\\/"])|[^\\/")" + ws + "]+)",
       "~\\1"},
      // A double quote or a backslash ends every user name and path.
      {"/Users/+[^/\"\\\\" + ws + "]+", "~"},
      {"/home/+[^/\"\\\\" + ws + "]+", "~"},
      {"Library/Application Support/[^\"\\\\" + ws + "]+", "…/Application Support/…"},
  };
  static const std::vector<std::unique_ptr<RE2>> compiled = [&] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const auto& entry : patterns) out.push_back(std::make_unique<RE2>(entry.first));
    return out;
  }();
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    EXPECT_TRUE(compiled[i]->ok()) << patterns[i].first;
    RE2::GlobalReplace(&s, *compiled[i], patterns[i].second);
  }
  return s;
}

TEST(ScrubString, PathsAgreeWithTheirRegularExpressions) {
  // Fragments that make and break path matches, and never a secret.
  const char* fragments[] = {"/Users/",    "/home/",   "C:",
                             "z:",         "1:",       ":\\Users\\",
                             "\\Users\\",  ":/Users/", "Library/Application Support/",
                             "/",          "\\",       " ",
                             "\u00A0",     "\u2028",   "\u3000",
                             "\u0085",     "x",        "é",
                             "~",          "Users",    "\t",
                             "\u1680x",    "\u200B",   "c:\\\\users",
                             "uSers",      "\\\\",     "\"",
                             "John Smith", "*",        "/Users//",
                             "file:///",   "D:",       "\\\"",
                             "\\u0022"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> fragment(0, std::size(fragments) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += fragments[fragment(rng)];
    const std::string expected = replace_paths_with_regexes(text);
    const std::string once = scrub_string(text);
    ASSERT_EQ(once, expected) << "input: " << text;
    ASSERT_EQ(scrub_string(once), once) << "input: " << text;
  }
}

}  // namespace
}  // namespace qz
