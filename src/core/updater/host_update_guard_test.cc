/*
 * Checks that a held claim shuts out a second one and that the flag clears at scope end, after a
 * throw and after a race between threads. The flag is one global for the process, so each test has
 * to leave it false for the next.
 */
#include "core/updater/host_update_guard.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(HostUpdateGuard, OneClaimAtATimeReleasedOnEveryPath) {
  {
    Result<HostUpdateClaim> first = try_begin_host_update();
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(HOST_UPDATE_IN_PROGRESS.load());
    Result<HostUpdateClaim> second = try_begin_host_update();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Host update already in progress");
    // Moving the claim into the work keeps the flag held once.
    std::optional<HostUpdateClaim> moved(std::move(*first));
    EXPECT_TRUE(HOST_UPDATE_IN_PROGRESS.load());
  }
  // moved is destroyed first and clears the flag; the claim left inside first has held_ false and
  // does nothing.
  EXPECT_FALSE(HOST_UPDATE_IN_PROGRESS.load());

  // Work that throws with the claim still releases it.
  try {
    Result<HostUpdateClaim> claim = try_begin_host_update();
    ASSERT_TRUE(claim.ok());
    throw std::runtime_error("install failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(HOST_UPDATE_IN_PROGRESS.load());
}

TEST(HostUpdateGuard, ConcurrentClaimsLetExactlyOneThrough) {
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The claims outlive their threads: if the winner dropped its claim on leaving the lambda, a
  // later thread could claim too and winners could pass 1.
  std::vector<std::optional<HostUpdateClaim>> held(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      Result<HostUpdateClaim> claim = try_begin_host_update();
      if (claim.ok()) {
        ++winners;
        held[i].emplace(std::move(*claim));
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  held.clear();
  EXPECT_FALSE(HOST_UPDATE_IN_PROGRESS.load());
}

}  // namespace
}  // namespace qz
