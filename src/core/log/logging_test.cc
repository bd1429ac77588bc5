/*
 * Exercises the desktop log against real files in a sandbox folder, from the shape of one entry to
 * many threads writing at once. Tests write entries, then read back desktop.log, its numbered
 * copies or captured standard error, and split off the time stamp so that the remaining text can
 * be compared exactly. The capture hook, the failure pointer, the umask and the append-open hook
 * are process-wide, so tests that change them must put them back before the next test or case
 * runs. The fixture does this for the capture hook.
 */
#include "core/log/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "tests/support/sandbox.h"
#include "tests/support/stderr_capture.h"

namespace qz {
namespace {

using test::read_text;
using test::write_text;

// Also serves as an offset. With "[" at index 0, the stamp fills 1 to 19, "] " fills 20 and 21,
// and the text starts at 22, which is kStampLen + 3.
constexpr std::size_t kStampLen = 19;  // "2025-01-31 14:05:09"

using test::StderrCapture;

// Checks the shape only, so "2025-99-99 99:99:99" passes. Whether the time is right is checked
// separately, against the clock.
bool is_stamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  // Must come first: it keeps kShape[i] in range in the loop below.
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    // A 'd' in the shape takes any digit; dashes, colons and the blank must match themselves.
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

// An entry split into its time stamp and the text after "] ". Fails the test
// when the entry does not start with a well-formed stamp.
struct Entry {
  std::string stamp;
  std::string rest;
};

// Expects "[stamp] text" and keeps a trailing newline in rest, so callers reading a whole file
// compare against "t: m\n" and callers that split into lines first compare without it.
Entry split_entry(const std::string& text) {
  // The length test guards the ones after it: text under 22 characters never reaches the index,
  // compare or substr.
  if (text.size() < kStampLen + 3 || text[0] != '[' || text.compare(kStampLen + 1, 2, "] ") != 0 ||
      !is_stamp(std::string_view(text).substr(1, kStampLen))) {
    // ADD_FAILURE records the failure and carries on, which a function returning a value needs;
    // the caller then compares against empty strings.
    ADD_FAILURE() << "not an entry: " << text;
    return {};
  }
  return {text.substr(1, kStampLen), text.substr(kStampLen + 3)};
}

// A final newline adds no extra line and empty text gives no lines, so the size is the number of
// lines written. "a\n\nb" gives three.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Formats without consulting TZ. The caller adds the zone's offset to t first, which yields the
// expected local time independently of the code under test.
std::string utc_stamp(std::time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Growing the file fills it with zero bytes after head, so no newline precedes the next append: an
// entry added later starts exactly at offset size.
void make_file_of_size(const fs::path& path, const std::string& head, std::uintmax_t size) {
  write_text(path, head);
  fs::resize_file(path, size);
}

// What the capture hook saw. The hook is a plain function pointer, so the
// record is global; each test starts with an empty one.
struct HookCall {
  std::string target;
  std::string message;
  bool written = false;
  std::string file_at_call;  // the log file's content when the hook ran
  bool lock_held = false;    // DESKTOP_LOG_LOCK, seen from another thread
};
std::vector<HookCall> hook_calls;
// The hook receives no path, so SetUp leaves the current test's log path here.
fs::path hook_log_file;

// Copies both views into strings, since the record outlives the call that supplied them.
void recording_hook(std::string_view target, std::string_view message, bool written) {
  HookCall call{std::string(target), std::string(message), written, read_text(hook_log_file), false};
  // The lock is tried from a second thread because the calling thread may own it: try_lock by the
  // owner is undefined for a plain mutex and succeeds for a recursive one. Joining at once keeps
  // the reference to call valid.
  std::thread([&call] {
    if (DESKTOP_LOG_LOCK.try_lock()) {
      DESKTOP_LOG_LOCK.unlock();
    } else {
      call.lock_held = true;
    }
  }).join();
  hook_calls.push_back(std::move(call));
}

// Runs under DESKTOP_LOG_LOCK, so a plain counter is enough.
int counted_calls = 0;
// Counts only entries reported as written, so a lost entry shows up as a shortfall in the total.
void counting_hook(std::string_view, std::string_view, bool written) { counted_calls += written ? 1 : 0; }

void throwing_hook(std::string_view, std::string_view, bool) { throw std::runtime_error("capture broke"); }

// The aliases below give each group of tests its own suite name while sharing this one setup.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is only named here, not created, so a test that plants a log file beforehand has
    // to create the parent folders itself.
    base_ = sandbox_.root() / "base";
    hook_log_file = desktop_log_path(base_);
    hook_calls.clear();
    set_log_capture_hook(&recording_hook);
  }
  void TearDown() override {
    // The hook goes first, so that nothing can be recorded after the list is emptied.
    set_log_capture_hook(nullptr);
    hook_calls.clear();
  }

