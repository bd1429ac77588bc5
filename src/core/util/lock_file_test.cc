#include "core/util/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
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
      // A second name for a file of the user's: held or written through it,
      // that file would be reached.
      {"a hard link to a file", [](const fs::path& p, const fs::path& e) { fs::create_hard_link(e, p); },
       "it is not a regular file (it is a hard link)"},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    const fs::path path = sb.root() / "x.lock";
    const fs::path elsewhere = sb.root() / "elsewhere";
    test::write_text(elsewhere, "not a lock");
    if (c.arrange) c.arrange(path, elsewhere);
    const Result<UniqueFd> opened = open_lock_file(path);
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
  const Result<UniqueFd> opened = open_lock_file(path);
  EXPECT_EQ(opened ? "ok" : opened.error(), "it belongs to another user");
}

// Another user who can open a lock file can hold it: every lock file is
// the owner's alone, and one an earlier version left open to others is
// narrowed when it is next opened.
TEST(OpenLockFile, NobodyElseCanOpenIt) {
  const struct {
    const char* why;
    std::optional<mode_t> before;  // none: missing
    mode_t umask;
  } cases[] = {
      {"created under the usual umask", std::nullopt, 022},
      {"created under an open umask", std::nullopt, 0},
      {"left 0644 by an earlier version", 0644, 022},
      {"left 0666", 0666, 0},
      {"already the owner's alone", 0600, 022},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    const fs::path path = sb.root() / "x.lock";
    if (c.before) {
      test::write_text(path, "");
      ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
    }
    const mode_t old_umask = ::umask(c.umask);
    const Result<UniqueFd> opened = open_lock_file(path);
    ::umask(old_umask);
    ASSERT_TRUE(opened) << c.why << ": " << opened.error();
    EXPECT_EQ(test::mode_of(path) & 0777, 0600u) << c.why;
  }
}

// Run as root, the test shows it as another user does: a lock file once
// opened by us can no longer be opened, so not held, by anyone else.
TEST(OpenLockFile, AnotherUserCannotHoldItOnceOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  test::Sandbox sb;
  const fs::path folder = sb.root() / "shared";
  fs::create_directories(folder);
  // The folders' modes as in a home on Debian: anyone may pass through.
  for (fs::path p = folder; p != p.root_path(); p = p.parent_path()) {
    if (p == sb.root().parent_path()) break;
    ::chmod(p.c_str(), 0755);
  }
  const fs::path path = folder / "x.lock";
  test::write_text(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Another user could hold the lock of the file as an earlier version left it.
  const auto other_user_holds = [&path] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(20);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(other_user_holds(), 1) << "the fixture does not let another user reach the file";
  ASSERT_TRUE(open_lock_file(path));
  EXPECT_EQ(other_user_holds(), 0);
}

TEST(TryLockExclusive, HeldByOneDescriptorBusyForAnotherFreeOnceClosed) {
  test::Sandbox sb;
  const fs::path path = sb.root() / "x.lock";
  Result<UniqueFd> first = open_lock_file(path);
  ASSERT_TRUE(first);
  Result<UniqueFd> second = open_lock_file(path);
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
