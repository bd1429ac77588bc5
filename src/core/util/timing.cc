/*
 * Holds the shared waits, which have no lock, and a replaceable clock guarded by a mutex.
 */
#include "core/util/timing.h"

#include <mutex>
#include <utility>

namespace qz {
namespace {

std::mutex clock_mutex;
std::function<SteadyTime()>& test_clock() {
  static std::function<SteadyTime()> clock;
  return clock;
}

}  // namespace

Waits& waits() {
  static Waits w;
  return w;
}

SteadyTime steady_now() {
  std::lock_guard<std::mutex> lock(clock_mutex);
  auto& clock = test_clock();
  // Runs under the mutex, so a test clock must not call steady_now itself: std::mutex is not
  // recursive.
  return clock ? clock() : std::chrono::steady_clock::now();
}

void set_steady_clock_for_testing(std::function<SteadyTime()> clock) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  test_clock() = std::move(clock);
}

}  // namespace qz
