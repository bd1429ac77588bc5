/*
 * Nests two guards, leaves the inner one by an exception and checks the count after each step.
 */
#include "core/hub_manager/stack_change.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(StackChange, GuardPairsRaiseAndLowerOnEveryPathIncludingExceptions) {
  // Every check is relative to this value, so the test does not need a count of zero.
  const std::uint64_t base = STACK_CHANGE_PENDING.load();
  {
    StackChangeGuard outer;
    EXPECT_EQ(STACK_CHANGE_PENDING.load(), base + 1);
    EXPECT_TRUE(stack_change_pending());
    try {
      StackChangeGuard inner;
      EXPECT_EQ(STACK_CHANGE_PENDING.load(), base + 2);
      throw std::runtime_error("stop failed abnormally");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(STACK_CHANGE_PENDING.load(), base + 1);
  }
  EXPECT_EQ(STACK_CHANGE_PENDING.load(), base);
  EXPECT_EQ(stack_change_pending(), base != 0);
}

}  // namespace
}  // namespace qz
