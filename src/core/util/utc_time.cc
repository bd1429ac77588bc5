/*
 * Turns an RFC 3339 text into UTC seconds plus nanoseconds, and finds the calendar year of such a
 * moment. Date and time sit at fixed offsets, so parse_rfc3339 reads them by position, then walks
 * the fraction and the zone with a cursor that must stop exactly at the end of the text.
 */
#include "core/util/utc_time.h"

namespace qz {

namespace {

using namespace std::chrono;

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  const auto y = digits(s, 0, 4);
  const auto mo = digits(s, 5, 2);
  const auto d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2);
  const auto mi = digits(s, 14, 2);
  const auto se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (!at(s, 4, '-') || !at(s, 7, '-') || !at(s, 13, ':') || !at(s, 16, ':')) return std::nullopt;
  if (!at(s, 10, 'T') && !at(s, 10, 't') && !at(s, 10, ' ')) return std::nullopt;

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() knows month lengths and leap years, so 2025-02-29 is refused here.
  if (!date.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (at(s, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    // Weight of the first fraction digit: ".5" gives 500,000,000. After nine digits the weight has
    // divided down to 0, so further digits add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  seconds offset{0};
  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    const bool negative = s[pos] == '-';
    const auto oh = digits(s, pos + 1, 2);
    const auto om = digits(s, pos + 4, 2);
    if (!oh || !om || !at(s, pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (negative) offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const sys_seconds local = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*se};
  // A positive offset means local time is ahead of UTC, so it is subtracted: 06:44:18+02:00
  // becomes 04:44:18.
  return UtcTime{.seconds = local - offset, .nanos = nanos};
}

// floor rounds towards the past even before 1970. Truncation would move 0001-12-31T23:30 forward
// to the next day, and so into year 2.
int utc_year(const UtcTime& time) { return static_cast<int>(year_month_day{floor<days>(time.seconds)}.year()); }

}  // namespace qz
