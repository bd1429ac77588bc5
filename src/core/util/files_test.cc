/*
 * Runs the file helpers against real files in a Sandbox folder and compares contents, modes and
 * the folder's names before and after. Tables list many of the cases; the loop below a table sets
 * up each one, makes the call and looks at what is left on disk. For crashes and races, a forked
 * child performs the atomic write and a hook kills or stops it at a chosen step, while the parent
 * sweeps and inspects the folder. Hooks and g_ variables belong to one process: set after the fork
 * they affect only the child, set in the test process they must be undone before later tests.
 */
#include "core/util/files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/bytes_read.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::bytes_read_so_far;
using test::mode_of;

using test::read_text;
using test::Sandbox;
using test::write_text;

// The names in a folder.
std::set<std::string> names_in(const fs::path& dir) {
  // A set makes comparisons independent of the order in which the directory iterator yields
  // entries, which is unspecified. Subfolders count as one name and are not entered.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(RestrictFileToOwner, NarrowsToOwnerReadWrite) {
  Sandbox sb;
  // The mode is masked, not set: 0400 stays 0400 and gains no write bit, while 04755 loses its
  // setuid bit together with the group and other bits.
  const struct {
    unsigned before, after;
  } cases[] = {{0644, 0600}, {0700, 0600}, {0400, 0400}, {0600, 0600}, {04755, 0600}};
  for (const auto& c : cases) {
    const fs::path f = sb.root() / "f";
    write_text(f, "x");
    // chmod sets exactly these bits; a mode given at creation would first be reduced by the umask.
    ASSERT_EQ(::chmod(f.c_str(), c.before), 0);
    restrict_file_to_owner(f);
    EXPECT_EQ(mode_of(f), c.after) << std::oct << c.before;
  }
  restrict_file_to_owner(sb.root() / "missing");  // nothing happens
  fs::create_directory(sb.root() / "dir");
  ::chmod((sb.root() / "dir").c_str(), 0755);
  restrict_file_to_owner(sb.root() / "dir");
  EXPECT_EQ(mode_of(sb.root() / "dir"), 0755u);  // folders are left alone
}

TEST(WritePrivateFile, CreatesOwnerOnlyAndNarrowsExisting) {
  Sandbox sb;
  ::umask(022);
  const fs::path f = sb.root() / "secret";
  ASSERT_TRUE(write_private_file(f, "one").ok());
  // Under the umask 022 set above, an ordinary creation with 0666 would give 0644, so 0600 shows
  // that the function asks for the narrower mode.
  EXPECT_EQ(mode_of(f), 0600u);
  ::chmod(f.c_str(), 0644);
  // The file now exists with 0644, and the mode passed to open matters only when a file is
  // created, so this call has to narrow it separately.
  ASSERT_TRUE(write_private_file(f, "two").ok());
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(read_text(f), "two");
  const Status into_dir = write_private_file(sb.root(), "x");
  ASSERT_FALSE(into_dir.ok());
  EXPECT_NE(into_dir.error().find("Is a directory"), std::string::npos) << into_dir.error();
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaries) {
  Sandbox sb;
  const fs::path dir = sb.root() / "d";
  fs::create_directory(dir);
  const fs::path f = dir / "token";
  write_text(f, "old");
  ::chmod(f.c_str(), 0644);
  // The target has mode 0644 beforehand: the result must take the 0600 passed here, not the mode
  // of the file it replaces.
  ASSERT_TRUE(write_file_atomic(f, "new\n", 0600, ".token.").ok());
  EXPECT_EQ(read_text(f), "new\n");
  EXPECT_EQ(mode_of(f), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);

  // A folder that cannot take the temporary file: the old file stays.
  const Status st = write_file_atomic(sb.root() / "missing-dir" / "f", "x");
  EXPECT_FALSE(st.ok());
  // The path is a folder: rename fails, the temporary file is removed.
  fs::create_directory(dir / "sub");
  write_text(dir / "sub" / "keep", "k");
  EXPECT_FALSE(write_file_atomic(dir / "sub", "x").ok());
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  // The two entries are token and sub; a leftover temporary would make three. The iterator does
  // not descend, so sub/keep is not counted.
  EXPECT_EQ(entries, 2);
}

