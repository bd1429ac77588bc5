// The application's asynchronous runtime: a few task workers for short work
// (command frames, timers, the poller) and a separate pool of threads for
// blocking work (Docker calls, file work, HTTP), so that a job that blocks
// never holds up the tasks.
//
// Every task and every blocking job gets a decimal task number. A job that
// throws has "panicked"; one still queued when the runtime shuts down is
// "cancelled". Its completion then carries the description of that failure,
// word for word:
//   task 7 was cancelled
//   task 7 panicked
//   task 7 panicked with message "boom"
// (the message quoted with backslash escapes). A task (not a job) that throws
// ends alone: the runtime catches it, reports it to the panic observer, and
// the other tasks go on.
//
// Threads: every function here may be called from any thread, including the
// runtime's own. Completions run on a task worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/util/result.h"

namespace qz::runtime {

// How a job or task failed, as the runtime describes it.
std::string describe_cancelled(std::uint64_t task);
std::string describe_panic(std::uint64_t task, const std::optional<std::string>& message);
// Whether `description` is in describe_cancelled's words (the job was dropped
// at shutdown) rather than a panic's.
bool describes_cancellation(std::string_view description);
// The message an exception carries: what() of a std::exception, the text of
// a thrown string, else none.
std::optional<std::string> panic_message(const std::exception_ptr& error);

struct RuntimeOptions {
  unsigned task_workers = 4;
  // Blocking threads are started on demand up to this many; idle ones end.
  unsigned max_blocking_threads = 64;
  std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down: queued jobs are cancelled (their completions run on the
  // calling thread), running ones are waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a task worker; returns its number.
  std::uint64_t spawn(std::function<void()> task);

  // Runs `job` on a blocking thread, then `done` on a task worker with the
  // job's value, or with the description of its failure. Returns the job's
  // task number.
  template <typename Job, typename T = std::invoke_result_t<Job&>>
  std::uint64_t spawn_blocking(Job job, std::type_identity_t<std::function<void(Result<T>)>> done);

  // Runs `task` on a task worker once `delay` has passed (unless the runtime
  // shut down first).
  void run_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

  // Reported once per task that threw: its number and description.
  void set_panic_observer(std::function<void(std::uint64_t task, const std::string& description)> observer);

  // Blocking threads alive now (tests).
  unsigned blocking_threads() const;

 private:
  struct Impl;
  // `work` runs on a blocking thread; `cancel` instead of it when shut down first.
  std::uint64_t submit_blocking(std::function<void(std::uint64_t)> work, std::function<void(std::uint64_t)> cancel);
  void post_task(std::uint64_t id, std::function<void()> task);
  std::unique_ptr<Impl> impl_;
};

template <typename Job, typename T>
std::uint64_t Runtime::spawn_blocking(Job job, std::type_identity_t<std::function<void(Result<T>)>> done) {
  static_assert(!std::is_void_v<T>, "a blocking job returns a value (Ok{} when it has none)");
  auto shared_done = std::make_shared<std::function<void(Result<T>)>>(std::move(done));
  auto shared_job = std::make_shared<Job>(std::move(job));
  return submit_blocking(
      [this, shared_job, shared_done](std::uint64_t id) {
        std::optional<Result<T>> outcome;
        try {
          outcome.emplace((*shared_job)());
        } catch (...) {
          outcome.emplace(make_error(describe_panic(id, panic_message(std::current_exception()))));
        }
        post_task(id, [shared_done, outcome = std::move(*outcome)]() mutable { (*shared_done)(std::move(outcome)); });
      },
      [shared_done](std::uint64_t id) { (*shared_done)(make_error(describe_cancelled(id))); });
}

// The application's one runtime, made at first use and never destroyed
// (the process ends with _exit or returns from main with it still running).
Runtime& app_runtime();

}  // namespace qz::runtime
