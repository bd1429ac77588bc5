#include "core/platform/on_disk_version.h"

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

// The version line the executable prints is the one the on-disk check
// reads: a replacement by this very build reads as this build's version.
TEST(OnDiskVersionOfTheExecutable, TheRealProgramsVersionLineIsRead) {
  test::Sandbox sb;
  const fs::path program = QZ_HUB_BINARY;
  std::optional<FileStamp> stamp = file_stamp(program);
  ASSERT_TRUE(stamp);
  // As if the process had started from a file of another size.
  stamp->size += 1;
  const std::optional<StartedBinary> started = StartedBinary{program, stamp};

  const OnDiskVersionState same = on_disk_version_state_of(started, build_version());
  EXPECT_EQ(same, (OnDiskVersionState{build_version(), build_version(), false}));
  reset_on_disk_version_cache_for_testing();
  const OnDiskVersionState older = on_disk_version_state_of(started, "v0.0.1");
  EXPECT_EQ(older, (OnDiskVersionState{"0.0.1", build_version(), true}));
}

}  // namespace
}  // namespace qz
