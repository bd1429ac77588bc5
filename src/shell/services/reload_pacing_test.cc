#include "shell/services/reload_pacing.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qz::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed point of the clock; the rows count from it.
const ReloadClock::time_point T0 = ReloadClock::time_point{} + std::chrono::hours(1000);

TEST(ReloadPacing, ReloadsAtOnceAfterACalmSpellAndPausesLongerForEachEndInARow) {
  const struct {
    const char* why;
    std::optional<milliseconds> last_reload;  // after T0; none: no reload yet
    unsigned in_a_row;
    milliseconds end;  // the process ended at T0 + end
    milliseconds pause;
    unsigned in_a_row_after;
  } rows[] = {
      {"the first end of the launch", std::nullopt, 0, milliseconds{0}, milliseconds{0}, 1},
      {"again 5 s after a reload at once", milliseconds{0}, 1, seconds{5}, seconds{1}, 2},
      {"the third in a row", milliseconds{0}, 2, seconds{5}, seconds{2}, 3},
      {"the fourth in a row", milliseconds{0}, 3, seconds{5}, seconds{4}, 4},
      {"the eighth in a row reaches the longest pause", milliseconds{0}, 7, seconds{5}, seconds{60}, 8},
      {"a million in a row keep the longest pause", milliseconds{0}, 1'000'000, seconds{1}, seconds{60}, 1'000'001},
      {"in a row however long they went on", milliseconds{0}, 4'294'967'295u, seconds{1}, seconds{60}, 4'294'967'295u},
      {"just inside the calm of the reload before", milliseconds{0}, 5, milliseconds{59'999}, seconds{16}, 6},
      {"a full minute after the reload ran is calm", milliseconds{0}, 5, seconds{60}, milliseconds{0}, 1},
      {"the calm counts from the reload, not from the end before it", seconds{60}, 8, seconds{100}, seconds{60}, 9},
      {"ended while a reload still waited (another load started)", seconds{30}, 3, seconds{10}, seconds{4}, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    ReloadPacing pacing;
    if (row.last_reload) pacing.last_reload = T0 + *row.last_reload;
    pacing.in_a_row = row.in_a_row;
    const PlannedReload planned = plan_reload(pacing, T0 + row.end);
    EXPECT_EQ(planned.pause, row.pause);
    EXPECT_EQ(planned.next.in_a_row, row.in_a_row_after);
    EXPECT_EQ(planned.next.last_reload, T0 + row.end + row.pause) << "the reload runs after the pause";
  }
}

// The bound as the user meets it: a page that kills its process 100 ms
// after each load, or at once, for an hour.
TEST(ReloadPacing, APageThatEndsAtEveryLoadIsLoadedAboutOnceAMinute) {
  for (const milliseconds lives : {milliseconds{0}, milliseconds{100}, milliseconds{59'000}}) {
    SCOPED_TRACE("the page's process lives " + std::to_string(lives.count()) + " ms");
    ReloadPacing pacing;
    ReloadClock::time_point now = T0;
    int reloads = 0;
    while (now < T0 + std::chrono::hours(1)) {
      const PlannedReload planned = plan_reload(pacing, now);
      pacing = planned.next;
      ++reloads;
      now = *pacing.last_reload + lives;
    }
    // 1 + 2 + 4 + … + 32 s before the pause reaches its longest: seven
    // reloads, then one a minute at most.
    EXPECT_LE(reloads, 7 + 60) << reloads;
  }
}

}  // namespace
}  // namespace qz::shell