TEST(ReadFile, ReportsMissingApartFromOtherFailures) {
  Sandbox sb;
  const Result<std::string> missing = read_file(sb.root() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.kind(), ErrorKind::not_found);
  const Result<std::string> dir = read_file(sb.root());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.kind(), ErrorKind::other);
  // The bound is inclusive: 100 bytes are refused with a bound of 99 and read whole with a bound
  // of 100.
  write_text(sb.root() / "big", std::string(100, 'a'));
  const Result<std::string> too_big = read_file(sb.root() / "big", 99);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.kind(), ErrorKind::other);
  EXPECT_EQ(read_file(sb.root() / "big", 100)->size(), 100u);
}

// A file past the bound is refused by its size, before a byte is read.
TEST(ReadFile, AFileOverTheBoundIsRefusedUnread) {
  Sandbox sb;
  const fs::path file = sb.root() / "huge";
  write_text(file, "x");
  // Growing the file by its size writes no data, so a 1 GiB file costs the test next to nothing.
  fs::resize_file(file, std::uintmax_t{1} << 30);
  // The counter is sampled directly around the call, so that the difference covers read_file and
  // not the setup.
  const std::uint64_t before = bytes_read_so_far();
  const Result<std::string> read = read_file(file, 1u << 20);
  const std::uint64_t read_bytes = bytes_read_so_far() - before;
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "file is larger than 1048576 bytes");
  // A reader that stopped only on reaching its bound would have taken about 1048576 bytes, far
  // above this margin.
  EXPECT_LT(read_bytes, 4096u);
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  Sandbox sb;
  const fs::path fifo = sb.root() / "fifo";
  // Nobody ever opens the other end. A plain blocking open for reading would wait for a writer, so
  // a regression here shows as a hang and not as a failed check.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::symlink("fifo", (sb.root() / "link-to-fifo").c_str());
  // Links are followed when reading: the link to the FIFO gets the FIFO's message, not one about a
  // link.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {fifo, "not a regular file (it is a FIFO)"},
      {sb.root() / "link-to-fifo", "not a regular file (it is a FIFO)"},
      {sb.root(), "Is a directory (os error 21)"},
      {"/dev/null", "not a regular file (it is a device)"},
  };
  for (const auto& c : cases) {
    const Result<std::string> r = read_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.kind(), ErrorKind::other) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  EXPECT_FALSE(read_file_or_none(fifo));
  // Even a path compared with itself is not equal when it cannot be read as a regular file.
  EXPECT_FALSE(same_file_contents(fifo, fifo));
  EXPECT_FALSE(copy_file_contents(fifo, sb.root() / "copy", 0644).ok());
  EXPECT_FALSE(copy_file_replacing(fifo, sb.root() / "copy").ok());
  // Neither copy may leave a destination behind when its source is refused.
  EXPECT_FALSE(fs::exists(sb.root() / "copy"));
}

// A log's name under a folder that others can write into leads nowhere
// else: a link is not followed and a second name of another file (a hard
// link) is refused like one, so that file never gets a line.
TEST(OpenRegularForAppend, AppendsOnlyToAFileOfItsOwnName) {
  const struct {
    const char* why;
    // Returning void is what allows ASSERT_EQ inside these lambdas; a failure there leaves only
    // the lambda, and the test goes on.
    void (*arrange)(const fs::path& log, const fs::path& other);
    std::string outcome;                 // "appended", else the refusal
    AppendOpenHook once_open = nullptr;  // what changes between the open and the looks at the file
  } cases[] = {
      {"missing: created", [](const fs::path&, const fs::path&) {}, "appended"},
      {"a file of its own", [](const fs::path& l, const fs::path&) { write_text(l, "old\n"); }, "appended"},
      {"a link to another file", [](const fs::path& l, const fs::path& o) { fs::create_symlink(o, l); },
       "not a regular file (it is a symbolic link)"},
      {"a second name of another file", [](const fs::path& l, const fs::path& o) { fs::create_hard_link(o, l); },
       "not a regular file (it is a hard link)"},
      {"a FIFO", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
       "not a regular file (it is a FIFO)"},
      // The other name goes after the open: one name is left, but not the
      // path's.
      {"a second name of another file, removed once open",
       [](const fs::path& l, const fs::path& o) { fs::create_hard_link(o, l); },
       "the file was moved or removed while it was opened", [](const fs::path& l) { ::unlink(l.c_str()); }},
      {"a second name of another file, replaced by a file of its own once open",
       [](const fs::path& l, const fs::path& o) { fs::create_hard_link(o, l); },
       "the file was moved or removed while it was opened",
       [](const fs::path& l) {
         ::unlink(l.c_str());
         // The path again holds a regular file with a single name, and the open file may have one
         // name left too. Type and link count look right on both sides, so only comparing the open
         // file with the one at the path reveals the swap.
         write_text(l, "");
       }},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const fs::path log = sb.root() / "logs/runner.log";
    const fs::path other = sb.root() / ".env.dev";
    fs::create_directories(log.parent_path());
    write_text(other, "SECRET=x\n");
    c.arrange(log, other);
    // The hook outlives the call, so it is cleared right after the open; otherwise it would also
    // act on later opens in this process.
    set_append_open_hook_for_testing(c.once_open);
    std::string error;
    const int fd = open_regular_for_append(log, &error);
    set_append_open_hook_for_testing(nullptr);
    if (fd >= 0) {
      EXPECT_TRUE(write_all_fd(fd, "line\n").ok()) << c.why;
      ::close(fd);
    }
    EXPECT_EQ(fd >= 0 ? "appended" : error, c.outcome) << c.why;
    // Had a link been followed, this file would now read "SECRET=x" and then "line".
    EXPECT_EQ(read_text(other), "SECRET=x\n") << c.why;
  }
}

