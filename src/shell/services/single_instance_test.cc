/*
 * Tests the claim between real processes. launch starts a child in the instance mode, which prints
 * whether it became the primary or was forwarded; the primary appends what it receives to
 * received_, and the tests read both. The fixture points XDG_RUNTIME_DIR and TMPDIR at temporary
 * folders, so the children of one test compete for one lock. A primary does not exit by itself, so
 * the tests kill it and wait for it. The choice of folder is tested in this process, without
 * children.
 */
#include "shell/services/single_instance.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/services/test_support.h"

namespace qz::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Child;
using test::TempFolder;

// One launch of the application: claims the instance with its arguments.
// Prints "forwarded" (and exits 0) or "primary"; the primary appends each
// launch it receives to the file named first, as one JSON line, and runs
// until it is killed.
QZ_CHILD_MODE(instance) {
  // The first argument is the output file and not part of the launch. A program name takes its
  // place, so {file, a} claims with {program, a}.
  const std::string received = args.at(0);
  std::vector<std::string> argv = {"quorvel-hub"};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  static std::mutex mu;
  auto claim = claim_single_instance(argv, fs::current_path().string(), [received](SecondLaunch launch) {
    std::lock_guard lock(mu);
    // The temporary stream closes at the end of this statement, which flushes the line to the file
    // where the test can see it.
    std::ofstream(received, std::ios::app) << json{{"args", launch.args}, {"cwd", launch.cwd}}.dump() << "\n";
  });
  if (!claim.ok()) {
    std::printf("error: %s\n", claim.error().c_str());
    return 1;
  }
  if (!claim->primary) {
    std::printf("forwarded\n");
    return 0;
  }
  std::printf("primary\n");
  // Output that does not go to a terminal is buffered, and this process never reaches an exit that
  // would flush it; without this the test would keep waiting for the line.
  std::fflush(stdout);
  for (;;) ::pause();
}

