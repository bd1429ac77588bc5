#include "core/hub_manager/stack_work.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/hub_manager/markers.h"
#include "core/hub_manager/start_state.h"
#include "core/log/logging.h"

namespace qz {
namespace {

struct Work {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t stops = 0;
  // Moved on by every stop as it begins; a start that noted an older one
  // gives up.
  std::uint64_t stop_generation = 0;
  // The names of the repairs admitted and not yet ended, oldest first.
  std::vector<std::string> repairs;
  // The generation each start under way noted as it began.
  std::vector<std::uint64_t> starts;
};

Work& work() {
  static Work* const shared = new Work();  // never destroyed: threads may outlive exit
  return *shared;
}

// The watch of the start this thread runs, the innermost one.
thread_local StartWatch* current_start = nullptr;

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
  {
    std::lock_guard lock(w.mu);
    ++w.stops;
    generation_ = ++w.stop_generation;
  }
  // A start's pause ends at once.
  w.changed.notify_all();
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

bool StopClaim::await_starts(Millis limit, const std::function<void()>& waiting) {
  Work& w = work();
  std::unique_lock lock(w.mu);
  const auto none_before = [&] {
    return std::none_of(w.starts.begin(), w.starts.end(), [&](std::uint64_t noted) { return noted < generation_; });
  };
  if (none_before()) return true;
  if (waiting) {
    lock.unlock();
    waiting();
    lock.lock();
  }
  return w.changed.wait_for(lock, limit, none_before);
}

StartWatch::StartWatch(fs::path data_dir, bool marker_counts)
    : data_dir_(std::move(data_dir)), marker_counts_(marker_counts), outer_(current_start) {
  Work& w = work();
  std::lock_guard lock(w.mu);
  generation_ = w.stop_generation;
  w.starts.push_back(generation_);
  current_start = this;
}

StartWatch::~StartWatch() {
  Work& w = work();
  {
    std::lock_guard lock(w.mu);
    w.starts.erase(std::find(w.starts.begin(), w.starts.end(), generation_));
    current_start = outer_;
  }
  w.changed.notify_all();
}

bool StartWatch::stop_began() const {
  {
    Work& w = work();
    std::lock_guard lock(w.mu);
    if (w.stop_generation != generation_) return true;
  }
  // A stop of another process of ours tells only through the marker.
  return marker_counts_ && user_stopped_marker_exists(data_dir_);
}

bool start_must_give_up() { return current_start != nullptr && current_start->stop_began(); }

Status start_goes_on(const fs::path& data_dir) {
  if (!start_must_give_up()) return ok_status();
  write_log(data_dir, "hub.start", START_GIVES_UP);
  return make_error(std::string(START_GIVES_UP), ErrorKind::transient);
}

bool pause_unless_start_gives_up(Millis pause) {
  const StartWatch* const start = current_start;
  if (start == nullptr) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  Work& w = work();
  {
    std::unique_lock lock(w.mu);
    const std::uint64_t noted = start->generation_;
    if (w.changed.wait_for(lock, pause, [&] { return w.stop_generation != noted; })) return false;
  }
  return !start->stop_began();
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
