#include "core/hub_manager/hub_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub_manager/markers.h"
#include "core/hub_manager/start_state.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::log_entries;
using test::read_text;
using test::Sandbox;
using test::write_text;

TEST(TruncateWithEllipsis, CutsByCharactersNeverAboveTheLimit) {
  const std::string long_ascii(901, 'a');
  const std::string long_wide(901, 'x');
  std::string umlauts;
  for (int i = 0; i < 10; ++i) umlauts += "ä";
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"  abc  ", 900, "abc"},
      {std::string(900, 'a'), 900, std::string(900, 'a')},
      {long_ascii, 900, std::string(899, 'a') + "…"},
      {umlauts, 5, "ääää…"},
      {umlauts, 10, umlauts},
      {"abc", 1, "…"},
      {"abc", 0, ""},
      {" \n ", 3, ""},
  };
  for (const auto& c : cases) {
    const std::string got = truncate_with_ellipsis(c.text, c.max);
    EXPECT_EQ(got, c.expected) << c.text.substr(0, 20) << " / " << c.max;
    EXPECT_LE(char_count(got), c.max);
  }
}

TEST(ClassifyStartFailure, UserFacingTextsRateLimitsAndMissingCompose) {
  const std::string rate_prefix =
      "Docker Hub rate-limited image pulls from this machine's IP (HTTP 429). Wait several minutes, optionally run "
      "`docker login` for higher pull limits, then confirm Retry.\n\n";
  const std::string setup_prefix =
      "Hub start ran before desktop setup finished copying the compose file. Setup will continue momentarily.\n\n";
  const std::string missing = "open /x/docker-compose.prod.yml: no such file or directory";
  const std::string docker_down = "Docker is not running — please start Docker Desktop and try again.";
  const struct {
    std::string error;
    std::string expected;
  } cases[] = {
      {"  plain failure \n", "plain failure"},
      {"pull: toomanyrequests: Too Many Requests", rate_prefix + "pull: toomanyrequests: Too Many Requests"},
      {"HTTP 429 Too Many Requests", rate_prefix + "HTTP 429 Too Many Requests"},
      {missing, setup_prefix + missing},
      {"open x: No Such File Or Directory (compose)", "open x: No Such File Or Directory (compose)"},
      {"no such file or directory", "no such file or directory"},
      {docker_down, docker_down},
      {rate_prefix + "again", rate_prefix + "again"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_start_failure(c.error), c.expected) << c.error;

  // Texts that are already user-facing keep up to 4096 characters; any
  // other text reaches the user cut to 900.
  const std::string long_down = docker_down + std::string(5000, 'x');
  EXPECT_EQ(char_count(classify_start_failure(long_down)), 4096u);
  const std::string cut = classify_start_failure(std::string(2000, 'e'));
  EXPECT_EQ(char_count(cut), 900u);
  EXPECT_TRUE(cut.ends_with("…"));
  const std::string rate = classify_start_failure("Too Many Requests " + std::string(2000, 'r'));
  EXPECT_EQ(char_count(rate), char_count(rate_prefix) + 900);
}

struct StartTest : ::testing::Test {
  Sandbox sb;
  fs::path data = sb.data_dir();
  fs::path compose = data / "docker-compose.yml";
  fs::path env = data / ".env.dev";
  StartTest() { fs::create_directories(data); }
  ~StartTest() override {
    START_IN_PROGRESS.store(false);
    CONFIG_CHANGE_APPLYING.store(false);
  }
  Result<std::string> start(const StartSequence& sequence) { return start_hub_with(sequence, compose, env, data); }
  static void expect_flags_clear() {
    EXPECT_FALSE(START_IN_PROGRESS.load());
    EXPECT_FALSE(CONFIG_CHANGE_APPLYING.load());
  }
};

StartSequence failing_with(std::string text, ErrorKind kind = ErrorKind::other) {
  return [text, kind](const fs::path&, const fs::path&, const fs::path&) -> Result<std::string> {
    CONFIG_CHANGE_APPLYING.store(true);
    return make_error(text, kind);
  };
}

TEST_F(StartTest, StickyAndTransientFailures) {
  const std::string hint = with_view_logs_hint("x").substr(1);
  // The kind decides, not the wording: the same text is sticky without it.
  const ErrorKind transient = ErrorKind::transient;
  const ErrorKind other = ErrorKind::other;
  const struct {
    std::string error;
    ErrorKind kind;
    bool sticky;
  } cases[] = {
      {"Docker is not running — please start Docker Desktop and try again.", transient, false},
      {"Docker is not running — please start Docker Desktop and try again.", other, true},
      {"Docker engine selection failed: No reachable Docker engine found. Start Docker Desktop (or your Docker "
       "Engine) and try again." +
           hint,
       transient, false},
      {"open /x/docker-compose.prod.yml: no such file or directory", transient, false},
      {"open /x/docker-compose.prod.yml: no such file or directory", other, true},
      {"Quorvel Hub needs Docker Compose 2.33 or newer. This computer has Compose 2.32.0. Update Docker, then start "
       "the Hub again.",
       other, true},
      {"pull: toomanyrequests: Too Many Requests", other, true},
      {"docker compose up -d failed. boom" + hint, other, true},
  };
  for (const auto& c : cases) {
    write_text(data / START_FAILED_MARKER, "old failure");
    fs::remove(desktop_log_path(data));
    const Result<std::string> out = start(failing_with(c.error, c.kind));
    ASSERT_FALSE(out.ok()) << c.error;
    const std::string classified = classify_start_failure(c.error);
    EXPECT_EQ(out.error(), classified);
    // Callers retry a transient failure: the kind leaves the start with it.
    EXPECT_EQ(out.kind(), c.kind) << c.error;
    expect_flags_clear();
    const std::vector<std::string> entries = log_entries(data);
    ASSERT_FALSE(entries.empty());
    if (c.sticky) {
      EXPECT_EQ(read_text(data / START_FAILED_MARKER), classified);
      EXPECT_EQ(entries.back(), "hub.start: Start failed (sticky failure state set): " + classified);
    } else {
      EXPECT_FALSE(fs::exists(data / START_FAILED_MARKER)) << c.error;
      EXPECT_EQ(entries.back(), "hub.start: Start failed (transient, not sticky): " + classified);
    }
  }
}

TEST_F(StartTest, LongFailureIsCutTo900InTextAndMarker) {
  const Result<std::string> out = start(failing_with(std::string(2000, 'z')));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), std::string(899, 'z') + "…");
  EXPECT_EQ(read_text(data / START_FAILED_MARKER), out.error());
}

