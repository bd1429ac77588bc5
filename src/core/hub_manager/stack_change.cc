/*
 * Keeps one process-wide atomic count, so changes may nest or overlap across threads without
 * losing one.
 */
#include "core/hub_manager/stack_change.h"

namespace qz {

std::atomic<std::uint64_t> STACK_CHANGE_PENDING{0};

void raise_stack_change() { STACK_CHANGE_PENDING.fetch_add(1); }

void lower_stack_change() { STACK_CHANGE_PENDING.fetch_sub(1); }

bool stack_change_pending() { return STACK_CHANGE_PENDING.load() != 0; }

}  // namespace qz