  fs::path log_file() const { return desktop_log_path(base_); }
  // Number 1 is the newest copy and 3 the oldest one kept.
  fs::path rotated(int n) const { return log_file().string() + "." + std::to_string(n); }
  // Lies beside base_, not in it, so a case that wipes base_ leaves the capture file alone.
  fs::path stderr_file() const { return sandbox_.root() / "stderr.txt"; }

  test::Sandbox sandbox_;
  fs::path base_;
};

using LogEntry = LogFixture;
using LogRotation = LogFixture;
using LogFallback = LogFixture;
using LogCapture = LogFixture;
using LogConcurrency = LogFixture;

// The message is trimmed at both ends, then each line loses its trailing white space, and every
// line after the first gets four blanks in front. A line's own leading blanks stay: "  two blanks"
// comes out with six. Inner blank lines remain as four blanks.
TEST_F(LogEntry, MessageBecomesIndentedLines) {
  const struct {
    std::string message;
    std::string after_stamp;
  } cases[] = {
      {"", "t\n"},
      {" \t\r\n \u3000\u00a0", "t\n"},  // only white space: no colon
      {"hello", "t: hello\n"},
      {"  padded \t", "t: padded\n"},
      {"\u2003wide\u2003", "t: wide\n"},  // Unicode white space is trimmed too
      {"a\r\nb\r\n", "t: a\n    b\n"},
      {"first\n  two blanks", "t: first\n      two blanks\n"},
      {"a\n\nb", "t: a\n    \n    b\n"},
      {"a\n \u2003\t\nb", "t: a\n    \n    b\n"},
      {"x  \ny\t\t", "t: x\n    y\n"},
      {"mid\rline", "t: mid\rline\n"},  // only a trailing carriage return goes
      {"\xff\xfe bytes", "t: \xff\xfe bytes\n"},
  };
  for (const auto& c : cases) {
    // Starting without a file means the text read back is this case's entry alone.
    fs::remove(log_file());
    ASSERT_TRUE(append_log_entry(base_, "t", c.message).ok());
    const Entry entry = split_entry(read_text(log_file()));
    EXPECT_EQ(entry.rest, c.after_stamp) << "message: " << c.message;
  }
}

TEST_F(LogEntry, CreatesFoldersReturnsPathAndAppends) {
  const fs::path deep = sandbox_.root() / "a" / "b" / "c";
  const Result<fs::path> first = append_log_entry(deep, "hub.start", "one");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, desktop_log_path(deep));
  const Result<fs::path> second = append_log_entry(deep, "hub.stop", "two");
  ASSERT_TRUE(second.ok());

  const std::vector<std::string> lines = lines_of(read_text(*first));
  // Two lines show that the second call appended rather than started the file again.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(split_entry(lines[0]).rest, "hub.start: one");
  EXPECT_EQ(split_entry(lines[1]).rest, "hub.stop: two");
}

// A failure passed up through the log keeps its kind: callers retry a
// transient one and tell a missing file from a broken one.
TEST_F(LogEntry, LoggedFailureOfAnErrorKeepsItsKind) {
  for (const ErrorKind kind : {ErrorKind::other, ErrorKind::not_found, ErrorKind::transient}) {
    fs::remove(log_file());
    const Error failed = logged_failure(base_, "hub.start", with_context("Step", make_error("broke", kind)));
    EXPECT_EQ(failed.kind, kind);
    // The hint belongs to the returned message only; the line in the log is checked below without
    // it.
    EXPECT_EQ(failed.message, with_view_logs_hint("Step: broke"));
    EXPECT_EQ(split_entry(read_text(log_file())).rest, "hub.start: Step: broke\n");
  }
}

