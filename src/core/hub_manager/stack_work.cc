#include "core/hub_manager/stack_work.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "core/hub_manager/start_state.h"

namespace qz {
namespace {

struct Work {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t stops = 0;
  // The names of the repairs admitted and not yet ended, oldest first.
  std::vector<std::string> repairs;
};

Work& work() {
  static Work* const shared = new Work();  // never destroyed: threads may outlive exit
  return *shared;
}

}  // namespace

RepairClaim::RepairClaim(std::string what) {
  Work& w = work();
  std::lock_guard lock(w.mu);
  if (w.stops > 0) return;
  w.repairs.push_back(what);
  what_ = std::move(what);
  admitted_ = true;
}

RepairClaim::~RepairClaim() {
  if (!admitted_) return;
  Work& w = work();
  {
    std::lock_guard lock(w.mu);
    // Claims end in any order: this one's own entry goes.
    w.repairs.erase(std::find(w.repairs.begin(), w.repairs.end(), what_));
  }
  w.changed.notify_all();
}

std::optional<std::string> repair_under_way() {
  Work& w = work();
  std::lock_guard lock(w.mu);
  if (w.repairs.empty()) return std::nullopt;
  return w.repairs.front();
}

bool stop_under_way() {
  Work& w = work();
  std::lock_guard lock(w.mu);
  return w.stops > 0;
}

StopClaim::StopClaim() {
  Work& w = work();
  std::lock_guard lock(w.mu);
  ++w.stops;
}

StopClaim::~StopClaim() {
  Work& w = work();
  {
    std::lock_guard lock(w.mu);
    --w.stops;
  }
  w.changed.notify_all();
}

std::optional<std::string> StopClaim::await_repairs(Millis limit,
                                                    const std::function<void(const std::string&)>& waiting) {
  Work& w = work();
  std::unique_lock lock(w.mu);
  if (w.repairs.empty()) return std::nullopt;
  if (waiting) {
    const std::string name = w.repairs.front();
    lock.unlock();
    waiting(name);
    lock.lock();
  }
  if (w.changed.wait_for(lock, limit, [&] { return w.repairs.empty(); })) return std::nullopt;
  return w.repairs.front();
}

std::optional<std::string> stack_work_under_way() {
  Work& w = work();
  std::lock_guard lock(w.mu);
  if (w.stops > 0) return "stop";
  if (START_IN_PROGRESS.load()) return "start";
  return std::nullopt;
}

bool wait_for_stack_work(Millis limit) {
  Work& w = work();
  std::unique_lock lock(w.mu);
  return w.changed.wait_for(lock, limit, [&] { return w.stops == 0 && !START_IN_PROGRESS.load(); });
}

void notify_stack_work_ended() {
  Work& w = work();
  // Taken so that a waiter between its look and its wait cannot miss this.
  { std::lock_guard lock(w.mu); }
  w.changed.notify_all();
}

}  // namespace qz
