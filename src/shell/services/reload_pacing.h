// When the window loads its page again after the page's process ended (a
// crash, a kill, the system's out-of-memory killer): at once after a calm
// spell, else after a pause that doubles with each end in a row, 1 s, 2 s,
// 4 s … and never more than RELOAD_PAUSE_MAX. An end is "in a row" when it
// comes less than RELOAD_CALM after the reload before it ran. So a page whose
// process ends at every load is loaded about once a minute at most, never in
// a fast loop, and a page that ends once in a while always comes back at once.
//
// Pure: the caller reads the clock and keeps the state. Nothing here logs.
// Any thread.
#pragma once

#include <chrono>
#include <optional>

namespace qz::shell {

using ReloadClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds RELOAD_CALM{60'000};
inline constexpr std::chrono::milliseconds RELOAD_PAUSE_MAX{60'000};

struct ReloadPacing {
  // When the last reload ran (or will run, while it waits); none before the
  // first.
  std::optional<ReloadClock::time_point> last_reload;
  // Ends in a row, the last one included.
  unsigned in_a_row = 0;
};

struct PlannedReload {
  std::chrono::milliseconds pause{0};
  ReloadPacing next;  // the state to keep from now on
};

// The reload after an end of the page's process at `now`.
PlannedReload plan_reload(const ReloadPacing& pacing, ReloadClock::time_point now);

}  // namespace qz::shell
