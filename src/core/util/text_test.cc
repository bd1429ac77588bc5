/*
 * Pins the exact output of the text helpers, mostly through tables of input and expected result.
 * The cases sit at the edges: malformed UTF-8, the 50,000-character limit, silent streams and
 * empty parts. Sizes are checked in bytes where the code counts characters, so a mix-up of the two
 * shows.
 */
#include "core/util/text.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\f x \n", "x"},
      {"\u00a0\u2003x\u3000\u2028", "x"},  // no-break, em space, ideographic, line separator
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\u0085x", "x"},                    // next line
      {"\xff x \xff", "\xff x \xff"},      // invalid bytes are kept
      {"\u00e9 ", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

// The number of U+FFFD shows how many bytes each step skipped: one for a cut-off sequence, but one
// per byte where the second byte can't follow the lead.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD"},  // truncated 3-byte sequence: one replacement
      {"\xe2\x82x", "\uFFFDx"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong: each byte
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
  EXPECT_TRUE(is_valid_utf8("\u00e9\u2192"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
}

TEST(TruncateOutput, CutsAtFiftyThousandCharacters) {
  EXPECT_EQ(truncate_output("   "), "");
  const std::string exact(50000, 'a');
  // The outer white space goes before counting, so this text is exactly at the limit and stays
  // uncut.
  EXPECT_EQ(truncate_output(" " + exact + "\n"), exact);
  EXPECT_EQ(truncate_output(exact + "b"), exact + "\u2026 [truncated 1 chars]");

  // Multi-byte characters count once and are never split.
  std::string wide;
  for (int i = 0; i < 50002; ++i) wide += "\u00e9";
  const std::string cut = truncate_output(wide);
  // Each character here takes two bytes, so the 50,000 kept ones fill 100,000 bytes and the notice
  // starts right after them.
  EXPECT_EQ(cut.substr(0, 100000), wide.substr(0, 100000));
  EXPECT_EQ(cut.substr(100000), "\u2026 [truncated 2 chars]");
}

TEST(SummarizeOutput, LabelsOnlyWhenBothStreamsSpeak) {
  // A stream of white space alone is empty after trimming, so the other one appears without a
  // label.
  EXPECT_EQ(summarize_output(" out \n", " \t"), "out");
  EXPECT_EQ(summarize_output("", "err\n"), "err");
  EXPECT_EQ(summarize_output("o", "e"), "stdout: o | stderr: e");
  EXPECT_EQ(summarize_output("\n", ""), "");
}

TEST(ViewLogsHint, AppendsHintUnchanged) {
  // The reason is not trimmed: its own trailing space and the one before the hint both stay.
  EXPECT_EQ(with_view_logs_hint("Hub failed to start. "),
            "Hub failed to start.  Open tray \u2192 View Logs for details.");
  EXPECT_EQ(with_view_logs_hint("Stop failed."), "Stop failed. Open tray \u2192 View Logs for details.");
}

// Empty parts count: callers judge each part (an empty version identifier, an
// empty PATH entry) and must see them.
TEST(Split, KeepsEveryPartEmptyOnesToo) {
  using Parts = std::vector<std::string_view>;
  const struct {
    std::string_view in;
    Parts out;
  } cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a.b.c", {"a", "b", "c"}}, {".a..", {"", "a", "", ""}}, {".", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, '.'), c.out) << c.in;
}

TEST(HexDigest, LowerCasePairsInByteOrder) {
  std::array<unsigned char, 32> zero{};
  EXPECT_EQ(hex_digest(zero), std::string(64, '0'));
  std::array<unsigned char, 32> d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  const std::string hex = hex_digest(d);
  // Byte 0 fills digits 0 and 1, and byte 31 digits 62 and 63; 0x0F keeps its leading zero.
  EXPECT_EQ(hex.substr(0, 2), "ab");
  EXPECT_EQ(hex.substr(62), "0f");
}

}  // namespace
}  // namespace qz
