#include "core/hub_manager/start_state.h"

#include <chrono>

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

}  // namespace qz