// The pointer to the log sends the user where the process can: the tray's
// View Logs in the desktop application, the log file itself from a terminal.
TEST_F(LogEntry, LoggedFailurePointsWhereTheProcessSendsTheUser) {
  const struct {
    FailureLogPointer pointer;
    std::string message;
  } cases[] = {
      {FailureLogPointer::tray, "Step: broke Open tray \u2192 View Logs for details."},
      {FailureLogPointer::log_file, "Step: broke Details are in " + log_file().string() + "."},
  };
  for (const auto& c : cases) {
    set_failure_log_pointer(c.pointer);
    const Error failed = logged_failure(base_, "hub.start", "Step: broke", ErrorKind::transient);
    // The pointer is process-wide, so it is put back right after the call, before anything is
    // checked.
    set_failure_log_pointer(FailureLogPointer::tray);
    EXPECT_EQ(failed.message, c.message);
    EXPECT_EQ(failed.kind, ErrorKind::transient);
  }
}

TEST_F(LogEntry, DefaultLogLivesInHubDataFolder) {
  write_default_log("setup", "ready");
  const fs::path written = desktop_log_path(hub_data_dir());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". Here
  // it proves that the default folder was redirected into the sandbox.
  EXPECT_EQ(written.string().rfind(sandbox_.root().string(), 0), 0u);
  EXPECT_EQ(split_entry(read_text(written)).rest, "setup: ready\n");
}

TEST_F(LogEntry, StampIsLocalTimeOfTheMoment) {
  // Each zone is written twice around a change, so a stamp that kept an old
  // zone (no tzset, or a cache blind to TZ) shows up as a wrong hour.
  const struct {
    const char* tz;
    // POSIX TZ strings count westward, so their sign is the reverse of the offset: "<+03>-3" is
    // three hours ahead of UTC, +10800 seconds, and "<-0530>+5:30" is behind it, -19800 seconds.
    long offset_seconds;
  } zones[] = {{"UTC", 0}, {"<+03>-3", 3 * 3600}, {"UTC", 0}, {"<-0530>+5:30", -(5 * 3600 + 1800)}};
  for (const auto& zone : zones) {
    ::setenv("TZ", zone.tz, 1);  // the sandbox restores TZ
    fs::remove(log_file());
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(append_log_entry(base_, "t", "m").ok());
    const std::time_t after = std::time(nullptr);
    const std::string stamp = split_entry(read_text(log_file())).stamp;
    std::set<std::string> expected;
    // The clock may tick during the append, so every second from before to after is accepted. If
    // they read 100 and 101, two stamps are valid.
    for (std::time_t t = before; t <= after; ++t) expected.insert(utc_stamp(t + zone.offset_seconds));
    EXPECT_TRUE(expected.count(stamp)) << zone.tz << ": " << stamp << " is not " << *expected.begin();
  }
}

// The expected mode is 0666 with the umask bits cleared: 022 leaves 0644 and 077 leaves 0600.
TEST_F(LogEntry, NewFileModeIsOnlyNarrowedByUmask) {
  const struct {
    mode_t umask;
    unsigned mode;
  } cases[] = {{0, 0666}, {022, 0644}, {077, 0600}};
  for (const auto& c : cases) {
    fs::remove(log_file());
    // The umask belongs to the whole process. The result is kept in ok so that the old mask is
    // back before ASSERT_TRUE can leave the test.
    const mode_t old = ::umask(c.umask);
    const bool ok = append_log_entry(base_, "t", "m").ok();
    ::umask(old);
    ASSERT_TRUE(ok);
    struct stat st;
    ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask;
  }
}

// The size is looked at before the entry is added. A file of 5,242,879 bytes is one short of 5 *
// 1024 * 1024, so it stays in place although the new entry takes it past the limit.
TEST_F(LogRotation, RotatesFromFiveMebibytes) {
  const struct {
    std::uintmax_t size;
    bool rotates;
  } cases[] = {{5'242'879, false}, {5'242'880, true}, {5'242'881, true}};
  for (const auto& c : cases) {
    // Clears the copy left by the case before, so that its presence says something about this
    // case.
    fs::remove(rotated(1));
    fs::create_directories(log_file().parent_path());
    make_file_of_size(log_file(), "old\n", c.size);
    ASSERT_TRUE(append_log_entry(base_, "t", "new").ok());

    const std::string current = read_text(log_file());
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(rotated(1)), c.size);
      EXPECT_EQ(read_text(rotated(1)).substr(0, 4), "old\n");
      EXPECT_EQ(split_entry(current).rest, "t: new\n");
    } else {
      EXPECT_FALSE(fs::exists(rotated(1)));
      ASSERT_GT(current.size(), c.size);
      EXPECT_EQ(current.substr(0, 4), "old\n");
      // The old content is zero-filled and has no newline at its end, so the entry is found by
      // offset, not by line.
      EXPECT_EQ(split_entry(current.substr(c.size)).rest, "t: new\n");
    }
  }
}

