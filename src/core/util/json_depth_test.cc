/*
 * Checks the depth scan with texts at, just past and far beyond the limit, and that
 * parse_json_bounded discards whatever the scan refuses.
 */
#include "core/util/json_depth.h"

#include <string>

#include <gtest/gtest.h>

namespace qz {
namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonDepth, NestingPastTheLimitIsInvalid) {
  const std::string in_string = "[\"" + std::string(2000, '[') + "\"]";
  // The text starts with an escaped quote inside a string; a scan that took it for the end would
  // count the 2000 braces.
  const std::string escaped_quote = "[\"\\\"" + std::string(2000, '{') + "\"]";
  // In the mixed case 513 / 2 + 1 gives 257 pairs, so 514 levels. The siblings reach 1 + 511 = 512
  // each, which is still within the limit.
  const struct {
    const char* why;
    std::string text;
    bool within;
  } cases[] = {
      {"scalar", "42", true},
      {"at the limit", nested(MAX_JSON_DEPTH), true},
      {"one past", nested(MAX_JSON_DEPTH + 1), false},
      {"objects count too", nested(MAX_JSON_DEPTH + 1, "{\"a\":", "}"), false},
      {"arrays and objects mixed", nested((MAX_JSON_DEPTH + 1) / 2 + 1, "[{\"k\":", "}]"), false},
      {"siblings do not add up", "[" + nested(MAX_JSON_DEPTH - 1) + "," + nested(MAX_JSON_DEPTH - 1) + "]", true},
      {"a hostile file", std::string(100000, '['), false},
      {"brackets in a string", in_string, true},
      {"an escaped quote keeps the string open", escaped_quote, true},
      {"stray closers buy no depth", std::string(1000, ']') + nested(MAX_JSON_DEPTH + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(json_depth_within_limit(c.text), c.within);
    if (!c.within) {
      EXPECT_TRUE(parse_json_bounded(c.text).is_discarded());
    }
  }
  EXPECT_EQ(parse_json_bounded(in_string), nlohmann::json::array({std::string(2000, '[')}));
  EXPECT_TRUE(parse_json_bounded("{not json").is_discarded());
}

}  // namespace
}  // namespace qz