// The writer child of the kill tests: stopped at one step of its atomic
// write, by SIGKILL or by waiting on a pipe.
AtomicWriteStep g_stop_at;
int g_ready_fd = -1;    // the child writes a byte here when it reached the step
int g_release_fd = -1;  // and, when not killed, waits for a byte here

// SIGKILL cannot be caught, so no destructor or exit handler of the writer gets to tidy up. If the
// step is never reached, the child exits normally and the parent's WIFSIGNALED check fails.
void kill_at_step(AtomicWriteStep step, const fs::path&) {
  if (step == g_stop_at) ::raise(SIGKILL);
}

// Reports the step, then blocks until the parent sends a byte. The read also returns once all
// write ends of the release pipe are closed, so the child does not outwait a parent that is gone.
void wait_at_step(AtomicWriteStep step, const fs::path&) {
  if (step != g_stop_at) return;
  char c = 'r';
  (void)!::write(g_ready_fd, &c, 1);
  (void)!::read(g_release_fd, &c, 1);
}

struct KillCase {
  const char* why;
  bool named_temp;  // no unnamed temporary files on this system
  AtomicWriteStep step;
};

// Two tests run every row; the test with a live writer takes only the rows that stop at the named
// step.
const KillCase kKillCases[] = {
    {"unnamed temporary, killed after writing", false, AtomicWriteStep::written},
    {"unnamed temporary, killed once it has its name", false, AtomicWriteStep::named},
    {"named temporary, killed before its lock", true, AtomicWriteStep::created},
    {"named temporary, killed after writing", true, AtomicWriteStep::written},
    {"named temporary, killed before the rename", true, AtomicWriteStep::named},
};

TEST(WriteFileAtomic, AKilledWriterLeavesTheOldFileAndNoTemporaryAfterTheSweep) {
  for (const KillCase& c : kKillCases) {
    Sandbox sb;
    const fs::path f = sb.root() / ".env.dev";
    write_text(f, "SECRET=old\n");
    // Files of the user's that the sweep must keep, whatever their names.
    write_text(sb.root() / "notes.txt", "mine");
    write_text(sb.root() / ".env.dev.backup", "mine");
    ::symlink("notes.txt", (sb.root() / (std::string(TEMP_FILE_PREFIX) + "link")).c_str());
    // Taken before the fork, so it holds the target, the user's files and the link that carries
    // the temporary prefix. The sweep has to bring the folder back to exactly this set.
    const std::set<std::string> before = names_in(sb.root());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end by the signal or by _exit: returning would run the rest of the test, and
    // the Sandbox destructor, a second time.
    if (child == 0) {
      set_named_temp_files_for_testing(c.named_temp);
      g_stop_at = c.step;
      set_atomic_write_hook_for_testing(kill_at_step);
      (void)write_file_atomic(f, "SECRET=new\n", 0600);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the writer died at the chosen step; a write that ran to its end would exit with
    // 0 and say nothing about crashes.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.why;
    EXPECT_EQ(read_text(f), "SECRET=old\n") << c.why;

    // The child has been reaped by now, so it can no longer hold a lock on its temporary.
    remove_stale_temp_files(sb.root());
    EXPECT_EQ(names_in(sb.root()), before) << c.why;
    EXPECT_EQ(read_text(f), "SECRET=old\n") << c.why;
  }
}

// Every writer sweeps the folder it writes into: a temporary that a killed
// writer left goes at the next write there, whatever the folder and file.
TEST(WriteFileAtomic, TheNextWriteIntoTheFolderRemovesAKilledWritersTemporary) {
  for (const KillCase& c : kKillCases) {
    Sandbox sb;
    const fs::path dir = sb.root() / "state/hardware";
    fs::create_directories(dir);
    const fs::path f = dir / "host_system.json";
    write_text(f, "old");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_named_temp_files_for_testing(c.named_temp);
      g_stop_at = c.step;
      set_atomic_write_hook_for_testing(kill_at_step);
      (void)write_file_atomic(f, "new", 0644);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.why;
    // Another file name in the same folder: the leftover has to be found by folder, not by the
    // target it was meant for. The parent has not switched to named temporaries, so this writer
    // also has to clear leftovers of the other kind.
    ASSERT_TRUE(write_file_atomic(dir / "host_metrics.json", "{}", 0644).ok()) << c.why;
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"host_metrics.json", "host_system.json"})) << c.why;
    EXPECT_EQ(read_text(f), "old") << c.why;
  }
}

