/*
 * Guards one optional record with one mutex; the setter puts in a whole record and a reader leaves
 * with its own copy, so phase and message never mix between two calls.
 */
#include "core/updater/update_progress.h"

#include <mutex>

namespace qz {

namespace {

struct Slot {
  std::mutex lock;
  std::optional<UpdateProgress> record;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void set_update_progress(std::string_view phase, std::string_view message) {
  // Both strings are built before the lock is taken, so that allocation keeps no reader waiting.
  UpdateProgress next{std::string(phase), std::string(message)};
  const std::lock_guard guard(slot().lock);
  slot().record = std::move(next);
}

std::optional<UpdateProgress> current_update_progress() {
  const std::lock_guard guard(slot().lock);
  return slot().record;
}

void reset_update_progress_for_testing() {
  const std::lock_guard guard(slot().lock);
  slot().record.reset();
}

}  // namespace qz
