/*
 * Keeps the start flags as atomics, and the launch refusal and the decision count in one struct
 * behind a mutex. begin_launch_decision raises the count; end_launch_decision lowers it and wakes
 * the threads blocked in await_launch_decision, which go on once it is zero or their limit has
 * passed. The refusal shares the mutex only: setting or clearing it wakes nobody.
 */
#include "core/hub_manager/start_state.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace qz {

std::atomic<bool> START_IN_PROGRESS{false};
std::atomic<std::uint64_t> START_BEGAN_AT_MS{0};
std::atomic<bool> CONFIG_CHANGE_APPLYING{false};
std::atomic<bool> IMAGE_PULL_PHASE{false};

bool try_claim_start() {
  bool expected = false;
  return START_IN_PROGRESS.compare_exchange_strong(expected, true);
}

std::uint64_t unix_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

struct LaunchState {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> refusal;
  int deciding = 0;
  std::size_t waiters = 0;
};

LaunchState& launch_state() {
  // Allocated once and never deleted, so a thread still using it while the process exits never
  // meets a destroyed mutex.
  static LaunchState* state = new LaunchState;
  return *state;
}

}  // namespace

void note_launch_refusal(std::string text) {
  std::lock_guard lock(launch_state().mu);
  launch_state().refusal = std::move(text);
}

std::optional<std::string> launch_refusal() {
  std::lock_guard lock(launch_state().mu);
  return launch_state().refusal;
}

void clear_launch_refusal() {
  std::lock_guard lock(launch_state().mu);
  launch_state().refusal.reset();
}

void begin_launch_decision() {
  std::lock_guard lock(launch_state().mu);
  ++launch_state().deciding;
}

void end_launch_decision() {
  LaunchState& state = launch_state();
  {
    std::lock_guard lock(state.mu);
    // The count stops at zero: at -1, the next begin would bring it to 0 and its decision would go
    // unawaited.
    if (state.deciding > 0) --state.deciding;
  }
  state.changed.notify_all();
}

void await_launch_decision(Millis limit) {
  LaunchState& state = launch_state();
  std::unique_lock lock(state.mu);
  if (state.deciding == 0) return;
  ++state.waiters;
  state.changed.wait_for(lock, limit, [&] { return state.deciding == 0; });
  --state.waiters;
}

std::size_t launch_decision_waiters() {
  std::lock_guard lock(launch_state().mu);
  return launch_state().waiters;
}

}  // namespace qz
