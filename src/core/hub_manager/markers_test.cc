/*
 * Exercises the marker functions on real files in a sandbox folder, including the odd shapes a
 * marker can take: blank, not UTF-8, a folder, a dangling link. The last test leaves files aside
 * and races threads for the start claim, whose shared flag it clears before and after.
 */
#include "core/hub_manager/markers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub_manager/start_state.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::Sandbox;
using test::write_text;

TEST(Markers, StartFailedExistsAndReadsPerContent) {
  Sandbox sb;
  const fs::path d = sb.root();
  const fs::path marker = d / ".start-failed";
  const struct {
    const char* content;
    bool exists;
    std::optional<std::string> text;
  } cases[] = {
      {nullptr, false, std::nullopt},
      {"  Compose failed.\n", true, "Compose failed."},
      {" \n\t\u00a0", true, std::nullopt},  // blank: exists, reads as none
      {"bad \xff utf8", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so a null content tests absence.
    fs::remove(marker);
    if (c.content) write_text(marker, c.content);
    EXPECT_EQ(start_failed_marker_exists(d), c.exists) << (c.content ? c.content : "<none>");
    EXPECT_EQ(read_start_failed_marker(d), c.text);
  }
  clear_start_failed_marker(d);
  EXPECT_FALSE(start_failed_marker_exists(d));
  clear_start_failed_marker(d);  // missing: nothing happens
}

TEST(Markers, FolderCountsButIsNeverDeletedAndDanglingLinkDoesNot) {
  Sandbox sb;
  const fs::path d = sb.root();
  fs::create_directory(d / ".start-failed");
  write_text(d / ".start-failed" / "keep", "x");
  EXPECT_TRUE(start_failed_marker_exists(d));
  EXPECT_EQ(read_start_failed_marker(d), std::nullopt);
  clear_start_failed_marker(d);
  EXPECT_TRUE(fs::exists(d / ".start-failed" / "keep"));

  // Empty, unlike the folder above, so even a removal that takes empty folders would be caught
  // here.
  fs::create_directory(d / ".user-stopped");
  clear_user_stopped_marker(d);
  EXPECT_TRUE(user_stopped_marker_exists(d));

  fs::remove_all(d / ".user-stopped");
  // stat follows the link to a missing target and fails, so the marker counts as absent.
  fs::create_symlink(d / "nowhere", d / ".user-stopped");
  EXPECT_FALSE(user_stopped_marker_exists(d));
}

TEST(Markers, FileModifiedMs) {
  Sandbox sb;
  const fs::path f = sb.root() / "f";
  EXPECT_EQ(file_modified_ms(f), std::nullopt);
  write_text(f, "");
  // 2025-01-01 12:00:00.250 UTC
  const struct timespec times[2] = {{1735732800, 250000000}, {1735732800, 250999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  // The second entry is the modification time, so 250999999 ns must give 250 ms; rounding would
  // give 251.
  EXPECT_EQ(file_modified_ms(f), 1735732800250u);
  const struct timespec before_epoch[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(file_modified_ms(f), std::nullopt);
}

TEST(StartState, ExactlyOneConcurrentClaimWins) {
  START_IN_PROGRESS.store(false);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { winners += try_claim_start() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  // The winner's claim still stands after its thread has ended.
  EXPECT_FALSE(try_claim_start());
  // The flag is shared by the whole process; left set, it would defeat a later claim in this test
  // program.
  START_IN_PROGRESS.store(false);
}

}  // namespace
}  // namespace qz
