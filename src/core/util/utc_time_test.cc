/*
 * Checks parse_rfc3339 against two tables, one of texts with the moment they must give and one of
 * texts that must be refused, and checks utc_year where the offset moves a time across New Year.
 * Each failure prints the text that caused it.
 */
#include "core/util/utc_time.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

using namespace std::chrono;

// Builds the expected moment from calendar parts with chrono alone, so the parser is not compared
// with its own arithmetic.
UtcTime at(year_month_day date, seconds time_of_day, std::uint32_t nanos = 0) {
  return UtcTime{.seconds = sys_days{date} + time_of_day, .nanos = nanos};
}

TEST(ParseRfc3339, AcceptedFormsInUtc) {
  const auto d = 2026y / December / 17;
  const struct {
    const char* text;
    UtcTime want;
  } cases[] = {
      {"2026-12-17T04:44:18Z", at(d, 4h + 44min + 18s)},
      {"2026-12-17t04:44:18z", at(d, 4h + 44min + 18s)},
      {"2026-12-17 04:44:18Z", at(d, 4h + 44min + 18s)},
      {"2026-12-17T04:44:18.053317621Z", at(d, 4h + 44min + 18s, 53317621)},
      {"2026-12-17T04:44:18.5Z", at(d, 4h + 44min + 18s, 500000000)},
      {"2026-12-17T04:44:18.1234567891234Z", at(d, 4h + 44min + 18s, 123456789)},
      {"2026-12-17T06:44:18+02:00", at(d, 4h + 44min + 18s)},
      {"2026-12-16T23:14:18-05:30", at(d, 4h + 44min + 18s)},
      {"2024-02-29T00:00:00Z", at(2024y / February / 29, 0s)},
      {"0002-01-01T00:00:00Z", at(2y / January / 1, 0s)},
      {"0001-01-01T00:00:00Z", at(1y / January / 1, 0s)},
      {"2026-12-31T23:59:60Z", at(2027y / January / 1, 0s)},
  };
  for (const auto& c : cases) {
    const std::optional<UtcTime> got = parse_rfc3339(c.text);
    // Has to be an ASSERT: it leaves the test on an empty result, before the next line
    // dereferences it.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The offset decides the year in both cases: 00:30 at +01:00 is 23:30 UTC on the last day of
  // year 1, and 23:30 at -01:00 is 00:30 UTC in year 2.
  EXPECT_EQ(utc_year(*parse_rfc3339("0002-01-01T00:30:00+01:00")), 1);
  EXPECT_EQ(utc_year(*parse_rfc3339("0001-12-31T23:30:00-01:00")), 2);
}

TEST(ParseRfc3339, RejectedTexts) {
  // Most rows break one rule of an otherwise good text, such as a missing offset, a bare "." or a
  // trailing space.
  for (const char* text : {"",
                           "2026-12-17",
                           "2026-12-17T04:44:18",
                           "2026-12-17T04:44Z",
                           "2026-02-30T00:00:00Z",
                           "2025-02-29T00:00:00Z",
                           "2026-13-01T00:00:00Z",
                           "2026-12-17T24:00:00Z",
                           "2026-12-17T04:60:00Z",
                           "2026-12-17T04:44:61Z",
                           "2026-12-17T04:44:18.Z",
                           "2026-12-17T04:44:18+0200",
                           "2026-12-17T04:44:18+24:00",
                           "2026-12-17X04:44:18Z",
                           " 2026-12-17T04:44:18Z",
                           "2026-12-17T04:44:18Z ",
                           "2026-12-17T04:44:18ZZ",
                           "26-12-17T04:44:18Z",
                           "2026-1a-17T04:44:18Z",
                           "yesterday"}) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace qz