// A forked writer that is killed and reaped when the test leaves early.
struct Child {
  // Above 0 only in the parent while the child is still to be reaped; fork sets it to 0 in the
  // child itself.
  pid_t pid = -1;
  ~Child() {
    // The sign matters: kill with 0 signals the whole process group, and with -1 every process it
    // may reach. The kill comes before the waitpid, as a child blocked on its pipe would never end
    // by itself.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Once reaped, the number may be given to another process, so the destructor must no longer
    // signal it.
    pid = -1;
    return status;
  }
};

TEST(WriteFileAtomic, TheSweepKeepsTheTemporaryOfAWriterThatStillRuns) {
  for (const KillCase& c : kKillCases) {
    // At this step the temporary has a name in both modes, so the sweep can see it and must decide
    // to keep it.
    if (c.step != AtomicWriteStep::named) continue;
    Sandbox sb;
    const fs::path dir = sb.root() / "d";
    fs::create_directory(dir);
    const fs::path f = dir / "token";
    write_text(f, "old");
    // The child reports on ready and the parent answers on release. Each side closes the ends it
    // does not use, so that a read ends when the other process dies.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Declared after the Sandbox and so destroyed before it: on an early return the writer is dead
    // and reaped before the folder's owner goes.
    Child child;
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      set_named_temp_files_for_testing(c.named_temp);
      g_stop_at = c.step;
      g_ready_fd = ready[1];
      g_release_fd = release[0];
      set_atomic_write_hook_for_testing(wait_at_step);
      ::_exit(write_file_atomic(f, "new", 0600).ok() ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // Blocks until the writer stands at its step. A child that dies earlier closes the last write
    // end, the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << c.why;
    const std::set<std::string> during = names_in(dir);
    EXPECT_EQ(during.size(), 2u) << c.why;  // the file and the writer's temporary file
    // Runs while the child is still blocked in its hook, with its temporary in the folder.
    remove_stale_temp_files(dir);
    EXPECT_EQ(names_in(dir), during) << c.why;
    ASSERT_EQ(::write(release[1], "g", 1), 1);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.why;
    EXPECT_EQ(read_text(f), "new") << c.why;
    // The rename turned the temporary into token, so one name is left.
    EXPECT_EQ(names_in(dir), std::set<std::string>{"token"}) << c.why;
    ::close(ready[0]);
    ::close(release[1]);
  }
}

// Where temporaries get their names when made, a sweep of another process
// may come in the moment before the writer's lock and find the temporary
// unlocked: that costs the write nothing.
fs::path g_sweep_dir;
// Counts the created steps. Only the first one starts a sweep, so a writer that begins again with
// a new temporary can finish.
int g_sweeps = 0;
bool g_swept_unlocked = false;  // the sweep took the writer's temporary

std::size_t temporaries_in(const fs::path& dir) {
  std::size_t n = 0;
  // Each comparison adds 0 or 1.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(TEMP_FILE_PREFIX);
  return n;
}

// Acts in the gap between creating the named temporary and locking it. The writer stays in this
// hook until the sweeper has exited, which makes the race happen the same way each time.
void sweep_from_another_process_once(AtomicWriteStep step, const fs::path&) {
  if (step != AtomicWriteStep::created || g_sweeps++ > 0) return;
  const std::size_t before = temporaries_in(g_sweep_dir);
  const pid_t sweeper = ::fork();
  if (sweeper == 0) {
    remove_stale_temp_files(g_sweep_dir);
    ::_exit(0);
  }
  ::waitpid(sweeper, nullptr, 0);
  // Exactly one temporary before and none after: the sweep did hit the gap.
  g_swept_unlocked = before == 1 && temporaries_in(g_sweep_dir) == 0;
}

TEST(WriteFileAtomic, ASweepBeforeTheWritersLockCostsTheWriteNothing) {
  Sandbox sb;
  g_sweep_dir = sb.root() / "state";
  fs::create_directories(g_sweep_dir);
  const fs::path f = g_sweep_dir / "docker-engine.json";
  write_text(f, "old");
  // Reset here because globals keep their values when the test is repeated in one process.
  g_sweeps = 0;
  g_swept_unlocked = false;
  set_named_temp_files_for_testing(true);
  set_atomic_write_hook_for_testing(sweep_from_another_process_once);
  const Status written = write_file_atomic(f, "new", 0600);
  // The write ran in the test process, so both settings are undone before the first ASSERT, which
  // could return early and leave them set for later tests.
  set_atomic_write_hook_for_testing(nullptr);
  set_named_temp_files_for_testing(false);
  // Without this check the test would also pass when the sweep came too late to remove anything.
  ASSERT_TRUE(g_swept_unlocked) << "the sweep did not come between the creation and the lock";
  EXPECT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_text(f), "new");
  EXPECT_EQ(names_in(g_sweep_dir), std::set<std::string>{"docker-engine.json"});
}

