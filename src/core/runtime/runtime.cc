/*
 * Runs short tasks and timers on an Asio thread pool, and blocking jobs on threads of its own that
 * start on demand and end when idle. Tasks, timers and jobs draw their numbers from one counter. A
 * blocking job passes through a queue and is either run by a blocking thread or cancelled at
 * shutdown. Shutdown empties the queue, waits for the running jobs and stops the pool last,
 * because those jobs still post to it.
 */
#include "core/runtime/runtime.h"

// Asio's headers miss an include of <utility> under C++20.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/util/text.h"

namespace qz::runtime {

std::string describe_cancelled(std::uint64_t task) { return fmt::format("task {} was cancelled", task); }

// A panic's own words end in "panicked" or in its quoted message, never in
// this suffix.
bool describes_cancellation(std::string_view description) { return description.ends_with(" was cancelled"); }

std::string describe_panic(std::uint64_t task, const std::optional<std::string>& message) {
  if (!message) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message {}", task, quote_escaped(*message));
}

// `error` must hold an exception, as rethrowing a null one is undefined. The text is copied out
// because what() points into the exception object.
std::optional<std::string> panic_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return std::string(text);
  } catch (...) {
    return std::nullopt;
  }
}

struct Runtime::Impl {
  explicit Impl(RuntimeOptions given) : options(given), workers(given.task_workers) {}

  struct Job {
    std::uint64_t id;
    std::function<void(std::uint64_t)> work;
    std::function<void(std::uint64_t)> cancel;
  };

  // Runs one task, keeping a throw inside it.
  void run_guarded(std::uint64_t id, const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
      const std::string description = describe_panic(id, panic_message(std::current_exception()));
      std::function<void(std::uint64_t, const std::string&)> report;
      {
        // The observer is copied under the lock and called without it, so it may itself call
        // functions that lock `mutex`, such as set_panic_observer.
        std::lock_guard lock(mutex);
        report = observer;
      }
      if (report) report(id, description);
    }
  }

  // One blocking thread: takes jobs until none came for `blocking_idle`.
  void blocking_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty() && !stopping) {
        ++idle;
        const bool woken = wake.wait_for(lock, options.blocking_idle, [&] { return !queue.empty() || stopping; });
        --idle;
        // Timed out with the queue still empty: the predicate is checked once more under the lock
        // before the wait gives up.
        if (!woken) break;
      }
      if (queue.empty()) break;  // stopping
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job.work(job.id);
      lock.lock();
    }
    --threads;
    // Notified with the lock held: the destructor cannot leave its wait, and destroy `ended`,
    // before this thread lets go.
    ended.notify_all();
  }

  RuntimeOptions options;
  boost::asio::thread_pool workers;
  std::atomic<std::uint64_t> next_id{1};

  // Guards the queue, both counts, `stopping` and `observer`; `next_id` is atomic and the pool
  // does its own locking.
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<Job> queue;
  unsigned threads = 0;
  unsigned idle = 0;
  bool stopping = false;
  std::function<void(std::uint64_t, const std::string&)> observer;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
  std::deque<Impl::Job> dropped;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    impl_->wake.notify_all();
  }
  // Called without the lock, since a completion may submit another job; that one sees `stopping`
  // and is cancelled at once.
  for (Impl::Job& job : dropped) job.cancel(job.id);
  {
    std::unique_lock lock(impl_->mutex);
    impl_->ended.wait(lock, [&] { return impl_->threads == 0; });
  }
  // Timers still waiting and tasks not yet run are dropped.
  impl_->workers.stop();
  impl_->workers.join();
}

std::uint64_t Runtime::spawn(std::function<void()> task) {
  const std::uint64_t id = impl_->next_id++;
  post_task(id, std::move(task));
  return id;
}

void Runtime::post_task(std::uint64_t id, std::function<void()> task) {
  boost::asio::post(impl_->workers, [impl = impl_.get(), id, task = std::move(task)] { impl->run_guarded(id, task); });
}

void Runtime::run_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  const std::uint64_t id = impl_->next_id++;
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->workers.get_executor(), delay);
  // The handler holds the timer, whose destruction would otherwise cancel the wait as soon as this
  // function returns.
  timer->async_wait([impl = impl_.get(), timer, id, task = std::move(task)](const boost::system::error_code& error) {
    if (!error) impl->run_guarded(id, task);
  });
}

std::uint64_t Runtime::submit_blocking(std::function<void(std::uint64_t)> work,
                                       std::function<void(std::uint64_t)> cancel) {
  const std::uint64_t id = impl_->next_id++;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      // With no idle thread the first job gives 1 > 0 and starts one. With one idle thread a job
      // gives 1 > 1, which is false, and only wakes it; a second job queued before it wakes gives
      // 2 > 1 and starts another.
      impl_->queue.push_back({id, std::move(work), std::move(cancel)});
      // A thread of its own for every job no idle thread will take.
      if (impl_->queue.size() > impl_->idle && impl_->threads < impl_->options.max_blocking_threads) {
        // Counted before it starts, so the next caller cannot exceed the limit and the destructor
        // waits for it.
        ++impl_->threads;
        std::thread([impl = impl_.get()] { impl->blocking_loop(); }).detach();
      } else {
        impl_->wake.notify_one();
      }
      return id;
    }
  }
  // Runs on the calling thread, before the caller has been given the id.
  cancel(id);
  return id;
}

void Runtime::set_panic_observer(std::function<void(std::uint64_t, const std::string&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

unsigned Runtime::blocking_threads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads;
}

Runtime& app_runtime() {
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

}  // namespace qz::runtime
