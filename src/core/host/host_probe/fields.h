// Reading numbers and words out of the text the host's tools print.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qz {

// An unsigned decimal number of ASCII digits with at most one leading "+",
// the whole text consumed; nothing on anything else or on overflow.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  static_assert(std::is_unsigned_v<T>);
  if (s.starts_with('+')) s.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The words of valid UTF-8 text, split at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view s);

// The lines of the text: split at line feeds, a carriage return before one
// dropped, and no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view s);

}  // namespace qz