// Two processes writing into one folder, each sweeping it before each
// write, with temporaries named when made: every write lands.
TEST(WriteFileAtomic, TwoProcessesWritingIntoOneFolderLoseNoWrite) {
  Sandbox sb;
  const fs::path dir = sb.root() / "state";
  fs::create_directories(dir);
  constexpr int kWrites = 1500;
  const auto writes_failed = [&](const std::string& own) {
    int failed = 0;
    for (int i = 0; i < kWrites; ++i) {
      // Even rounds go to the process's own file and odd ones to the shared file, 750 each, so the
      // two processes collide on a target as well as on the folder.
      const fs::path f = dir / (i % 2 == 0 ? own : std::string("shared.json"));
      failed += !write_file_atomic(f, own + std::to_string(i), 0600).ok();
    }
    return failed;
  };
  // Set before the fork, so both processes name their temporaries when making them.
  set_named_temp_files_for_testing(true);
  Child child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  // An exit status keeps only 8 bits: 256 failures would read as 0, so the count is capped at 100.
  if (child.pid == 0) ::_exit(std::min(writes_failed("child.json"), 100));
  const int failed_here = writes_failed("parent.json");
  const int status = child.wait();
  set_named_temp_files_for_testing(false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "writes of the child that failed";
  EXPECT_EQ(failed_here, 0) << "writes of the parent that failed";
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"child.json", "parent.json", "shared.json"}));
  // The last even round is 1498, so the text is "parent.json1498". The content of shared.json is
  // not checked, as either process may write it last.
  EXPECT_EQ(read_text(dir / "parent.json"), "parent.json" + std::to_string(kWrites - 2));
}

TEST(ReplaceFile, KeepsTheModeAnInPlaceWriteGives) {
  Sandbox sb;
  // The umask belongs to the whole process, so the old one is kept and put back at the end.
  const mode_t old_umask = ::umask(027);
  const fs::path f = sb.root() / "marker";
  ASSERT_TRUE(replace_file(f, "one").ok());
  EXPECT_EQ(mode_of(f), 0640u);  // 0666 reduced by the umask
  // 0604 is a mode that creation under this umask would not give, so finding it again shows that
  // it was carried over from the old file.
  ASSERT_EQ(::chmod(f.c_str(), 0604), 0);
  ASSERT_TRUE(replace_file(f, "two").ok());
  EXPECT_EQ(mode_of(f), 0604u);
  EXPECT_EQ(read_text(f), "two");
  ASSERT_TRUE(replace_file(sb.root() / "compose.yml", "x", 0644).ok());
  // A mode passed in is reduced as well: 0644 without the bits of 027 is 0640.
  EXPECT_EQ(mode_of(sb.root() / "compose.yml"), 0640u);
  ::umask(old_umask);
}