// With no older copies, the steps that would move or drop them find nothing, and that must not be
// reported as a failure.
TEST_F(LogRotation, LoneFileBecomesFirstCopyQuietly) {
  fs::create_directories(log_file().parent_path());
  make_file_of_size(log_file(), "current\n", DESKTOP_LOG_ROTATE_BYTES);

  StderrCapture err(stderr_file());
  ASSERT_TRUE(append_log_entry(base_, "t", "after").ok());
  EXPECT_EQ(err.finish(), "");

  EXPECT_EQ(read_text(rotated(1)).substr(0, 8), "current\n");
  EXPECT_FALSE(fs::exists(rotated(2)));
  EXPECT_FALSE(fs::exists(rotated(3)));
  EXPECT_EQ(split_entry(read_text(log_file())).rest, "t: after\n");
}

// Each copy moves up one number: the old 3 is dropped, 2 becomes 3, 1 becomes 2 and the log
// becomes 1. Moving from the highest number down is what keeps one copy from overwriting the next.
TEST_F(LogRotation, CopiesMoveUpAndOldestIsDropped) {
  fs::create_directories(log_file().parent_path());
  make_file_of_size(log_file(), "current\n", DESKTOP_LOG_ROTATE_BYTES + 10);
  write_text(rotated(1), "one");
  write_text(rotated(2), "two");
  write_text(rotated(3), "three");

  StderrCapture err(stderr_file());
  ASSERT_TRUE(append_log_entry(base_, "t", "after").ok());
  EXPECT_EQ(err.finish(), "");

  EXPECT_EQ(read_text(rotated(1)).substr(0, 8), "current\n");
  EXPECT_EQ(read_text(rotated(2)), "one");
  EXPECT_EQ(read_text(rotated(3)), "two");
  EXPECT_FALSE(fs::exists(log_file().string() + ".4"));
  EXPECT_EQ(split_entry(read_text(log_file())).rest, "t: after\n");
}

// Rotation is best effort: a step that fails costs one line on standard error, never the entry.
TEST_F(LogRotation, FailedStepIsReportedAndTheRestGoesOn) {
  // desktop.log.3 is a folder with content: it cannot be removed, but the
  // other steps and the append still happen.
  fs::create_directories(log_file().parent_path());
  make_file_of_size(log_file(), "current\n", DESKTOP_LOG_ROTATE_BYTES);
  write_text(rotated(1), "one");
  write_text(rotated(3) / "keep", "x");

  StderrCapture err(stderr_file());
  ASSERT_TRUE(append_log_entry(base_, "t", "after").ok());
  const std::vector<std::string> lines = lines_of(err.finish());

  // There is no copy 2 here, so moving 2 to 3 has no source and stays silent. Only the failed
  // removal is reported.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(fmt::format("[log-rotate] failed to remove {}: ", rotated(3).string()), 0), 0u) << lines[0];
  EXPECT_EQ(read_text(rotated(2)), "one");
  EXPECT_EQ(read_text(rotated(1)).substr(0, 8), "current\n");
  EXPECT_EQ(split_entry(read_text(log_file())).rest, "t: after\n");
  // The hook is told the entry was written, since a failed rotation step does not count against
  // the entry.
  EXPECT_TRUE(hook_calls.size() == 1 && hook_calls[0].written);
}

TEST(LogFileOps, RemoveReportsAllButMissingFile) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "dir";
  const fs::path file = sandbox.root() / "file";
  write_text(dir / "inside", "x");
  write_text(file, "x");
  const fs::path out = sandbox.root() / "stderr.txt";

  const struct {
    fs::path path;
    std::string stderr_prefix;  // empty: nothing is written
  } cases[] = {
      {sandbox.root() / "missing", ""},
      {file, ""},
      {dir, fmt::format("[log-rotate] failed to remove {}: ", dir.string())},
  };
  for (const auto& c : cases) {
    StderrCapture err(out);
    remove_file_logged(c.path);
    const std::string text = err.finish();
    if (c.stderr_prefix.empty()) {
      EXPECT_EQ(text, "") << c.path;
    } else {
      // Only the start is compared, because the rest of the line is the system's error text.
      EXPECT_EQ(text.rfind(c.stderr_prefix, 0), 0u) << text;
      EXPECT_EQ(lines_of(text).size(), 1u) << text;
    }
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dir / "inside"));
}

