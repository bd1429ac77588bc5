/*
 * Exercises the failure wording on its own, and then a live runtime in each test. Promises and
 * futures carry results back from the runtime's threads and block the test until a step has
 * happened, so little depends on timing. Where a job waits on a gate, the gate must open before or
 * during the runtime's destructor, which waits for running jobs.
 */
#include "core/runtime/runtime.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qz::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeDescriptions, AreWordForWord) {
  struct Case {
    std::optional<std::string> message;
    std::string expected;
  };
  // The expected texts are raw strings, so their backslashes are real characters. The text with a
  // NUL is given its length, 8, since it would otherwise end after "nul".
  const Case cases[] = {
      {std::nullopt, "task 7 panicked"},
      {"boom", R"(task 7 panicked with message "boom")"},
      {"say \"hi\"\nback\\slash\ttab", R"(task 7 panicked with message "say \"hi\"\nback\\slash\ttab")"},
      {std::string("nul\0and\x1b", 8), R"(task 7 panicked with message "nul\0and\u{1b}")"},
      {"it's ünïcode", R"(task 7 panicked with message "it's ünïcode")"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_panic(7, c.message), c.expected);
  EXPECT_EQ(describe_cancelled(12), "task 12 was cancelled");
}

// The one reader of the wording, for every caller that answers a cancelled
// job apart from a panicked one.
TEST(RuntimeDescriptions, CancellationIsToldFromAPanic) {
  EXPECT_TRUE(describes_cancellation(describe_cancelled(12)));
  EXPECT_FALSE(describes_cancellation(describe_panic(12, std::nullopt)));
  // The quote that closes the message comes last, so words inside it cannot pass for the ending.
  EXPECT_FALSE(describes_cancellation(describe_panic(12, "it was cancelled")));
  EXPECT_FALSE(describes_cancellation(""));
}

TEST(RuntimeDescriptions, PanicMessageOfWhatWasThrown) {
  // Taken by value, so the literal arrives as const char* and is thrown as one.
  auto thrown = [](auto value) {
    try {
      throw value;
    } catch (...) {
      return panic_message(std::current_exception());
    }
  };
  EXPECT_EQ(thrown(std::runtime_error("boom")), "boom");
  EXPECT_EQ(thrown(std::string("text")), "text");
  EXPECT_EQ(thrown("literal"), "literal");
  EXPECT_EQ(thrown(42), std::nullopt);
}

TEST(Runtime, BlockingJobValueReachesItsCompletionOnAWorker) {
  Runtime runtime;
  std::promise<std::pair<Result<int>, std::thread::id>> done;
  const auto caller = std::this_thread::get_id();
  runtime.spawn_blocking([] { return 41 + 1; },
                         [&](Result<int> r) {
                           done.set_value({std::move(r), std::this_thread::get_id()});
                         });
  auto [result, thread] = done.get_future().get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);
  EXPECT_NE(thread, caller);
}

TEST(Runtime, AThrowingJobCompletesWithItsPanic) {
  Runtime runtime;
  std::promise<Result<int>> done;
  // The `-> int` is needed: a lambda that only throws returns void, which spawn_blocking rejects
  // at compile time.
  const std::uint64_t id = runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); },
                                                  [&](Result<int> r) { done.set_value(std::move(r)); });
  Result<int> result = done.get_future().get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "task " + std::to_string(id) + R"( panicked with message "boom")");
}

TEST(Runtime, AThrowingTaskEndsAloneAndIsReported) {
  Runtime runtime;
  std::promise<std::string> reported;
  // Set before the spawn, as the observer is read at the moment a task throws.
  runtime.set_panic_observer([&](std::uint64_t, const std::string& text) { reported.set_value(text); });
  const std::uint64_t id = runtime.spawn([] { throw std::runtime_error("bad"); });
  EXPECT_EQ(reported.get_future().get(), "task " + std::to_string(id) + R"( panicked with message "bad")");
  std::promise<void> later;
  runtime.spawn([&] { later.set_value(); });
  later.get_future().get();
}

TEST(Runtime, BlockingJobsDoNotHoldUpTasks) {
  // Every worker's worth of blocking jobs, and more, wait on a gate; a task
  // still runs.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Declared before the runtime and so destroyed after it: completions may still count here until
  // its destructor has joined the workers.
  std::atomic<int> finished{0};
  std::promise<void> task_ran;
  Runtime runtime(RuntimeOptions{.task_workers = 2, .max_blocking_threads = 16});
  for (int i = 0; i < 8; ++i) {
    runtime.spawn_blocking(
        [open] {
          open.wait();
          return Ok{};
        },
        [&](Status) { ++finished; });
  }
  runtime.spawn([&] { task_ran.set_value(); });
  task_ran.get_future().get();
  EXPECT_EQ(finished.load(), 0);
  // No job can end while the gate is shut, so no thread is ever idle and each of the 8 jobs starts
  // its own, below the limit of 16.
  EXPECT_EQ(runtime.blocking_threads(), 8u);
  // Without this the runtime's destructor would wait forever for the eight jobs.
  gate.set_value();
}

TEST(Runtime, QueuedJobsAreCancelledAtShutdown) {
  std::promise<void> started;
  std::promise<void> gate;
  std::vector<std::string> outcomes;
  std::atomic<bool> cancelled_seen{false};
  std::uint64_t queued_id = 0;
  {
    Runtime runtime(RuntimeOptions{.task_workers = 1, .max_blocking_threads = 1});
    runtime.spawn_blocking(
        [&] {
          started.set_value();
          gate.get_future().wait();
          return 1;
        },
        [](Result<int>) {});
    // Once the first job has started it holds the only blocking thread, so the next one must stay
    // queued.
    started.get_future().wait();
    queued_id = runtime.spawn_blocking([] { return 2; },
                                       [&](Result<int> r) {
                                         // Runs on the thread that destroys the runtime, so
                                         // `outcomes` needs no lock.
                                         outcomes.push_back(r.ok() ? "ran" : r.error());
                                         cancelled_seen = true;
                                       });
    std::thread release([&] {
      // The destructor cancels the queued job before it waits for the running one.
      while (!cancelled_seen) std::this_thread::sleep_for(1ms);
      gate.set_value();
    });
    release.detach();
  }
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], "task " + std::to_string(queued_id) + " was cancelled");
}

TEST(Runtime, RunAfterRunsOnceTheDelayPassed) {
  Runtime runtime;
  std::promise<std::chrono::steady_clock::time_point> ran;
  // Taken before the request, so the measured time cannot come out shorter than the delay.
  const auto asked = std::chrono::steady_clock::now();
  runtime.run_after(30ms, [&] { ran.set_value(std::chrono::steady_clock::now()); });
  EXPECT_GE(ran.get_future().get() - asked, 30ms);
}

TEST(Runtime, IdleBlockingThreadsEnd) {
  Runtime runtime(RuntimeOptions{.task_workers = 1, .max_blocking_threads = 4, .blocking_idle = 20ms});
  std::promise<void> done;
  runtime.spawn_blocking([] { return Ok{}; }, [&](Status) { done.set_value(); });
  // The completion does not mean the thread has ended: it first waits out its 20 ms, hence the
  // polling.
  done.get_future().get();
  while (runtime.blocking_threads() != 0) std::this_thread::sleep_for(5ms);
  SUCCEED();
}

}  // namespace
}  // namespace qz::runtime
