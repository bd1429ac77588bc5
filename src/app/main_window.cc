/*
 * Carries the main window's geometry between the settings store and the window through
 * MainWindow's callbacks. Restoring loads the store, reads each pair of keys through number_pair
 * and clamp_number, then moves and resizes; saving goes the other way, from the window's state to
 * the store. Nothing is kept here between calls.
 */
#include "app/main_window.h"

#include <cmath>
#include <limits>
#include <string>

namespace qz {
namespace {

using nlohmann::json;

// A JSON number truncated toward zero into [lo, hi]; anything else is 0.
template <typename Int>
Int clamp_number(const json& value) {
  // Int may be at most 32 bits wide: a double holds those limits exactly, while a 64-bit maximum
  // would round up and overflow when cast back.
  constexpr auto lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<Int>::max());
  // The JSON library counts unsigned numbers as integers too, so they are kept out here:
  // 18446744073709551615 read as signed would become -1.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto n = value.get<std::int64_t>();
    return n < static_cast<std::int64_t>(lo)   ? std::numeric_limits<Int>::min()
           : n > static_cast<std::int64_t>(hi) ? std::numeric_limits<Int>::max()
                                               : static_cast<Int>(n);
  }
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(hi) ? std::numeric_limits<Int>::max() : static_cast<Int>(n);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    return d <= lo ? std::numeric_limits<Int>::min() : d >= hi ? std::numeric_limits<Int>::max() : static_cast<Int>(d);
  }
  return 0;
}

// Both keys, when both hold numbers.
template <typename Int>
std::optional<std::pair<Int, Int>> number_pair(const json& store, const char* first, const char* second) {
  // The type is checked before clamping because clamp_number turns text or null into 0, which
  // would pass for a real coordinate.
  const auto a = store.find(first);
  if (a == store.end() || !a->is_number()) return std::nullopt;
  const auto b = store.find(second);
  if (b == store.end() || !b->is_number()) return std::nullopt;
  return std::pair{clamp_number<Int>(*a), clamp_number<Int>(*b)};
}

}  // namespace

void restore_window_geometry(const MainWindow& window) {
  const std::optional<json> store = window.load_settings();
  if (!store || !store->is_object()) return;
  if (auto at = number_pair<std::int32_t>(*store, "window_x", "window_y")) window.move(at->first, at->second);
  if (auto size = number_pair<std::uint32_t>(*store, "window_width", "window_height"))
    window.resize(size->first, size->second);
}

void save_window_geometry(const MainWindow& window) {
  const std::optional<shell::WindowState> state = window.state();
  if (!state || state->maximized || state->minimized) return;
  // Negative sizes become 0 before the cast; otherwise -1 would be stored as 4294967295.
  window.save_settings(json{{"window_x", state->x},
                            {"window_y", state->y},
                            {"window_width", static_cast<std::uint32_t>(std::max(state->width, 0))},
                            {"window_height", static_cast<std::uint32_t>(std::max(state->height, 0))}});
}

void show_main_window(const MainWindow& window) {
  if (window.state()) window.show();
}

}  // namespace qz