// A missing source has to be noticed before the destination is cleared. Otherwise a gap in the
// numbered copies, say no 1 but a 2, would delete the 2 during rotation.
TEST(LogFileOps, RenameReportsAllButMissingSource) {
  test::Sandbox sandbox;
  const fs::path root = sandbox.root();
  const fs::path out = root / "stderr.txt";

  {  // missing source: silent, destination untouched
    write_text(root / "kept", "kept");
    StderrCapture err(out);
    rename_file_logged(root / "missing", root / "kept");
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(read_text(root / "kept"), "kept");
  }
  {  // a file in the way is replaced
    write_text(root / "from", "new");
    write_text(root / "to", "old");
    StderrCapture err(out);
    rename_file_logged(root / "from", root / "to");
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(read_text(root / "to"), "new");
    EXPECT_FALSE(fs::exists(root / "from"));
  }
  {  // a folder in the way that cannot go: one removal attempt, one report
    write_text(root / "src" / "a", "a");
    write_text(root / "dst" / "b", "b");
    StderrCapture err(out);
    rename_file_logged(root / "src", root / "dst");
    const std::vector<std::string> lines = lines_of(err.finish());
    // One line for the removal and one for the rename. A second removal attempt would add a third.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(fmt::format("[log-rotate] failed to remove {}: ", (root / "dst").string()), 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind(fmt::format("[log-rotate] failed to rename {} -> {}: ", (root / "src").string(),
                                         (root / "dst").string()),
                             0),
              0u)
        << lines[1];
    // After the failure both folders still hold their content, so nothing was half moved.
    EXPECT_TRUE(fs::exists(root / "src" / "a"));
    EXPECT_TRUE(fs::exists(root / "dst" / "b"));
  }
}

