#include "core/hub_manager/launch_mode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

struct LaunchModeTest : ::testing::Test {
  LaunchModeTest() { fs::create_directories(data); }
  Sandbox sb;
  fs::path data = sb.data_dir();
};

TEST_F(LaunchModeTest, WritesEitherWordWithALineFeed) {
  write_launch_mode(data, true);
  EXPECT_EQ(read_text(data / ".launch-mode"), "detached\n");
  EXPECT_TRUE(is_detached_launch_mode(data));
  write_launch_mode(data, false);
  EXPECT_EQ(read_text(data / ".launch-mode"), "desktop\n");
  EXPECT_FALSE(is_detached_launch_mode(data));
}

TEST_F(LaunchModeTest, ReadsTheTrimmedWordExactly) {
  const struct {
    std::string content;
    bool detached;
  } cases[] = {
      {"detached", true},    {"detached  \n\n", true}, {"\t detached\r\n", true},
      {"Detached\n", false}, {"DETACHED", false},      {"detached desktop", false},
      {"", false},           {"desktop\n", false},     {"detached\xff", false},
  };
  for (const auto& c : cases) {
    write_text(data / ".launch-mode", c.content);
    EXPECT_EQ(is_detached_launch_mode(data), c.detached) << c.content;
  }
  fs::remove(data / ".launch-mode");
  EXPECT_FALSE(is_detached_launch_mode(data));
  fs::create_directory(data / ".launch-mode");
  EXPECT_FALSE(is_detached_launch_mode(data));
  write_launch_mode(data, true);  // cannot replace a folder; silently nothing
  EXPECT_FALSE(is_detached_launch_mode(data));
}

// Another process's attempt at the window lock. The child only makes
// system calls: after fork() in a process with other threads, anything that
// may allocate or take a lock could deadlock.
bool try_lock_in_child(const char* lock_path) {
  const int fd = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Forks a child that tries the lock and exits 1 when it got it, 0 when not.
bool child_gets_lock(const fs::path& data) {
  const std::string lock_path = (data / ".desktop-window.lock").string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    ::_exit(try_lock_in_child(lock_path.c_str()) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(LaunchModeTest, LockIsExclusiveAcrossProcessesAndFreedWhenTheHolderEnds) {
  ::umask(022);
  const std::optional<int> held = try_lock_desktop_window(data);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(child_gets_lock(data));
  // The headless start sees a desktop application and leaves the mode alone.
  write_launch_mode(data, false);
  EXPECT_FALSE(write_detached_unless_desktop_runs(data));
  EXPECT_EQ(read_text(data / ".launch-mode"), "desktop\n");
  ::close(*held);
  EXPECT_TRUE(child_gets_lock(data));

  // A holder that ends without closing its descriptor releases the lock
  // too: the system drops it with the process.
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const std::string lock_path = (data / ".desktop-window.lock").string();
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::alarm(20);  // never outlives a test that went wrong
    ::close(ready[0]);
    ::close(finish[1]);
    char c = try_lock_in_child(lock_path.c_str()) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(finish[0], &c, 1);
    ::_exit(0);
  }
  // Only the child keeps these ends, so a child that dies early reads as
  // end of file here instead of blocking.
  ::close(ready[1]);
  ::close(finish[0]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  EXPECT_FALSE(try_lock_desktop_window(data).has_value());
  EXPECT_FALSE(write_detached_unless_desktop_runs(data));
  ::close(finish[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(ready[0]);

  EXPECT_TRUE(write_detached_unless_desktop_runs(data));
  EXPECT_EQ(read_text(data / ".launch-mode"), "detached\n");
  // The check released the lock again at once.
  EXPECT_TRUE(child_gets_lock(data));

  // The file stays, empty, never truncated and never removed.
  struct stat st {};
  ASSERT_EQ(::stat((data / ".desktop-window.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LaunchModeTest, LockFileThatCannotBeOpenedGivesNoLock) {
  const fs::path missing = data / "no-such-folder";
  EXPECT_FALSE(try_lock_desktop_window(missing).has_value());
  EXPECT_FALSE(write_detached_unless_desktop_runs(missing));
  EXPECT_FALSE(fs::exists(missing));

  // A link in the lock file's place is never followed: the file it names
  // is neither created nor held.
  const fs::path elsewhere = sb.root() / "elsewhere.lock";
  fs::create_symlink(elsewhere, data / DESKTOP_WINDOW_LOCK_FILE);
  EXPECT_FALSE(try_lock_desktop_window(data).has_value());
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(LaunchModeTest, HeldDescriptorReplacesTheOneBefore) {
  const std::optional<int> first = try_lock_desktop_window(data);
  ASSERT_TRUE(first);
  hold_desktop_window_lock(*first);
  EXPECT_FALSE(child_gets_lock(data));
  const fs::path other = sb.root() / "other";
  fs::create_directories(other);
  const std::optional<int> second = try_lock_desktop_window(other);
  ASSERT_TRUE(second);
  hold_desktop_window_lock(*second);
  // The first descriptor was closed, so its lock is free again.
  EXPECT_TRUE(child_gets_lock(data));
  EXPECT_FALSE(child_gets_lock(other));
  {
    std::lock_guard<std::mutex> lock(DESKTOP_WINDOW_LOCK_MUTEX);
    EXPECT_EQ(DESKTOP_WINDOW_LOCK_FD, second);
    ::close(*DESKTOP_WINDOW_LOCK_FD);
    DESKTOP_WINDOW_LOCK_FD.reset();
  }
}

}  // namespace
}  // namespace qz
