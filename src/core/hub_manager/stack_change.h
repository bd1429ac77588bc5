// The count of stack changes under way: stops, restarts and the automatic
// start decision. The start page polls it and keeps the window on itself
// while it is not zero, so that it never hands the window to a Hub that is
// being taken down or replaced. It is a count, not a lock: nothing waits on
// it and nothing is serialised by it.
#pragma once

#include <atomic>
#include <cstdint>

namespace qz {

// 0 at process start. Changed only through StackChangeGuard or the paired
// raise/lower below, so that every raise is matched by exactly one lower.
extern std::atomic<std::uint64_t> STACK_CHANGE_PENDING;

void raise_stack_change();
void lower_stack_change();

// True while at least one stack change is under way.
bool stack_change_pending();

// Raises the count for the guard's lifetime; the lower happens on every
// path out of the scope, an exception included.
class StackChangeGuard {
 public:
  StackChangeGuard() { raise_stack_change(); }
  ~StackChangeGuard() { lower_stack_change(); }
  StackChangeGuard(const StackChangeGuard&) = delete;
  StackChangeGuard& operator=(const StackChangeGuard&) = delete;
};

}  // namespace qz
