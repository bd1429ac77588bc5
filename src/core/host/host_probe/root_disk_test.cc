/*
 * Runs the probe against scripted versions of system_profiler and df in a sandbox and compares the
 * whole resulting record, mount point included. The fixture starts as macOS, and single tests
 * switch the platform or script a tool again for each table row. The tests cover the choice of
 * volume, the fall from one source to the next, the parsing of df lines and a tool that hangs.
 */
#include "core/host/host_probe/root_disk.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/host_platform.h"
#include "core/util/timing.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_tool.h"

namespace qz {
namespace {

using test::Sandbox;
using test::ScriptedTool;

// These strings are the probe's argument lists joined by single spaces. They must change together
// with the calls in the probe, or the scripted answers no longer match.
constexpr const char* kStorageArgs = "SPStorageDataType -json";
constexpr const char* kDfData = "-k /System/Volumes/Data";
constexpr const char* kDfRoot = "-k /";

// Ends in a newline so that a test can append the line the probe reads, which is the second one.
const std::string kDfHeader = "Filesystem   1024-blocks      Used Available Capacity iused ifree %iused  Mounted on\n";

std::string storage(const std::string& entries) { return R"({"SPStorageDataType": [)" + entries + "]}"; }

// The probe as on macOS, unless a test says otherwise.
class RootDisk : public ::testing::Test {
 protected:
  RootDisk() { set_host_platform_for_testing(HostPlatform::macos); }

  // Declared before the two tools because members are built in declaration order and both tools
  // take the sandbox in their constructors.
  Sandbox sandbox_;
  ScriptedTool profiler_{sandbox_, "system_profiler"};
  ScriptedTool df_{sandbox_, "df"};
};

TEST_F(RootDisk, PicksTheDataVolumeThenTheNamedDiskThenRoot) {
  // Free space is subtracted in bytes before rounding: 494384795648 less 200000000000 is
  // 294384795648, which gives 294.
  const std::string data = R"({"_name": "Data", "mount_point": "/System/Volumes/Data",
                               "size_in_bytes": 494384795648, "free_space_in_bytes": 200000000000})";
  const std::string named = R"({"_name": "Macintosh HD", "mount_point": "/Volumes/HD",
                                "size_in_bytes": 250000000000, "free_space_in_bytes": 50000000000})";
  // Shows rounding down: 120999999999 bytes count as 120, and taking off the 999999999 free bytes
  // leaves exactly 120 used.
  const std::string root = R"({"_name": "Root", "mount_point": "/", "size_in_bytes": 120999999999,
                               "free_space_in_bytes": 999999999})";
  // The first listing holds the entries in the reverse of the preferred order, so taking simply
  // the first match of any rule would fail. A free figure of -1 is not an unsigned number and
  // counts as missing, hence 2 used, whereas 3000000000 free out of 2000000000 gives 0 used.
  const struct {
    std::string listing;
    RootDiskUsage want;
  } cases[] = {
      {storage(root + "," + named + "," + data), {494, 294, "/System/Volumes/Data"}},
      {storage(root + "," + named), {250, 200, "/Volumes/HD"}},
      {storage(R"({"mount_point": "/Volumes/USB", "size_in_bytes": 8000000000},)" + root), {120, 120, "/"}},
      // No free figure: all of it counts as used; more free than size: none.
      {storage(R"({"mount_point": "/", "size_in_bytes": 2000000000})"), {2, 2, "/"}},
      {storage(R"({"mount_point": "/", "size_in_bytes": 2000000000, "free_space_in_bytes": 3000000000})"), {2, 0, "/"}},
      {storage(R"({"mount_point": "/", "size_in_bytes": 2000000000, "free_space_in_bytes": -1})"), {2, 2, "/"}},
      // Picked by name, with a mount point that is not text.
      {storage(R"({"_name": "Macintosh HD", "mount_point": 7, "size_in_bytes": 3000000000})"),
       {3, 3, "/System/Volumes/Data"}},
  };
  for (const auto& c : cases) {
    // Scripted again for each row, so that the probe sees this row's listing.
    ScriptedTool(sandbox_, "system_profiler").on(kStorageArgs, c.listing);
    EXPECT_EQ(probe_root_disk(), c.want) << c.listing;
  }
}

