#include "core/util/lock_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

// What open_lock_file makes of what stands at the path: "ok" or the refusal.
TEST(OpenLockFile, OnlyARegularFileOfThisUserNeverThroughALinkNeverBlocking) {
  const struct {
    const char* why;
    std::function<void(const fs::path& path, const fs::path& elsewhere)> arrange;
    std::string want;
  } cases[] = {
      {"missing: created", nullptr, "ok"},
      {"an empty file of ours", [](const fs::path& p, const fs::path&) { test::write_text(p, ""); }, "ok"},
      {"a link to a file", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e, p); },
       "Too many levels of symbolic links (os error 40)"},
      {"a dangling link", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e / "none", p); },
       "Too many levels of symbolic links (os error 40)"},
      {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directories(p); },
       "Is a directory (os error 21)"},
      // Opened without blocking, then refused for what it is.
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file (it is a FIFO)"},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    const fs::path path = sb.root() / "x.lock";
    const fs::path elsewhere = sb.root() / "elsewhere";
    test::write_text(elsewhere, "not a lock");
    if (c.arrange) c.arrange(path, elsewhere);
    const Result<UniqueFd> opened = open_lock_file(path, 0640);
    EXPECT_EQ(opened ? "ok" : opened.error(), c.want) << c.why;
    EXPECT_EQ(test::read_text(elsewhere), "not a lock") << c.why;
  }
}

TEST(OpenLockFile, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  test::Sandbox sb;
  const fs::path path = sb.root() / "x.lock";
  test::write_text(path, "");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const Result<UniqueFd> opened = open_lock_file(path, 0600);
  EXPECT_EQ(opened ? "ok" : opened.error(), "it belongs to another user");
}

TEST(TryLockExclusive, HeldByOneDescriptorBusyForAnotherFreeOnceClosed) {
  test::Sandbox sb;
  const fs::path path = sb.root() / "x.lock";
  ::umask(022);
  Result<UniqueFd> first = open_lock_file(path, 0666);
  ASSERT_TRUE(first);
  EXPECT_EQ(test::mode_of(path) & 0777, 0644u) << "created with the mode given, before the umask";
  Result<UniqueFd> second = open_lock_file(path, 0666);
  ASSERT_TRUE(second);
  const auto state = [](int fd) {
    const Result<LockTry> got = try_lock_exclusive(fd);
    if (!got) return got.error();
    return std::string(*got == LockTry::held ? "held" : "busy");
  };
  EXPECT_EQ(state(first->get()), "held");
  EXPECT_EQ(state(second->get()), "busy");
  first->reset();
  EXPECT_EQ(state(second->get()), "held");
  EXPECT_EQ(state(-1), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace qz
