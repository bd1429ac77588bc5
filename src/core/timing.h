// Fixed waits and cache lifetimes of the whole program, in one place so that
// tests can shorten them, and the monotonic clock the caches read, which
// tests can drive by hand.
#pragma once

#include <chrono>
#include <functional>

namespace qz {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Waits {
  // How long an answer of the reporting-consent file is reused.
  Millis consent_cache{1000};
};

// The process-wide waits. Production code only reads them; tests assign
// shorter values before exercising the code under test.
Waits& waits();

// Monotonic "now" used by every cache and rate limit. Defaults to
// std::chrono::steady_clock.
SteadyTime steady_now();

// Replaces the monotonic clock (tests only); an empty function restores the
// real clock.
void set_steady_clock_for_testing(std::function<SteadyTime()> clock);

}  // namespace qz
