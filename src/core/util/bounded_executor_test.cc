#include "core/util/bounded_executor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace qz {
namespace {

// Jobs that wait at a gate until the test opens it, and what they saw.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t inside = 0;  // jobs now waiting at the gate
  std::size_t most_inside = 0;
  std::size_t passed = 0;
  std::set<std::thread::id> threads;

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      most_inside = std::max(most_inside, ++inside);
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      --inside;
      ++passed;
      changed.notify_all();
    };
  }
  void wait_inside(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside == n; });
  }
  void wait_passed(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return passed == n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(BoundedExecutor, HoldsThreadsPlusQueueJobsAndRefusesTheNextAtOnce) {
  struct Row {
    unsigned threads;
    std::size_t queue;
  };
  for (const Row row : {Row{1, 0}, Row{2, 3}, Row{4, 16}}) {
    SCOPED_TRACE(testing::Message() << row.threads << " threads, queue " << row.queue);
    Gate gate;
    std::optional<BoundedExecutor> pool(std::in_place, row.threads, row.queue);
    EXPECT_EQ(pool->capacity(), row.threads + row.queue);
    for (std::size_t i = 0; i < row.threads + row.queue; ++i) EXPECT_TRUE(pool->try_submit(gate.job())) << i;
    // Every thread is held at the gate and the queue is full: the next jobs
    // are refused without waiting for any of them.
    gate.wait_inside(row.threads);
    EXPECT_FALSE(pool->try_submit(gate.job()));
    EXPECT_FALSE(pool->try_submit([] {}));
    gate.release();
    gate.wait_passed(row.threads + row.queue);
    // Places are given back as jobs end (a job's place is freed just after
    // the job returns, so a submission right away may still be refused).
    EXPECT_TRUE(test::eventually([&] { return pool->try_submit(gate.job()); }));
    pool.reset();
    EXPECT_EQ(gate.passed, row.threads + row.queue + 1);
    EXPECT_EQ(gate.most_inside, row.threads) << "never more jobs at once than threads";
    EXPECT_LE(gate.threads.size(), row.threads);
  }
}

TEST(BoundedExecutor, RunsEveryAcceptedJobOnceWhateverTheSubmittersAndThrows) {
  constexpr int kSubmitters = 4, kEach = 5000;
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  {
    BoundedExecutor pool(3, 8);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s)
      submitters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // Every third job throws after counting: its thread must go on.
          const bool throws = i % 3 == 0;
          if (pool.try_submit([&ran, throws] {
                ++ran;
                if (throws) throw std::runtime_error("job failed");
              }))
            ++accepted;
        }
      });
    for (std::thread& t : submitters) t.join();
  }
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(ran.load(), accepted.load());
}

TEST(BoundedExecutor, ClosingRefusesNewJobsAndStillRunsTheQueuedOnes) {
  Gate gate;
  std::atomic<int> queued_ran{0};
  std::atomic<bool> late_ran{false};
  {
    // One place stays free: a refusal after close() is not the bound's.
    BoundedExecutor pool(2, 7);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.try_submit(gate.job()));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.try_submit([&queued_ran] { ++queued_ran; }));
    gate.wait_inside(2);
    pool.close();
    EXPECT_FALSE(pool.try_submit([&late_ran] { late_ran = true; }));
    gate.release();
    // The destructor waits for the held jobs and the queued ones.
  }
  EXPECT_EQ(gate.passed, 2u);
  EXPECT_EQ(queued_ran.load(), 6);
  EXPECT_FALSE(late_ran.load());
}

}  // namespace
}  // namespace qz