// Each case puts a different obstacle in the log's place, then expects the same outcome: an error
// result, the reasons on standard error, and the whole entry after them.
TEST_F(LogFallback, UnwritableLogGoesToStderrWithReason) {
  const fs::path logs = log_file().parent_path();
  const struct {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> reason_prefixes;  // the lines before the entry
  } cases[] = {
      {"base is a file",
       [&] { write_text(base_, "x"); },
       {fmt::format("[desktop-log-fallback] create_dir_all({}) failed: ", logs.string())}},
      {"logs is a file",
       [&] { write_text(logs, "x"); },
       {fmt::format("[desktop-log-fallback] create_dir_all({}) failed: ", logs.string())}},
      {"desktop.log is a folder",
       [&] { fs::create_directories(log_file()); },
       {fmt::format("[desktop-log-fallback] failed to write {}: ", log_file().string())}},
      {"desktop.log links to itself",
       [&] {
         fs::create_directories(logs);
         // Following the link never ends, so rotation cannot read the file's size and reports that
         // first; the write then fails separately. Hence two reasons.
         fs::create_symlink(log_file(), log_file());
       },
       {fmt::format("[log-rotate] failed to read metadata for {}: ", log_file().string()),
        fmt::format("[desktop-log-fallback] failed to write {}: ", log_file().string())}},
      // What the Hub container may put at the name is never written through.
      {"desktop.log links to another file",
       [&] {
         // The target starts empty, so any byte found in it at the end must have come through the
         // log's name.
         write_text(base_ / "elsewhere", "");
         fs::create_directories(logs);
         fs::create_symlink(base_ / "elsewhere", log_file());
       },
       {fmt::format("[desktop-log-fallback] failed to write {}: ", log_file().string())}},
      {"desktop.log is a second name of another file",
       [&] {
         write_text(base_ / "elsewhere", "");
         fs::create_directories(logs);
         // A hard link is an ordinary regular file under its own name, so refusing symbolic links
         // alone would not stop this one.
         fs::create_hard_link(base_ / "elsewhere", log_file());
       },
       {fmt::format("[desktop-log-fallback] failed to write {}: ", log_file().string())}},
      // Its own name goes once the log is open: the other name is left.
      {"desktop.log is a second name of another file, removed once open",
       [&] {
         write_text(base_ / "elsewhere", "");
         fs::create_directories(logs);
         fs::create_hard_link(base_ / "elsewhere", log_file());
         // After the unlink the open file has one name again, so its link count looks normal
         // although the file is still "elsewhere".
         set_append_open_hook_for_testing([](const fs::path& log) { ::unlink(log.c_str()); });
       },
       {fmt::format("[desktop-log-fallback] failed to write {}: ", log_file().string())}},
      {"desktop.log is a dangling link",
       [&] {
         fs::create_directories(logs);
         // Opening through this link with permission to create would make "elsewhere" in the
         // link's place.
         fs::create_symlink(base_ / "elsewhere", log_file());
       },
       {fmt::format("[desktop-log-fallback] failed to write {}: ", log_file().string())}},
      {"desktop.log is a FIFO that no one reads",
       [&] {
         fs::create_directories(logs);
         // Opening a FIFO for writing normally blocks until a reader comes. The append has to
         // return with an error instead of hanging.
         ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
       },
       {fmt::format("[desktop-log-fallback] failed to write {}: ", log_file().string())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the obstacle of the case before, whether base_ was a file or a folder tree.
    fs::remove_all(base_);
    c.setup();
    hook_calls.clear();

    StderrCapture err(stderr_file());
    const Result<fs::path> result = append_log_entry(base_, "tray.start", "it broke\r\n  here");
    // Undone before the checks, since an ASSERT may leave the test and the hook would otherwise
    // stay set for later ones.
    set_append_open_hook_for_testing(nullptr);
    const std::vector<std::string> lines = lines_of(err.finish());

    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
    // The two extra lines are the entry itself, as "it broke\r\n  here" spans two lines.
    ASSERT_EQ(lines.size(), c.reason_prefixes.size() + 2);
    for (std::size_t i = 0; i < c.reason_prefixes.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.reason_prefixes[i], 0), 0u) << lines[i];
    }
    // The last reason ends with the error that is returned.
    EXPECT_EQ(lines[c.reason_prefixes.size() - 1], c.reason_prefixes.back() + result.error());
    EXPECT_EQ(split_entry(lines[lines.size() - 2]).rest, "tray.start: it broke");
    // Four blanks of indentation plus the line's own two.
    EXPECT_EQ(lines.back(), "      here");
    // An entry that reached only standard error is not passed to the hook.
    EXPECT_TRUE(hook_calls.empty());
    // "elsewhere" may exist, as some cases create it, but it must still be empty.
    EXPECT_FALSE(fs::exists(base_ / "elsewhere") && fs::file_size(base_ / "elsewhere") > 0);
  }
}

// Other processes may write into the logs folder (the Hub container does).
// With another file's name swapped in and out of desktop.log's while
// entries are written, none of them reaches that file, whatever the timing:
// the log keeps the file it made, and an entry it cannot write there goes
// to standard error.
TEST_F(LogFallback, NoEntryReachesAFileSwappedOntoTheLogsName) {
  ASSERT_TRUE(append_log_entry(base_, "t", "first").ok());
  const fs::path log = log_file();
  const fs::path other = log.parent_path() / "inference.log";
  // Known content of its own: one stray entry would change it and fail the comparison at the end.
  write_text(other, "own\n");
  std::atomic<bool> done{false};
  // The first rename puts the other file under the log's name, the second moves it back, so an
  // append can meet either state or the gap between rounds.
  std::thread swapper([&] {
    while (!done.load()) {
      ::rename(other.c_str(), log.c_str());
      ::rename(log.c_str(), other.c_str());
    }
  });
  int written = 0;
  {
    StderrCapture err(stderr_file());
    // How many succeed depends on timing, so the count is only shown on failure and not checked.
    for (int i = 0; i < 20000; ++i) written += append_log_entry(base_, "t", "entry").ok() ? 1 : 0;
    done = true;
    // The flag is tested only between rounds, so the thread stops after the rename back. Joining
    // here means the other file is not moving when it is read below.
    swapper.join();
    (void)err.finish();
  }
  EXPECT_EQ(read_text(other), "own\n") << written << " of 20000 entries written";
}