// A file that does not exist yet gives an empty list, so a test can poll before the first launch
// has arrived.
std::vector<json> received_launches(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class SingleInstance : public testing::Test {
 protected:
  // instance_folder accepts the runtime folder only when group and others have no access.
  // Otherwise the children would use the fallback, and the socket would not be where the tests
  // look for it.
  void SetUp() override { fs::permissions(runtime_.path(), fs::perms::owner_all); }
  Child launch(const std::vector<std::string>& args, const std::string& cwd = {}) {
    std::vector<std::string> all = {received_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return test::start_child("instance", all, {}, cwd);
  }
  // The line is printed after the claim has returned, so the socket is already listening when this
  // returns.
  Child start_primary() {
    Child primary = launch({});
    EXPECT_EQ(primary.read_line(), "primary");
    return primary;
  }
  TempFolder runtime_;
  TempFolder work_;
  test::ScopedEnv env_{
      test::EnvChanges{{"XDG_RUNTIME_DIR", runtime_.path().string()}, {"TMPDIR", work_.path().string()}}};
  fs::path received_ = work_.path() / "received.jsonl";
};

TEST_F(SingleInstance, ASecondLaunchHandsItsArgumentsAndFolderOverAndExitsZero) {
  const fs::path elsewhere = work_.path() / "a folder with spaces";
  fs::create_directory(elsewhere);
  const struct {
    std::vector<std::string> args;
    std::string cwd;
  } cases[] = {
      {{}, work_.path().string()},
      {{"qzhub://pair?code=123456"}, elsewhere.string()},
      {{"--relaunch-after-update"}, work_.path().string()},
      {{"two words", "$(touch pwned)", "'\"`;|&", "", "\xc3\xa9t\xc3\xa9"}, elsewhere.string()},
  };
  Child primary = start_primary();
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    Child second = launch(c.args, c.cwd);
    EXPECT_EQ(second.read_line(), "forwarded");
    EXPECT_EQ(second.wait(), 0);
    ++expected;
    // One primary serves all four cases, so the file grows to 1, 2, 3 and 4 lines and its last
    // line belongs to the current case.
    ASSERT_TRUE(test::eventually([&] { return received_launches(received_).size() == expected; }));
    std::vector<std::string> want = {"quorvel-hub"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(received_launches(received_).back(), (json{{"args", want}, {"cwd", c.cwd}}));
  }
  EXPECT_FALSE(fs::exists(work_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(elsewhere / "pwned"));
  primary.kill_hard();
  primary.wait();
}

TEST_F(SingleInstance, FiveLaunchesAtOnceMakeExactlyOnePrimary) {
  std::vector<Child> launches;
  // All five are started before any output is read, so they compete for the lock. A loser may find
  // the lock taken and no socket yet, and then depends on the retry loop.
  for (int i = 0; i < 5; ++i) launches.push_back(launch({"launch-" + std::to_string(i)}));
  int primaries = 0;
  int forwarded = 0;
  Child* primary = nullptr;
  for (Child& child : launches) {
    auto line = child.read_line();
    if (line == "primary") {
      ++primaries;
      primary = &child;
    } else if (line == "forwarded") {
      ++forwarded;
      EXPECT_EQ(child.wait(), 0);
    } else {
      ADD_FAILURE() << "a launch said " << line.value_or("nothing");
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(forwarded, 4);
  EXPECT_TRUE(test::eventually([&] { return received_launches(received_).size() == 4; }));
  if (primary != nullptr) {
    primary->kill_hard();
    primary->wait();
  }
}

TEST_F(SingleInstance, ALaunchAfterTheFirstWasKilledTakesOverItsStaleSocket) {
  Child first = start_primary();
  first.kill_hard();
  // SIGKILL is 9, so 137 is expected. It skips Listener's destructor: the socket file stays while
  // the kernel drops the lock. Waiting here makes sure the lock is free before the next launch.
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(runtime_.path() / "zorvane.app.hub.sock")) << "no stale socket to recover";

  Child next = launch({});
  EXPECT_EQ(next.read_line(), "primary");
  Child second = launch({"qzhub://auth?token=x"});
  EXPECT_EQ(second.read_line(), "forwarded");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(test::eventually([&] { return received_launches(received_).size() == 1; }));
  next.kill_hard();
  next.wait();
}

// Connects as uid 65534 and sends a launch; exits 0 when the primary
// refused it (no "ok"), 1 when it took it. Only async-signal-safe calls:
// it runs in a fork of a threaded test.
[[noreturn]] void launch_as_other_user(const fs::path& socket_path) {
  // The supplementary groups go first, then the group id, and the user id last: once root's uid is
  // gone, the process may no longer change the others.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
    ::_exit(2);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Set-up failures exit with 2 or 3, so the test does not take them for a refusal.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
  const char message[] = R"({"args":["quorvel-hub","qzhub://pair?code=evil"],"cwd":"/"})";
  // The primary may refuse before the message is sent: a closed connection
  // is a refusal too.
  if (::send(fd, message, sizeof message - 1, MSG_NOSIGNAL) < 0) ::_exit(0);
  ::shutdown(fd, SHUT_WR);
  char reply[8] = {};
  const ssize_t n = ::read(fd, reply, sizeof reply);
  ::_exit(n == 3 && std::memcmp(reply, "ok\n", 3) == 0 ? 1 : 0);
}

TEST_F(SingleInstance, ALaunchOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Child primary = start_primary();
  // Open the way to the socket, as a careless set-up would: the peer's uid
  // is what must still keep the other user out.
  const fs::path socket_path = runtime_.path() / "zorvane.app.hub.sock";
  ::chmod(runtime_.path().c_str(), 0711);
  ::chmod(work_.path().c_str(), 0711);
  ::chmod(socket_path.c_str(), 0666);
  const pid_t pid = ::fork();
  if (pid == 0) launch_as_other_user(socket_path);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ::chmod(runtime_.path().c_str(), 0700);

  // A launch of the user's own comes through, and is the only one received.
  Child own = launch({"qzhub://pair?code=mine"});
  // Setting the runtime folder back to 0700 is what lets this launch find the primary. At 0711
  // instance_folder would choose the fallback, and the launch would become a primary of its own.
  EXPECT_EQ(own.read_line(), "forwarded");
  EXPECT_EQ(own.wait(), 0);
  ASSERT_TRUE(test::eventually([&] { return received_launches(received_).size() == 1; }));
  // Index 0 is the program name. With one launch in the file, this also shows that the other
  // user's was not delivered.
  EXPECT_EQ(received_launches(received_)[0]["args"][1], "qzhub://pair?code=mine");
  primary.kill_hard();
  primary.wait();
}

TEST(InstanceFolder, UsesTheRuntimeFolderOnlyWhenItIsPrivate) {
  const struct {
    const char* why;
    const char* runtime;   // "private", "open", "unset"
    const char* fallback;  // what stands at the fallback path: "none", "open folder", "link"
    const char* want;      // "runtime", "fallback" or "error"
  } cases[] = {
      {"a private runtime folder", "private", "none", "runtime"},
      {"a runtime folder others may enter", "open", "none", "fallback"},
      {"no runtime folder", "unset", "none", "fallback"},
      {"the fallback exists but others may enter it", "unset", "open folder", "error"},
      {"the fallback is a link", "unset", "link", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder runtime;
    TempFolder tmp;
    TempFolder elsewhere;
    ::chmod(runtime.path().c_str(), std::string(c.runtime) == "open" ? 0755 : 0700);
    const fs::path fallback = tmp.path() / ("zorvane.app.hub-" + std::to_string(::geteuid()));
    if (std::string(c.fallback) == "open folder") {
      // The mkdir in instance_folder then fails with EEXIST, which is accepted, and it is the 0755
      // mode that gets the folder refused.
      fs::create_directory(fallback);
      ::chmod(fallback.c_str(), 0755);
    } else if (std::string(c.fallback) == "link") {
      ::chmod(elsewhere.path().c_str(), 0700);
      // The target is a private folder of this user, so only the link itself is a reason to refuse
      // it.
      fs::create_directory_symlink(elsewhere.path(), fallback);
    }
    test::ScopedEnv env(test::EnvChanges{
        {"XDG_RUNTIME_DIR",
         std::string(c.runtime) == "unset" ? std::nullopt : std::optional<std::string>(runtime.path().string())},
        {"TMPDIR", tmp.path().string()}});
    auto folder = instance_folder("zorvane.app.hub");
    const std::string want = c.want;
    if (want == "error") {
      ASSERT_FALSE(folder.ok());
      EXPECT_EQ(folder.error(), fallback.string() + " is not a private folder of this user");
      continue;
    }
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, want == "runtime" ? runtime.path() : fallback);
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

}  // namespace
}  // namespace qz::shell
