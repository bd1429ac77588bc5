// A small fixed set of threads that runs jobs handed to it from any thread,
// with a bound on the jobs it holds: a job beyond the bound is refused at
// once, never queued and never given a thread of its own. However many jobs
// callers offer, the threads and the memory the held jobs keep stay bounded.
//
// Accepted jobs run in the order they were accepted, each once, on one of the
// threads. Nothing here logs or blocks the caller of try_submit(). Every
// member but the destructor may be called from any thread, a job included.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qz {

class BoundedExecutor {
 public:
  // `threads` (at least one) run the jobs; at most `threads + queue` accepted
  // jobs are waiting or running at any time.
  BoundedExecutor(unsigned threads, std::size_t queue);
  // close(), then waits until every accepted job has run and joins the
  // threads. Never from one of its own jobs.
  ~BoundedExecutor();
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // true: `job` will run. false: refused at once (the bound is reached, or
  // the executor is closed); `job` is destroyed without running.
  // A job that throws ends alone: the exception is dropped and its thread
  // goes on with the next job.
  [[nodiscard]] bool try_submit(std::function<void()> job);

  // Refuses every job from now on; the jobs already accepted still run.
  // Returns at once.
  void close();

  // The most jobs held at once: threads + queue.
  std::size_t capacity() const { return capacity_; }

 private:
  void work();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  // Accepted and not yet finished: the queue plus the jobs running now.
  std::size_t held_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qz