TEST_F(StartTest, SuccessClearsMarkersAndRecordsTheBeginning) {
  write_text(data / START_FAILED_MARKER, "old");
  write_text(data / USER_STOPPED_MARKER, "stopped");
  IMAGE_PULL_PHASE.store(true);
  const std::uint64_t before = unix_now_ms();
  bool ran_with_slot = false;
  const Result<std::string> out = start([&](const fs::path& c, const fs::path& e, const fs::path& d) {
    ran_with_slot = START_IN_PROGRESS.load() && c == compose && e == env && d == data &&
                    !fs::exists(data / START_FAILED_MARKER) && !IMAGE_PULL_PHASE.load();
    CONFIG_CHANGE_APPLYING.store(true);
    return Result<std::string>(std::string("Hub started successfully"));
  });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Hub started successfully");
  EXPECT_TRUE(ran_with_slot);
  EXPECT_FALSE(fs::exists(data / USER_STOPPED_MARKER));
  EXPECT_GE(START_BEGAN_AT_MS.load(), before);
  expect_flags_clear();
}

TEST_F(StartTest, StackDevModeKeepsTheUserStoppedMarker) {
  sb.set_env("QZ_HUB_STACK_DEV", "1");
  write_text(data / USER_STOPPED_MARKER, "stopped");
  ASSERT_TRUE(start([](auto&&...) { return Result<std::string>(std::string("ok")); }).ok());
  EXPECT_TRUE(fs::exists(data / USER_STOPPED_MARKER));
}

