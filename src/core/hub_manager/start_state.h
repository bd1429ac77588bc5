// Process-wide facts about a running Hub start, read lock-free by status
// readers, commands and the auto-start decision on other threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace qz {

// A start is running. Claimed with try_claim_start(), released by storing
// false when the start ends.
extern std::atomic<bool> START_IN_PROGRESS;
// Wall-clock milliseconds since the Unix epoch when the current or last start
// began; 0 before the first start.
extern std::atomic<std::uint64_t> START_BEGAN_AT_MS;
// The running start applies a changed configuration (images pulled,
// containers recreated).
extern std::atomic<bool> CONFIG_CHANGE_APPLYING;
// A start is running while stack images are still being pulled.
extern std::atomic<bool> IMAGE_PULL_PHASE;

// Compare-and-swap of START_IN_PROGRESS from false to true: exactly one of
// any number of concurrent callers gets true.
bool try_claim_start();

// Wall-clock milliseconds since the Unix epoch now; 0 for a clock before it.
std::uint64_t unix_now_ms();

}  // namespace qz
