// Process-wide facts about a running Hub start, read lock-free by status
// readers, commands and the auto-start decision on other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/util/timing.h"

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

// The refusal this launch's auto-start decision met beside another data
// folder's stack (the start's own sentence, naming that folder), for this
// process alone: the start-up progress record and the Hub status report it
// as the failure that waits for the user, and the watchdog holds off, until
// a start is admitted. Kept out of .start-failed: once that stack is gone,
// the next launch decides afresh. Any thread.
void note_launch_refusal(std::string text);
std::optional<std::string> launch_refusal();
void clear_launch_refusal();

// This launch's auto-start decision is under way: from the auto-start
// task's start until its decision is made (begin and end pair). The start
// page's first record, read meanwhile, would show a view the decision is
// about to replace (a progress view beside another folder's stack, whose
// refusal comes a moment later).
void begin_launch_decision();
void end_launch_decision();
// Waits while a launch decision is under way, at most `limit`; returns at
// once when none is.
void await_launch_decision(Millis limit);
// How many callers wait in await_launch_decision now; for tests, which
// cannot see a wait otherwise.
std::size_t launch_decision_waiters();

}  // namespace qz
