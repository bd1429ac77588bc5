// A moment in UTC read from an RFC 3339 date-time, as Docker prints them
// ("2024-05-01T12:00:03.123456789Z"). Whole seconds and nanoseconds are kept
// apart so that any four-digit year fits, down to the engine's "zero time" of
// year 1.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qz {

struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // 0 ..= 999,999,999

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// "YYYY-MM-DD", then "T", "t" or a space, "hh:mm:ss", an optional fraction of
// any length (digits past the ninth are dropped), and "Z", "z" or a signed
// "hh:mm" offset; nothing before or after. Impossible dates and times read as
// none. A second of 60 (a leap second) is taken as the next minute's first.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The UTC calendar year of the moment.
int utc_year(const UtcTime& time);

}  // namespace qz