TEST_F(StartTest, ExceptionReleasesTheSlotAndFlags) {
  EXPECT_THROW(start([](auto&&...) -> Result<std::string> {
                 CONFIG_CHANGE_APPLYING.store(true);
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  expect_flags_clear();
  // The slot is free again: the next start runs its sequence.
  bool ran = false;
  ASSERT_TRUE(start([&](auto&&...) {
                ran = true;
                return Result<std::string>(std::string("ok"));
              }).ok());
  EXPECT_TRUE(ran);
}

// Whoever shows the Hub hears of every start that ran, however it ended,
// once the start no longer counts as running; a duplicate ran nothing.
TEST_F(StartTest, EveryStartThatRanIsToldOnceItHasSettled) {
  std::vector<bool> told;  // START_IN_PROGRESS when told
  set_start_settled_listener([&] { told.push_back(START_IN_PROGRESS.load()); });
  ASSERT_TRUE(start([](auto&&...) { return Result<std::string>(std::string("ok")); }).ok());
  EXPECT_FALSE(start(failing_with("compose up failed")).ok());
  EXPECT_THROW(start([](auto&&...) -> Result<std::string> { throw std::runtime_error("boom"); }), std::runtime_error);
  START_IN_PROGRESS.store(true);
  EXPECT_EQ(*start([](auto&&...) { return Result<std::string>(std::string("ran")); }), START_ALREADY_RUNNING);
  START_IN_PROGRESS.store(false);
  EXPECT_EQ(told, std::vector<bool>({false, false, false}));
  // A listener that throws changes no outcome.
  set_start_settled_listener([] { throw std::runtime_error("listener broke"); });
  EXPECT_EQ(*start([](auto&&...) { return Result<std::string>(std::string("ok")); }), "ok");
  set_start_settled_listener({});
  EXPECT_EQ(*start([](auto&&...) { return Result<std::string>(std::string("ok")); }), "ok");
}

TEST_F(StartTest, ConcurrentStartRunsOnceAndTheOtherSkipsAtOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  auto first = std::async(std::launch::async, [&] {
    return start([&](auto&&...) {
      ++runs;
      entered.set_value();
      released.wait();
      return Result<std::string>(std::string("Hub started successfully"));
    });
  });
  entered.get_future().wait();
  const std::uint64_t began = START_BEGAN_AT_MS.load();
  write_text(data / START_FAILED_MARKER, "kept while the other start runs");

  // The first start stays blocked until released below: a second start that
  // waited for it would never return.
  const Result<std::string> second = start([&](auto&&...) {
    ++runs;
    return Result<std::string>(std::string("second ran"));
  });
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "A Hub start operation is already in progress — skipping duplicate request.");
  EXPECT_EQ(START_BEGAN_AT_MS.load(), began);
  EXPECT_TRUE(START_IN_PROGRESS.load());
  EXPECT_TRUE(fs::exists(data / START_FAILED_MARKER));
  EXPECT_EQ(log_entries(data).back(),
            "hub.start: A Hub start operation is already in progress — skipping duplicate request.");

  release.set_value();
  const Result<std::string> first_out = first.get();
  ASSERT_TRUE(first_out.ok());
  EXPECT_EQ(*first_out, "Hub started successfully");
  EXPECT_EQ(runs.load(), 1);
  expect_flags_clear();
}

// How another process holds the data folder's start lock.
enum class Hold {
  shared,     // a look that never lets go
  exclusive,  // a program that is not a start: it writes no record
  start,      // a start of ours: its record names it
};

// Another process (forked, so that only its lock is shared) holds the data
// folder's start lock until the returned descriptor is closed.
struct LockHolder {
  pid_t pid = -1;
  int release_fd = -1;
  explicit LockHolder(const fs::path& lock_file, Hold hold = Hold::start) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(ready[0]);
      ::close(release[1]);
      // Read-only unless it writes its record: a lock needs no more.
      const int fd = ::open(lock_file.c_str(), hold == Hold::start ? O_RDWR | O_CREAT : O_RDONLY, 0600);
      bool ok = fd >= 0 && ::flock(fd, (hold == Hold::shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
      const char answer = ok ? '1' : '0';
      (void)!::write(ready[1], &answer, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = '0';
    if (::read(ready[0], &ok, 1) != 1 || ok != '1') end();
    ::close(ready[0]);
    if (pid > 0) release_fd = release[1];
    // A start of ours names itself in the file it holds; written here, as
    // the child may only make async-signal-safe calls.
    if (pid > 0 && hold == Hold::start) write_text(lock_file, start_lock_record(pid));
  }
  ~LockHolder() { end(); }
  void end() {
    if (release_fd >= 0) ::close(release_fd);
    release_fd = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

bool lock_is_free(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(StartTest, AStartInAnotherProcessMakesThisOneADuplicate) {
  write_text(data / START_FAILED_MARKER, "kept while the other start runs");
  std::atomic<int> runs{0};
  const StartSequence counted = [&](auto&&...) {
    ++runs;
    // Held for the whole start: no other process can take it meanwhile,
    // and the file names this one as the start.
    EXPECT_FALSE(lock_is_free(data / START_LOCK_FILE));
    EXPECT_EQ(read_text(data / START_LOCK_FILE), start_lock_record(::getpid()));
    return Result<std::string>(std::string("Hub started successfully"));
  };
  {
    LockHolder other(data / START_LOCK_FILE, Hold::start);
    ASSERT_GT(other.pid, 0);
    const Result<std::string> out = start(counted);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "A Hub start operation is already in progress — skipping duplicate request.");
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(read_text(data / START_FAILED_MARKER), "kept while the other start runs");
    EXPECT_EQ(log_entries(data),
              std::vector<std::string>{"hub.start: A Hub start operation is already in progress — skipping duplicate "
                                       "request."});
    expect_flags_clear();
  }
  // The other process ended: its lock went with it.
  const Result<std::string> out = start(counted);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Hub started successfully");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(lock_is_free(data / START_LOCK_FILE));
  EXPECT_EQ(read_text(data / START_LOCK_FILE), "") << "a record outlived its start";
}

// A holder of the start lock that is not a start of ours (a look that
// never lets go, any other program) neither lets a start run without the
// lock nor passes for a start: the start is refused with the reason, and
// the watchdog's look sees no start. Once the holder is gone, the next
// start runs.
TEST_F(StartTest, AHolderThatIsNoStartRefusesTheStartAndIsNoStartToTheLook) {
  waits().start_lock_wait = Millis{20};
  const std::string refused =
      "Cannot start the Hub: another program holds the start lock " + (data / START_LOCK_FILE).string() + ".";
  // A record left by a start that was killed: its process is gone.
  const auto ended_process = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return std::to_string(child) + "\n";
  };
  // A start killed before it could empty its record, whose process id the
  // system has given to a process that runs now (here: this test's): the
  // record of an earlier version (the id alone) and this version's (the id
  // and when the killed start began).
  const std::string live_id = std::to_string(::getpid());
  const auto killed_start_now_reused = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    const std::string record = start_lock_record(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::size_t space = record.find(' ');
    EXPECT_NE(space, std::string::npos) << "the record names when its process began";
    return live_id + record.substr(space);
  };
  const struct {
    const char* why;
    Hold hold;
    std::string record_before;  // the file's bytes before the holder takes it
    std::string outcome;        // "ok: …" or "error: …"
    bool looks_like_a_start;
  } cases[] = {
      {"a shared hold that stays", Hold::shared, "", "error: " + refused, false},
      {"an exclusive hold without a record", Hold::exclusive, "", "error: " + refused, false},
      {"an exclusive hold over a killed start's record", Hold::exclusive, ended_process(), "error: " + refused, false},
      {"an exclusive hold over a record that is no process id", Hold::exclusive, "12ab\n", "error: " + refused, false},
      {"an exclusive hold over an earlier version's record whose process id a live process has now", Hold::exclusive,
       live_id + "\n", "error: " + refused, false},
      {"an exclusive hold over a killed start's record whose process id a live process has now", Hold::exclusive,
       killed_start_now_reused(), "error: " + refused, false},
      {"a start of ours in another process", Hold::start, "", "ok: " + std::string(START_ALREADY_RUNNING), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(data / START_LOCK_FILE);
    write_text(data / START_LOCK_FILE, c.record_before);
    std::atomic<int> runs{0};
    const StartSequence counted = [&](auto&&...) {
      ++runs;
      EXPECT_FALSE(lock_is_free(data / START_LOCK_FILE)) << "ran without the lock";
      return Result<std::string>(std::string("Hub started successfully"));
    };
    LockHolder other(data / START_LOCK_FILE, c.hold);
    ASSERT_GT(other.pid, 0);
    const Result<std::string> out = start(counted);
    EXPECT_EQ(out ? "ok: " + *out : "error: " + out.error(), c.outcome);
    if (!out) {
      EXPECT_EQ(out.kind(), ErrorKind::transient);
    }
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(fs::exists(data / START_FAILED_MARKER));
    EXPECT_EQ(start_in_progress(data), c.looks_like_a_start);
    expect_flags_clear();
    other.end();
    const Result<std::string> next = start(counted);
    EXPECT_EQ(next ? *next : next.error(), "Hub started successfully");
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(start_in_progress(data));
  }
}

// A start never runs without the lock: a lock file that cannot be used
// fails it with the reason, and the sequence does not run.
TEST_F(StartTest, ALockFileThatCannotBeUsedFailsTheStart) {
  const fs::path lock = data / START_LOCK_FILE;
  const struct {
    const char* why;
    void (*arrange)(const fs::path& lock, const fs::path& elsewhere);
    std::string reason;
  } cases[] = {
      {"a FIFO", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
       "it is not a regular file (it is a FIFO)"},
      {"a link to a file of the user's", [](const fs::path& l, const fs::path& e) { fs::create_symlink(e, l); },
       "Too many levels of symbolic links (os error 40)"},
      {"a second name of a file of the user's",
       [](const fs::path& l, const fs::path& e) { fs::create_hard_link(e, l); },
       "it is not a regular file (it is a hard link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(lock);
    const fs::path elsewhere = sb.root() / "notes.txt";
    write_text(elsewhere, "mine\n");
    c.arrange(lock, elsewhere);
    int runs = 0;
    const Result<std::string> out = start([&](auto&&...) {
      ++runs;
      return Result<std::string>(std::string("Hub started successfully"));
    });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Cannot open the start lock " + lock.string() + ": " + c.reason);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(read_text(elsewhere), "mine\n");
    expect_flags_clear();
  }
}

// When the last start began is known to every process of the data folder:
// one that knows nothing of this process's statics (here: they are set
// back, as another process has them) reads it from the start lock. A start
// refused as a duplicate began nothing.
TEST_F(StartTest, WhenTheLastStartBeganIsKnownToOtherProcesses) {
  const StartSequence quick = [](auto&&...) { return Result<std::string>(std::string("Hub started successfully")); };
  START_BEGAN_AT_MS.store(0);
  EXPECT_EQ(last_start_began_ms(data), 0u) << "no start ever ran here";

  const std::uint64_t before = unix_now_ms();
  ASSERT_TRUE(start(quick).ok());
  const std::uint64_t began = last_start_began_ms(data);
  EXPECT_GE(began, before);
  EXPECT_LE(began, unix_now_ms());
  // Another process: its own statics know of no start.
  START_BEGAN_AT_MS.store(0);
  // The file's time comes from the system's coarse clock: up to a tick
  // behind the one the start read.
  const std::uint64_t stamped = last_start_began_ms(data);
  EXPECT_LE(stamped, began);
  EXPECT_GE(stamped + 50, before) << "the lock file keeps when it began";

  {
    LockHolder other(data / START_LOCK_FILE);
    ASSERT_GT(other.pid, 0);
    const std::uint64_t seen = last_start_began_ms(data);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(*start(quick), "A Hub start operation is already in progress — skipping duplicate request.");
    EXPECT_EQ(last_start_began_ms(data), seen) << "a refused duplicate began nothing";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  START_BEGAN_AT_MS.store(0);
  ASSERT_TRUE(start(quick).ok());
  START_BEGAN_AT_MS.store(0);
  EXPECT_GT(last_start_began_ms(data), began) << "a later start is seen as later";
}

}  // namespace
}  // namespace qz