TEST_F(LogCapture, HookSeesWrittenEntryUnderTheLock) {
  ASSERT_TRUE(append_log_entry(base_, "hub.start", "  Pull failed\r\n").ok());

  ASSERT_EQ(hook_calls.size(), 1u);
  const HookCall& call = hook_calls[0];
  EXPECT_EQ(call.target, "hub.start");
  EXPECT_EQ(call.message, "  Pull failed\r\n");  // as the caller gave it
  EXPECT_TRUE(call.written);
  // The entry, with its newline, is already readable from the file while the hook runs, so a hook
  // may read the log itself.
  EXPECT_EQ(split_entry(call.file_at_call).rest, "hub.start: Pull failed\n");
  EXPECT_TRUE(call.lock_held);

  set_log_capture_hook(nullptr);
  ASSERT_TRUE(append_log_entry(base_, "hub.start", "again").ok());
  // Still one call: passing null removed the hook, and the second entry was logged without it.
  EXPECT_EQ(hook_calls.size(), 1u);
}

// An exception from the hook stops inside the logging call: the caller still gets success, and the
// entry is in the file.
TEST_F(LogCapture, ThrowingHookLeavesLoggingWorking) {
  set_log_capture_hook(&throwing_hook);
  const Result<fs::path> first = append_log_entry(base_, "t", "one");
  EXPECT_TRUE(first.ok());
  // The lock was released: a second entry does not hang.
  EXPECT_TRUE(append_log_entry(base_, "t", "two").ok());
  EXPECT_EQ(lines_of(read_text(log_file())).size(), 2u);
}

TEST_F(LogConcurrency, EntriesStayWholeAcrossThreadsAndRotation) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  // Start just below the threshold, so one rotation happens mid-run.
  fs::create_directories(log_file().parent_path());
  // 100 bytes with its newline. The limit less 20,000 is 5,222,880, so the loop stops at 52,228
  // lines or 5,222,800 bytes, 20,080 short of rotation. The 3,200 entries take about 200,000
  // bytes: enough to cross the limit once, far too few to cross it twice.
  const std::string filler_line = std::string(99, '.') + "\n";
  std::string filler;
  while (filler.size() + filler_line.size() <= DESKTOP_LOG_ROTATE_BYTES - 20'000) filler += filler_line;
  write_text(log_file(), filler);
  counted_calls = 0;
  set_log_capture_hook(&counting_hook);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Both lines carry the thread and entry numbers, so a detail line can be matched to its
        // own first line.
        write_log(base_, fmt::format("worker-{}", t), fmt::format("entry {} of {}\n  detail {}/{}", i, t, t, i));
      }
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_TRUE(fs::exists(rotated(1)));
  EXPECT_FALSE(fs::exists(rotated(2)));
  // The older file comes first. Each file ends with a newline, so joining the texts merges no
  // lines.
  const std::vector<std::string> lines = lines_of(read_text(rotated(1)) + read_text(log_file()));

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
  int entries = 0, fillers = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k] == filler_line.substr(0, 99)) {
      ++fillers;
      continue;
    }
    const std::string rest = split_entry(lines[k]).rest;
    // t and t2 start out different, so values left unset could not pass as a match.
    int t = -1, i = -1, t2 = -2;
    ASSERT_EQ(std::sscanf(rest.c_str(), "worker-%d: entry %d of %d", &t, &i, &t2), 3) << lines[k];
    // The range check has to precede the use of t and i as indexes into seen.
    ASSERT_TRUE(t == t2 && t >= 0 && t < kThreads && i >= 0 && i < kPerThread) << lines[k];
    // sscanf ignores whatever follows the last number, so the whole line is compared as well to
    // catch text run in from another entry.
    ASSERT_EQ(rest, fmt::format("worker-{}: entry {} of {}", t, i, t));
    ASSERT_LT(k + 1, lines.size());
    // The detail line must follow directly. Another thread's line in between, or a rotation that
    // split the entry, would break this.
    ASSERT_EQ(lines[k + 1], fmt::format("      detail {}/{}", t, i));
    EXPECT_FALSE(seen[t][i]) << "duplicate " << lines[k];
    seen[t][i] = true;
    ++entries;
    // Steps over the detail line just checked; the loop's own increment then moves to the next
    // entry.
    ++k;
  }
  // Rotation lost none of the old content: 52,228 lines of 100 bytes are all still there.
  EXPECT_EQ(fillers * filler_line.size(), filler.size());
  EXPECT_EQ(entries, kThreads * kPerThread);
  // The counter is not atomic, so an exact total also depends on the hook calls being made one at
  // a time.
  EXPECT_EQ(counted_calls, kThreads * kPerThread);
}

}  // namespace
}  // namespace qz