TEST_F(RootDisk, UnusableStorageListingFallsBackToDf) {
  // In binary units this line gives 465 and 20. The 494384795648 bytes used in several listings
  // below would give 494, so the expected record can only have come from df.
  df_.on(kDfData, kDfHeader + "/dev/disk3s5  488245288  20971520 0 5% 1 2 3% /System/Volumes/Data\n");
  // The first row prints a usable listing but exits with 1, which shows that the exit status
  // counts even when the output is good. The others exit with 0 and fail on their content: the
  // document's shape, no matching volume, or a size that is zero, negative, fractional in form,
  // text or missing.
  const struct {
    std::string out;
    int status;
  } cases[] = {
      {storage(R"({"mount_point": "/", "size_in_bytes": 494384795648})"), 1},
      {"not json", 0},
      {R"({"SPStorageDataType": []})", 0},
      {R"({"SPStorageDataType": {}})", 0},
      {R"([])", 0},
      {storage(R"({"mount_point": "/Volumes/Other", "size_in_bytes": 494384795648})"), 0},
      {storage(R"({"mount_point": "/", "size_in_bytes": 0})"), 0},
      {storage(R"({"mount_point": "/", "size_in_bytes": -5})"), 0},
      {storage(R"({"mount_point": "/", "size_in_bytes": 4.9e11})"), 0},
      {storage(R"({"mount_point": "/", "size_in_bytes": "494384795648"})"), 0},
      // The data volume wins the pick even when its size is unusable.
      {storage(R"({"mount_point": "/System/Volumes/Data"}, {"mount_point": "/", "size_in_bytes": 5000000000})"), 0},
  };
  for (const auto& c : cases) {
    ScriptedTool(sandbox_, "system_profiler").on(kStorageArgs, c.out, c.status);
    EXPECT_EQ(probe_root_disk(), (RootDiskUsage{465, 20, "/System/Volumes/Data"})) << c.out;
  }
}

TEST_F(RootDisk, DfOfTheDataVolumeThenOfRootThenNothing) {
  profiler_.on(kStorageArgs, "", 1);
  // The data volume query fails, so the figures come from the root line: 2097152 blocks are 2 and
  // 1048576 are 1.
  df_.on(kDfData, "", 1).on(kDfRoot, kDfHeader + "/dev/sda1 2097152 1048576 1048576 50% /\n");
  EXPECT_EQ(probe_root_disk(), (RootDiskUsage{2, 1, "/"}));

  // Now both df queries fail as well, which leaves the zero record.
  ScriptedTool(sandbox_, "df").on(kDfData, "", 1).on(kDfRoot, "", 1);
  EXPECT_EQ(probe_root_disk(), (RootDiskUsage{0, 0, "/"}));
}

TEST_F(RootDisk, OffMacosOnlyTheRootFileSystemIsMeasured) {
  set_host_platform_for_testing(HostPlatform::linux_host);
  // The storage listing and the data volume line would both succeed if asked for, so a wrong turn
  // would show in the figures as well as in the recorded calls.
  profiler_.on(kStorageArgs, storage(R"({"mount_point": "/", "size_in_bytes": 494384795648})"));
  df_.on(kDfData, kDfHeader + "/dev/disk3s5 488245288 20971520 0 5% 1 2 3% /System/Volumes/Data\n")
      .on(kDfRoot, "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 2097152 1048576 1048576 50% /\n");
  EXPECT_EQ(probe_root_disk(), (RootDiskUsage{2, 1, "/"}));
  EXPECT_THAT(profiler_.calls(), ::testing::IsEmpty());
  // Exactly one df call is allowed, so querying the data volume first would fail here even though
  // the figures came out right.
  EXPECT_THAT(df_.calls(), ::testing::ElementsAre(kDfRoot));

  // With root failing and the data volume still answering, the result must be zeros and not the
  // data volume's figures.
  ScriptedTool(sandbox_, "df")
      .on(kDfData, kDfHeader + "/dev/disk3s5 488245288 20971520 0 5% /System/Volumes/Data\n")
      .on(kDfRoot, "", 1);
  EXPECT_EQ(probe_root_disk(), (RootDiskUsage{0, 0, "/"}));
}

