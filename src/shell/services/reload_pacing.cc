#include "shell/services/reload_pacing.h"

#include <algorithm>
#include <limits>

namespace qz::shell {

PlannedReload plan_reload(const ReloadPacing& pacing, ReloadClock::time_point now) {
  const bool calm = !pacing.last_reload || now - *pacing.last_reload >= RELOAD_CALM;
  const unsigned in_a_row =
      calm ? 1 : pacing.in_a_row + (pacing.in_a_row < std::numeric_limits<unsigned>::max() ? 1 : 0);
  std::chrono::milliseconds pause{0};
  if (in_a_row > 1) {
    // 1 s for the second end in a row, doubled for each one after it; the
    // shift stops long before it could overflow.
    pause = std::chrono::milliseconds{1000LL << std::min(in_a_row - 2, 16u)};
    pause = std::min(pause, RELOAD_PAUSE_MAX);
  }
  return {.pause = pause, .next = {.last_reload = now + pause, .in_a_row = in_a_row}};
}

}  // namespace qz::shell
