// Waiting in tests for something another thread or process will do. The
// limit only ends a wait for what never comes; it is long enough that a
// loaded machine never runs into it while the awaited thing is on its way.
#pragma once

#include <chrono>
#include <thread>

namespace qz::test {

// Polls `pred` every 10 ms; false when it is still false after `limit`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qz::test
