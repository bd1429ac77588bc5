// The phase of the running desktop update, in one process-wide slot that the
// update writes as it enters each step and the page's progress command
// reads. Empty until the first update of the process; never emptied again.
// Any thread; the lock is held only while a record is copied in or out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz {

struct UpdateProgress {
  std::string phase;
  std::string message;
  bool operator==(const UpdateProgress&) const = default;
};

// Replaces the slot's record. Never fails.
void set_update_progress(std::string_view phase, std::string_view message);

// A copy of the slot's record; nothing before the first update.
std::optional<UpdateProgress> current_update_progress();

// Empties the slot, for the tests.
void reset_update_progress_for_testing();

}  // namespace qz
