#include "core/util/result.h"

#include <string>

#include <gtest/gtest.h>

namespace qz {
namespace {

Result<int> failing(ErrorKind kind) { return make_error("disk gone", kind); }

// A caller one level up: passes the failure on as it is.
Result<std::string> passed_up(ErrorKind kind) {
  const Result<int> inner = failing(kind);
  if (!inner) return inner.error_value();
  return std::to_string(*inner);
}

// A caller two levels up: says what it was doing.
Status with_step(ErrorKind kind) {
  const Result<std::string> mid = passed_up(kind);
  if (!mid) return with_context("Saving settings", mid.error_value());
  return ok_status();
}

TEST(ResultError, KindSurvivesPassingUpAndContext) {
  for (const ErrorKind kind : {ErrorKind::other, ErrorKind::not_found, ErrorKind::transient}) {
    const Result<std::string> mid = passed_up(kind);
    ASSERT_FALSE(mid.ok());
    EXPECT_EQ(mid.error(), "disk gone");
    EXPECT_EQ(mid.kind(), kind);
    const Status top = with_step(kind);
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error(), "Saving settings: disk gone");
    EXPECT_EQ(top.kind(), kind);
  }
}

}  // namespace
}  // namespace qz