TEST_F(RootDisk, DfReadsTheSecondLineInBinaryGigabytes) {
  // The used count 536870911 is one block short of 512 units and so gives 511. A total of 1048575
  // blocks rounds to 0 yet still yields a record, because the probe refuses only a raw count of
  // zero. The second row mixes tabs, plus signs, a carriage return and a further line. The last
  // row uses the largest 64-bit value, which is capped at the total before the shift.
  const struct {
    std::string out;
    int status;
    std::optional<RootDiskUsage> want;
  } cases[] = {
      {kDfHeader + "/dev/disk1 1073741824 536870911 1 50% /\n", 0, RootDiskUsage{1024, 511, "/"}},
      {kDfHeader + "  auto_home\t +1048576   +0  0 100%   /System/Volumes/Data  \r\nnext line\n", 0,
       RootDiskUsage{1, 0, "/System/Volumes/Data"}},
      {kDfHeader + "/dev/disk1 1048575 0 0 0% /\n", 0, RootDiskUsage{0, 0, "/"}},  // under 1 GiB
      {kDfHeader + "/dev/disk1 0 0 0 0% /\n", 0, std::nullopt},
      {kDfHeader + "/dev/disk1 -1 0 0 0% /\n", 0, std::nullopt},
      {kDfHeader + "/dev/disk1 12x 0 0 0% /\n", 0, std::nullopt},
      {kDfHeader + "/dev/disk1 1048576\n", 0, std::nullopt},
      {kDfHeader, 0, std::nullopt},
      {kDfHeader + "/dev/disk1 1048576 0 0 0% /\n", 1, std::nullopt},
      // More in use than there is (reserved blocks, quotas): capped at the total.
      {kDfHeader + "/dev/disk1 1048576 3145728 0 300% /\n", 0, RootDiskUsage{1, 1, "/"}},
      {kDfHeader + "/dev/disk1 1073741824 18446744073709551615 0 100% /\n", 0, RootDiskUsage{1024, 1024, "/"}},
  };
  for (const auto& c : cases) {
    ScriptedTool(sandbox_, "df").on("-k /", c.out, c.status);
    EXPECT_EQ(probe_root_disk_df("/"), c.want) << c.out;
  }
}

// A df held by a stale network mount never answers; the probe gives up on it
// and the figures stay 0 instead of holding the start.
TEST_F(RootDisk, ADfThatNeverAnswersIsGivenUpOn) {
  // Has to be set before the probe runs, since the limit is read at each tool start. It also
  // bounds the test's length: macOS tries df twice and Linux once, about 600 ms together.
  waits().host_tool_limit = Millis{200};
  // With exec the sleep takes over the shell's process, so ending that one process ends the sleep
  // too.
  sandbox_.add_program("df", "#!/bin/sh\nexec sleep 100000\n");
  // Fails at once, so that the macOS round goes on to the hanging df.
  profiler_.on(kStorageArgs, "", 1);
  for (const HostPlatform platform : {HostPlatform::macos, HostPlatform::linux_host}) {
    set_host_platform_for_testing(platform);
    EXPECT_EQ(probe_root_disk(), (RootDiskUsage{0, 0, "/"})) << platform_name(platform);
  }
}

}  // namespace
}  // namespace qz