TEST(ReplaceRegularFile, LeavesWhatIsNotARegularFileAsItIs) {
  Sandbox sb;
  const fs::path outside = sb.root() / "outside.txt";
  const struct {
    const char* why;
    void (*make)(const fs::path& at, const fs::path& outside);
    std::string error;  // empty: written
  } cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}, ""},
      {"a regular file", [](const fs::path& at, const fs::path&) { write_text(at, "old"); }, ""},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not a regular file (it is a FIFO)"},
      {"a link to a file", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); },
       "not a regular file (it is a symbolic link)"},
      {"a dangling link",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out.string() + ".missing", at); },
       "not a regular file (it is a symbolic link)"},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const fs::path at = sb.root() / "state.json";
    // The cases share one sandbox. remove_all deletes a link itself and not its target, so
    // outside.txt survives the clearing.
    fs::remove_all(at);
    write_text(outside, "theirs");
    c.make(at, outside);
    // symlink_status looks at the link and not through it, so a link replaced by a regular file
    // would show as a changed type.
    const fs::file_type before = fs::symlink_status(at).type();
    const Status written = replace_regular_file(at, "new");
    if (c.error.empty()) {
      EXPECT_TRUE(written.ok()) << c.why << ": " << written.error();
      EXPECT_EQ(read_text(at), "new") << c.why;
    } else {
      ASSERT_FALSE(written.ok()) << c.why;
      EXPECT_EQ(written.error(), c.error) << c.why;
      EXPECT_EQ(fs::symlink_status(at).type(), before) << c.why;
    }
    EXPECT_EQ(read_text(outside), "theirs") << c.why;
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(outside.string() + ".missing")) << c.why;
  }
}

TEST(CopyFileReplacing, NeverEmptiesTheDestination) {
  const struct {
    const char* why;
    const char* from;  // relative to the sandbox
    // Null means that the test writes no source: it is the destination under some name, or it is
    // missing.
    const char* source_text;
    // False with an empty error is a success without a copy, because source and destination are
    // the same file.
    bool copied;
    const char* error;  // start of the error, empty on success
    const char* dest_after;
  } cases[] = {
      {"a different file is copied", "shipped/compose.yml", "services: {}\n", true, "", "services: {}\n"},
      {"the destination itself", "data/compose.yml", nullptr, false, "", "good: yes\n"},
      {"the destination by another spelling", "data/./../data/compose.yml", nullptr, false, "", "good: yes\n"},
      {"the destination through a linked folder", "linked-data/compose.yml", nullptr, false, "", "good: yes\n"},
      {"a hard link to the destination", "hard-link.yml", nullptr, false, "", "good: yes\n"},
      {"an empty source", "shipped/compose.yml", "", false, "refusing to replace ", "good: yes\n"},
      {"a blank source", "shipped/compose.yml", " \n", false, "refusing to replace ", "good: yes\n"},
      {"a missing source", "shipped/none.yml", nullptr, false, "cannot read ", "good: yes\n"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const fs::path dest = sb.root() / "data/compose.yml";
    write_text(dest, "good: yes\n");
    ::chmod(dest.c_str(), 0644);
    fs::create_directory_symlink("data", sb.root() / "linked-data");
    // A second name for the same file, with nothing in the path to show it; only the file's
    // identity can. It has to be made after dest exists.
    fs::create_hard_link(dest, sb.root() / "hard-link.yml");
    if (c.source_text != nullptr) write_text(sb.root() / c.from, c.source_text);
    const Result<bool> r = copy_file_replacing(sb.root() / c.from, dest, 0644);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.why << ": " << r.error();
      EXPECT_EQ(*r, c.copied) << c.why;
    } else {
      ASSERT_FALSE(r.ok()) << c.why;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.why << ": " << r.error();
    }
    EXPECT_EQ(read_text(dest), c.dest_after) << c.why;
    EXPECT_EQ(mode_of(dest), 0644u) << c.why;
  }
}

TEST(CopyFileContents, LeavesASourceThatIsTheDestinationWhole) {
  Sandbox sb;
  const fs::path f = sb.root() / "compose.yml";
  write_text(f, "services: {}\n");
  // The paths differ as text but name one file. Opening the destination with truncation would
  // empty the source before it was read.
  ASSERT_TRUE(copy_file_contents(f, sb.root() / "." / "compose.yml", 0644).ok());
  EXPECT_EQ(read_text(f), "services: {}\n");
}

}  // namespace
}  // namespace qz
