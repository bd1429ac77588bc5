#include "core/util/bounded_executor.h"

#include <algorithm>
#include <utility>

namespace qz {

BoundedExecutor::BoundedExecutor(unsigned threads, std::size_t queue) : capacity_(std::max(threads, 1u) + queue) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BoundedExecutor::~BoundedExecutor() {
  close();
  for (std::thread& thread : threads_) thread.join();
}

void BoundedExecutor::close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool BoundedExecutor::try_submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || held_ >= capacity_) return false;
    ++held_;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void BoundedExecutor::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // Stopping ends a thread only once the queue is empty: every accepted
    // job runs.
    if (queue_.empty()) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // The job's own business; the thread stays for the others.
    }
    // What the job holds is freed before its place is, so that the held
    // memory never outgrows the bound.
    job = nullptr;
    lock.lock();
    --held_;
  }
}

}  // namespace qz
