/*
 * Starts real programs through the process functions, mostly small shell scripts that a Sandbox
 * puts on PATH, and compares exit status, output and error text with exact expectations. Runs
 * expected to start go through must_run, while expected failures call run_process directly.
 * Programs that outlive the call, and grandchildren, report through files, so the tests poll with
 * eventually and then look in /proc. The no_children checks cover the whole test process, so a
 * test that starts a child nobody waits for first watches its /proc entry vanish before it ends.
 */
#include "core/util/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using std::chrono::steady_clock;
using test::eventually;
using test::Sandbox;

const std::string kNotFound = "No such file or directory (os error 2)";
const std::string kDenied = "Permission denied (os error 13)";

// Records a start failure without ending the test, since gtest's fatal ASSERT macros cannot be
// used in a function that returns a value. The empty output returned then has neither exit code
// nor signal, so a later check for either one fails too.
ProcessOutput must_run(const std::string& program, const std::vector<std::string>& args,
                       const ProcessOptions& options = {}) {
  Result<ProcessOutput> r = run_process(program, args, options);
  if (!r.ok()) {
    ADD_FAILURE() << program << " did not start: " << r.error();
    return {};
  }
  return std::move(r).value();
}

// True when this process has no children at all, alive or zombie.
bool no_children() {
  siginfo_t info{};
  // WNOWAIT leaves a zombie in place, so the check cannot hide a missed reap by doing it itself.
  // WNOHANG makes the call return 0 instead of blocking while a child is alive. ECHILD is the
  // answer that means there is no child left to wait for.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The process has ended: it is gone, or a zombie that someone else must reap.
bool ended(pid_t pid) {
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces or
  // parentheses, so the last ") " is the one that closes it. In "12 (a) b) Z 1" the state is the Z
  // two characters after that match. Text without the marker, as when the file is gone, counts as
  // ended.
  const auto paren = stat.rfind(") ");
  return paren == std::string::npos || stat[paren + 2] == 'Z';
}

// Waits for the file because the script writes it in its own time. The leading "0" turns empty
// text into 0 instead of making stoi throw, and "0" plus "123\n" still gives 123. Callers that
// send a signal must rule out 0 first: kill(0, ...) would hit the test's own process group.
pid_t read_pid(const fs::path& file) {
  EXPECT_TRUE(eventually([&] { return !test::read_text(file).empty(); })) << file;
  return static_cast<pid_t>(std::stoi("0" + test::read_text(file)));
}

Millis elapsed_since(steady_clock::time_point start) {
  return std::chrono::duration_cast<Millis>(steady_clock::now() - start);
}

// The script prints each argument in brackets on standard error and exits with QZ_CODE. The
// arguments are ones a shell would split, drop, expand or choke on, so any pass through a shell
// would change the printed text. Standard output must stay empty, which shows that the two streams
// are not swapped.
TEST(ProcessExit, ReportsExitCodeAndPassesArgumentsVerbatim) {
  Sandbox sb;
  sb.add_program("qz-args", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" >&2\nexit \"$QZ_CODE\"\n");
  const std::vector<std::string> args = {"a b", "", "$HOME", "*", "'\"", "-x"};
  for (int code : {0, 1, 42, 255}) {
    // Each code runs once without a limit and once with a limit far longer than the script needs.
    // A limit that does not pass must leave the result unchanged.
    for (std::optional<Millis> limit : {std::optional<Millis>(), std::optional<Millis>(Millis{10000})}) {
      const ProcessOutput out =
          must_run("qz-args", args, {.env = {{"QZ_CODE", std::to_string(code)}}, .time_limit = limit});
      EXPECT_EQ(out.exit_code, code);
      EXPECT_EQ(out.signal, std::nullopt);
      EXPECT_FALSE(out.timed_out);
      EXPECT_EQ(out.success(), code == 0);
      EXPECT_EQ(out.stdout_bytes, "");
      EXPECT_EQ(out.stderr_bytes, "[a b]\n[]\n[$HOME]\n[*]\n['\"]\n[-x]\n");
    }
  }
}

TEST(ProcessExit, ReportsTerminatingSignalWithoutExitCode) {
  Sandbox sb;
  // The final "exit 0" is reached only if the signal fails to end the shell, so a lost signal
  // shows up as exit code 0. The echo before it checks that output written ahead of a violent end
  // is kept.
  sb.add_program("qz-die", "#!/bin/sh\necho going\nkill -s \"$1\" $$\nexit 0\n");
  const struct {
    std::string name;
    int number;
  } cases[] = {{"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT}, {"USR1", SIGUSR1}};
  for (const auto& c : cases) {
    const ProcessOutput out = must_run("qz-die", {c.name});
    EXPECT_EQ(out.signal, c.number) << c.name;
    EXPECT_EQ(out.exit_code, std::nullopt) << c.name;
    EXPECT_FALSE(out.success());
    EXPECT_EQ(out.stdout_text(), "going\n");
  }
}

TEST(ProcessExit, StatusTextNamesTheCodeOrTheSignal) {
  Sandbox sb;
  sb.add_program("qz-end", "#!/bin/sh\nif [ \"$1\" = kill ]; then kill -s KILL $$; fi\nexit \"$1\"\n");
  EXPECT_EQ(exit_status_text(must_run("qz-end", {"kill"})), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(must_run("qz-end", {"3"})), "exit status: 3");

  // Builds outputs by hand for endings that are awkward to produce with a real child, such as a
  // core dump, a signal without a name or no known status. Signal 200 has no name, so its text
  // stops after the number. Inside this test the lambda hides the file's ended(pid_t).
  const auto ended = [](std::optional<int> code, std::optional<int> signal, bool core = false) {
    ProcessOutput output;
    output.exit_code = code;
    output.signal = signal;
    output.core_dumped = core;
    return output;
  };
  const struct {
    ProcessOutput output;
    std::string want;
  } cases[] = {
      {ended(0, std::nullopt), "exit status: 0"},
      {ended(1, std::nullopt), "exit status: 1"},
      {ended(std::nullopt, SIGSEGV, true), "signal: 11 (SIGSEGV) (core dumped)"},
      {ended(std::nullopt, SIGTERM), "signal: 15 (SIGTERM)"},
      {ended(std::nullopt, 200), "signal: 200"},
      {ended(std::nullopt, std::nullopt), "unknown exit status"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.output), c.want);
}

// Ignored dispositions and blocked signals survive exec; the child must start
// clean regardless of what the calling thread has set up.
TEST(ProcessExit, ChildStartsWithDefaultSignalHandling) {
  Sandbox sb;
  sb.add_program("qz-self-signal", "#!/bin/sh\nkill -s \"$1\" $$\nexit 0\n");

  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, and a non-interactive shell does not undo that. A
  // child that inherited it would survive its own kill and report exit code 0 instead of SIGINT.
  // The old disposition is put back right after the run because it belongs to the whole test
  // process.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  const ProcessOutput ignored = must_run("qz-self-signal", {"INT"});
  ::sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(ignored.signal, SIGINT);

  sigset_t term;
  sigset_t old_mask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  // The mask belongs to the calling thread and passes to a child made from it. If it were not
  // cleared, SIGTERM would stay pending in the child, which would then reach "exit 0".
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  const ProcessOutput blocked = must_run("qz-self-signal", {"TERM"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(blocked.signal, SIGTERM);
}

TEST(ProcessStart, FailureGivesSystemErrorTextAndLeavesNoChild) {
  Sandbox sb;
  const fs::path plain = sb.root() / "plain";
  test::write_text(plain, "#!/bin/sh\necho ran\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // The copy keeps the permission bits, so PATH holds a file of the right name that cannot be
  // executed. The lookup passes over it and reports not found, while the same kind of file named
  // by its path gives permission denied.
  fs::copy_file(plain, sb.bin() / "qz-not-executable");
  // The kernel refuses an executable text file without a "#!" line with error 8. The exec
  // functions that search PATH, such as execvp, would hand it to /bin/sh instead, so this case
  // fails if such a fallback creeps in.
  const fs::path no_shebang = sb.add_program("qz-no-shebang", "echo ran\n");

  // The missing working folder gives the same text as a missing program, although "true" itself
  // exists: the failed change of folder also ends in error 2. The "A=B" case must be refused
  // because the "=" would make the variable read as A with the value "B=c".
  const struct {
    std::string name;
    std::string program;
    ProcessOptions options;
    std::string error;
  } cases[] = {
      {"bare name nowhere on PATH", "qz-missing-tool", {}, kNotFound},
      {"bare name only non-executable", "qz-not-executable", {}, kNotFound},
      {"empty name", "", {}, kNotFound},
      {"missing path", (sb.root() / "missing").string(), {}, kNotFound},
      {"file without execute permission", plain.string(), {}, kDenied},
      {"folder", sb.root().string(), {}, kDenied},
      {"not a program", no_shebang.string(), {}, "Exec format error (os error 8)"},
      {"missing working folder", "true", {.cwd = sb.root() / "missing"}, kNotFound},
      {"variable name with =", "true", {.env = {{"A=B", "c"}}}, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    Result<ProcessOutput> r = run_process(c.program, {}, c.options);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A child that was created but could not exec must already be reaped when the call returns, so
    // this is asked once and not polled.
    EXPECT_TRUE(no_children()) << c.name;
  }
}

TEST(ProcessLookup, SearchesTheChildsPath) {
  Sandbox sb;
  sb.add_program("qz-in-bin", "#!/bin/sh\necho bin\n");
  const fs::path other = sb.root() / "other";
  test::write_text(other / "qz-elsewhere", "#!/bin/sh\necho other\n");
  fs::permissions(other / "qz-elsewhere", fs::perms::owner_all);
  // Earlier PATH entries that must be passed over: a file without execute
  // permission and a folder, both with the looked-up name.
  const fs::path skipped = sb.root() / "skipped";
  test::write_text(skipped / "qz-elsewhere", "#!/bin/sh\necho wrong\n");
  // Folders normally carry execute permission, so a lookup that tested the permission alone would
  // pick this one. It takes the check for a regular file to move on to the next entry.
  fs::create_directories(skipped / "sub" / "qz-elsewhere");
  test::write_text(sb.root() / "work" / "rel" / "qz-relative", "#!/bin/sh\necho relative\n");
  fs::permissions(sb.root() / "work" / "rel" / "qz-relative", fs::perms::owner_all);
  test::write_text(sb.root() / "work" / "qz-here", "#!/bin/sh\necho here\n");
  fs::permissions(sb.root() / "work" / "qz-here", fs::perms::owner_all);

  // In "skips non-programs" the search meets the file without execute permission, then the folder,
  // then the real program in `other`. In ":/usr/bin" the empty part before the colon is the entry
  // that stands for the working folder. The scripts use only the shell's builtin echo, so they
  // still work when PATH lists no system folder.
  const struct {
    std::string name;
    std::string program;
    ProcessOptions options;
    std::optional<std::string> out;  // nullopt: not found
  } cases[] = {
      {"parent PATH", "qz-in-bin", {}, "bin\n"},
      {"edited PATH finds", "qz-elsewhere", {.env = {{"PATH", other.string()}}}, "other\n"},
      {"unedited PATH misses", "qz-elsewhere", {}, std::nullopt},
      {"edited PATH hides parent's", "qz-in-bin", {.env = {{"PATH", other.string()}}}, std::nullopt},
      {"unset PATH uses default", "qz-in-bin", {.env = {{"PATH", std::nullopt}}}, std::nullopt},
      {"default PATH finds system tools", "echo", {.env = {{"PATH", std::nullopt}}}, "\n"},
      {"skips non-programs",
       "qz-elsewhere",
       {.env = {{"PATH", skipped.string() + ":" + (skipped / "sub").string() + ":" + other.string()}}},
       "other\n"},
      {"relative entry from working folder",
       "qz-relative",
       {.env = {{"PATH", "rel"}}, .cwd = sb.root() / "work"},
       "relative\n"},
      {"empty entry is working folder",
       "qz-here",
       {.env = {{"PATH", ":/usr/bin"}}, .cwd = sb.root() / "work"},
       "here\n"},
      {"relative path from working folder", "./qz-here", {.cwd = sb.root() / "work"}, "here\n"},
      {"relative path without working folder", "./qz-here", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Result<ProcessOutput> r = run_process(c.program, {}, c.options);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->stdout_bytes, *c.out) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), kNotFound) << c.name;
    }
  }
}

TEST(ProcessEnvironment, EditsApplyInOrderAndOnlyToTheChild) {
  Sandbox sb;
  sb.set_env("QZ_KEEP", "kept");
  sb.set_env("QZ_DROP", "dropped");
  std::string script = "#!/bin/sh\n";
  for (const char* name : {"QZ_KEEP", "QZ_DROP", "QZ_NEW", "QZ_TWICE", "QZ_BACK", "QZ_GONE"}) {
    // Produces lines such as echo "QZ_NEW=${QZ_NEW-unset}". The "-" without a colon substitutes
    // "unset" only for a variable that does not exist, so one set to the empty string would print
    // as empty and could not be mistaken for a removed one.
    script += std::string("echo \"") + name + "=${" + name + "-unset}\"\n";
  }
  sb.add_program("qz-env", script);
  const ProcessOutput out = must_run("qz-env", {},
                                     {.env = {{"QZ_DROP", std::nullopt},
                                              {"QZ_NEW", "a b=c"},
                                              {"QZ_TWICE", "first"},
                                              {"QZ_TWICE", "second"},
                                              {"QZ_BACK", std::nullopt},
                                              {"QZ_BACK", "back"},
                                              {"QZ_GONE", "x"},
                                              {"QZ_GONE", std::nullopt},
                                              {"QZ_EMPTY", ""}}});
  // The last edit to a name wins: QZ_TWICE ends as "second", QZ_BACK is removed and then set
  // again, and QZ_GONE is set and then removed. QZ_KEEP has no edit and comes through from our
  // environment.
  EXPECT_EQ(out.stdout_bytes,
            "QZ_KEEP=kept\nQZ_DROP=unset\nQZ_NEW=a b=c\nQZ_TWICE=second\nQZ_BACK=back\nQZ_GONE=unset\n");
  EXPECT_EQ(std::getenv("QZ_NEW"), nullptr);
  EXPECT_STREQ(std::getenv("QZ_DROP"), "dropped");
}

TEST(ProcessEnvironment, ClearedEnvironmentHoldsOnlyTheEdits) {
  Sandbox sb;
  // With the environment cleared and no PATH among the edits, "env" itself is found through
  // DEFAULT_SEARCH_PATH. Its output also pins the order of the entries, and shows that an empty
  // value sets the variable and does not remove it.
  const ProcessOutput out = must_run("env", {}, {.clear_env = true, .env = {{"QZ_ONLY", "1"}, {"QZ_EMPTY", ""}}});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, "QZ_ONLY=1\nQZ_EMPTY=\n");
}

TEST(ProcessIo, RunsInTheWorkingFolder) {
  Sandbox sb;
  const ProcessOutput out = must_run("pwd", {"-P"}, {.cwd = sb.home()});
  // "pwd -P" prints the path with symbolic links resolved, so the expected path is made canonical
  // too. Otherwise the test would fail wherever the sandbox lies behind a link.
  EXPECT_EQ(out.stdout_bytes, fs::canonical(sb.home()).string() + "\n");
}

TEST(ProcessIo, StdinIsEmpty) {
  Sandbox sb;
  // Our own standard input has data and never ends: a child that inherited
  // it would echo the data and then wait for ever.
  int feed[2];
  ASSERT_EQ(::pipe(feed), 0);
  ASSERT_EQ(::write(feed[1], "ours\n", 5), 5);
  // Standard input is shared by the whole test process, so it is saved here and put back before
  // the results are checked. The write end of the pipe stays open during the run, which is what
  // keeps a reader of it from seeing an end.
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(feed[0], STDIN_FILENO), STDIN_FILENO);
  // A child reading our input would never end: the limit would cut it off.
  const ProcessOutput out = must_run("cat", {}, {.time_limit = Millis{60000}});
  ::dup2(saved_stdin, STDIN_FILENO);
  for (int fd : {saved_stdin, feed[0], feed[1]}) ::close(fd);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, "");
}

TEST(ProcessIo, InvalidUtf8IsDecodedWithReplacement) {
  Sandbox sb;
  // The octal bytes are 0xFF, which is never valid in UTF-8, then 0xC3 0xA9, which is "é". On
  // standard error, 0xE2 0x82 begins a three-byte character that the "x" cuts short. The two stray
  // bytes together become one U+FFFD and the "x" survives.
  sb.add_program("qz-bytes", "#!/bin/sh\nprintf 'ok\\377\\303\\251\\n'\nprintf '\\342\\202x' >&2\n");
  const ProcessOutput out = must_run("qz-bytes", {});
  EXPECT_EQ(out.stdout_bytes, "ok\xff\xc3\xa9\n");
  EXPECT_EQ(out.stdout_text(), "ok\uFFFD\u00e9\n");
  EXPECT_EQ(out.stderr_bytes, "\xe2\x82x");
  EXPECT_EQ(out.stderr_text(), "\uFFFDx");
}

// Standard error is filled first: a runner that read standard output to its
// end before looking at standard error would deadlock here.
TEST(ProcessIo, LargeOutputOnBothStreams) {
  Sandbox sb;
  // Both sizes are far beyond what a pipe holds by default (64 KiB on Linux), so the child blocks
  // unless both pipes are being read. Different sizes and letters make mixed or swapped streams
  // visible.
  constexpr std::size_t kOut = 2'000'000, kErr = 1'500'000;
  sb.add_program("qz-flood", "#!/bin/sh\nhead -c " + std::to_string(kErr) + " /dev/zero | tr '\\0' e >&2\n" +
                                 "head -c " + std::to_string(kOut) + " /dev/zero | tr '\\0' o\n");
  // The limit only ends a deadlocked run; a working runner is far quicker.
  const ProcessOutput out = must_run("qz-flood", {}, {.time_limit = Millis{120000}});
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, std::string(kOut, 'o'));
  EXPECT_EQ(out.stderr_bytes, std::string(kErr, 'e'));
}

TEST(ProcessTimeLimit, KillsTheWholeGroupAndKeepsEarlierOutput) {
  Sandbox sb;
  const fs::path pid_file = sb.root() / "grandchild.pid";
  // The background sleep inherits both pipes, and its pid is saved before anything is printed. The
  // final exec turns the shell into a sleep as well, so killing the child alone would leave the
  // grandchild running with the pipes open.
  sb.add_program("qz-slow", "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() +
                                "'\necho before\necho oops >&2\nexec sleep 30\n");
  const auto start = steady_clock::now();
  const ProcessOutput out = must_run("qz-slow", {}, {.time_limit = Millis{300}});
  // Well short of the 30 s the child and its grandchild would run.
  EXPECT_LT(elapsed_since(start), Millis{20000});
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_EQ(out.stdout_bytes, "before\n");
  EXPECT_EQ(out.stderr_bytes, "oops\n");
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // The grandchild is not our child, so once killed it may remain a zombie until its new parent
  // reaps it. That is why `ended` accepts a zombie here and the test does not wait for the /proc
  // entry to go.
  EXPECT_TRUE(eventually([&] { return ended(grandchild); }));
  EXPECT_TRUE(no_children());
}

// A cancel that answers true kills the whole group, whether the child still
// writes to its pipes or has closed them; one that answers false never does.
TEST(ProcessCancel, KillsTheWholeGroupOnceAskedAndNeverBefore) {
  const struct {
    std::string why;
    std::string body;  // after the grandchild's pid is written
    bool cancel;
  } cases[] = {
      {"pipes open", "echo before\nexec sleep 30\n", true},
      {"pipes closed", "echo before\nexec sleep 30 >/dev/null 2>&1\n", true},
      {"never asked to end", "echo before\nexit 3\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new sandbox for each case also means a new pid file. With the previous one still in place,
    // cancel would answer true before the new child had started its work.
    Sandbox sb;
    const fs::path pid_file = sb.root() / "grandchild.pid";
    sb.add_program("qz-long", "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\n" + c.body);
    std::atomic<int> asked{0};
    // True only once the child is under way, so that the kill meets it
    // running whatever the machine's speed.
    const auto cancel = [&] {
      // Counted before the answer is worked out, so the case that never cancels also proves that
      // the question was asked while its child ran.
      ++asked;
      return c.cancel && !test::read_text(pid_file).empty();
    };
    const ProcessOutput out = must_run("qz-long", {}, {.cancel = cancel});
    EXPECT_GT(asked.load(), 0);
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    if (c.cancel) {
      EXPECT_TRUE(out.cancelled);
      EXPECT_FALSE(out.timed_out);
      EXPECT_FALSE(out.success());
      EXPECT_EQ(out.signal, SIGKILL);
      EXPECT_EQ(out.stdout_bytes, "before\n");
      EXPECT_TRUE(eventually([&] { return ended(grandchild); }));
    } else {
      // A child that ends by itself does not take its group with it. The background sleep is still
      // running, so the test must kill it here.
      EXPECT_FALSE(out.cancelled);
      EXPECT_EQ(out.exit_code, 3);
      ::kill(grandchild, SIGKILL);
    }
    EXPECT_TRUE(no_children());
  }
}

TEST(ProcessDrain, OutputAfterExitIsBoundedByTheGrandchild) {
  Sandbox sb;
  const fs::path pid_file = sb.root() / "grandchild.pid";
  // The short-lived case writes "late" after 0.1 s, inside the 500 ms of DRAIN_AFTER_EXIT, so both
  // lines arrive and the run lasts at least 100 ms. The daemon writes nothing more but never
  // closes the pipes, so that run must last the full drain. The exit code stays 3 in both, since
  // it is the child's own and not the grandchild's.
  const struct {
    std::string name;
    std::string script;
    std::string out;
    Millis at_least, at_most;
  } cases[] = {
      // Ends soon after the child: its output is still collected.
      {"short-lived", "#!/bin/sh\n(sleep 0.1; echo late) &\necho early\nexit 3\n", "early\nlate\n", Millis{100},
       Millis{20000}},
      // Keeps the pipes open for 30 s: the runner gives up after the drain,
      // well before the grandchild ends.
      {"daemon", "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\necho early\nexit 3\n", "early\n",
       DRAIN_AFTER_EXIT, Millis{20000}},
  };
  for (const auto& c : cases) {
    sb.add_program("qz-parent", c.script);
    const auto start = steady_clock::now();
    const ProcessOutput out = must_run("qz-parent", {});
    const Millis took = elapsed_since(start);
    EXPECT_EQ(out.exit_code, 3) << c.name;
    EXPECT_FALSE(out.timed_out) << c.name;
    EXPECT_EQ(out.stdout_bytes, c.out) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.at_most) << c.name;
  }
  const pid_t daemon = read_pid(pid_file);
  if (daemon > 0) ::kill(daemon, SIGKILL);
}

TEST(ProcessReaping, ConcurrentRunsLeaveNoZombies) {
  Sandbox sb;
  sb.add_program("qz-echo-exit", "#!/bin/sh\necho \"$1\"\nexit \"$2\"\n");
  sb.add_program("qz-self-kill", "#!/bin/sh\nkill -s TERM $$\n");
  constexpr int kThreads = 4, kRuns = 20;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // The remainder of i picks the kind of run: 7 of the 20 echo and exit, 7 die by SIGTERM
        // and 6 fail to start. The tag, such as "2-9", is unique to a run, so output that reached
        // the wrong caller would not match. i also serves as the exit code and, at 18 or less,
        // fits an exit status.
        const auto good = [&] {
          if (i % 3 == 0) {
            Result<ProcessOutput> r = run_process("qz-echo-exit", {tag, std::to_string(i)});
            return r.ok() && r->stdout_bytes == tag + "\n" && r->exit_code == i;
          }
          if (i % 3 == 1) {
            Result<ProcessOutput> r = run_process("qz-self-kill", {});
            return r.ok() && r->signal == SIGTERM;
          }
          Result<ProcessOutput> r = run_process("qz-missing-" + tag, {});
          return !r.ok() && r.error() == kNotFound;
        };
        if (!good()) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_TRUE(no_children());
}

TEST(ProcessDescriptors, ChildSeesOnlyStandardStreams) {
  Sandbox sb;
  // Opened the careless way, without close-on-exec.
  const int file = ::open("/dev/null", O_RDONLY);
  int pipe_fds[2];
  ASSERT_GE(file, 0);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // ls prints one name per line when its output is a pipe. A leaked descriptor would add a line,
  // or push the folder that ls opens to a number above 3.
  const ProcessOutput out = must_run("ls", {"/proc/self/fd"});
  ::close(file);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // 3 is the folder ls itself opened to list.
  EXPECT_EQ(out.stdout_bytes, "0\n1\n2\n3\n");
}

TEST(ProcessDetached, RunsInItsOwnSessionWithNullStreamsAndIsReaped) {
  Sandbox sb;
  const fs::path report = sb.root() / "report";
  // "set -- $stat" splits the stat line into words, so $1 is the pid and $6 the session; this
  // holds because the program's name has no space. The unquoted $fds joins the three links into
  // one line. The report is written under a temporary name and then renamed, so once it exists it
  // is complete.
  sb.add_program("qz-detached",
                 "#!/bin/sh\nread -r stat < /proc/$$/stat\nset -- $stat\n"
                 "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                 "echo \"$1 $6 $QZ_MARK\" $fds > '" +
                     report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() + "'\n");
  ASSERT_TRUE(spawn_detached("qz-detached", {}, {{"QZ_MARK", "marked"}}).ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  std::istringstream in(test::read_text(report));
  pid_t pid = 0, sid = 0;
  std::string mark, fd0, fd1, fd2;
  in >> pid >> sid >> mark >> fd0 >> fd1 >> fd2;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(sid, pid);  // a session leader
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_EQ(mark, "marked");
  EXPECT_EQ(fd0 + " " + fd1 + " " + fd2, "/dev/null /dev/null /dev/null");
  // Only this process can reap its own child; gone means reaped.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST(ProcessDetached, StartFailureGivesSystemErrorText) {
  Sandbox sb;
  // Nobody waits for a detached program, yet a failed start must still come back from the call
  // itself.
  const Status s = spawn_detached("qz-missing-tool", {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kNotFound);
}

TEST(ProcessAttached, KeepsOurSessionGroupAndStreamsAndIsReaped) {
  Sandbox sb;
  const fs::path report = sb.root() / "report";
  // Here $5 is the process group and $6 the session, taken from the stat line in the same way as
  // for the detached program.
  sb.add_program("qz-attached",
                 "#!/bin/sh\nread -r stat < /proc/$$/stat\nset -- $stat\n"
                 "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                 "echo \"$5 $6\" $fds > '" +
                     report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() + "'\n");
  const Result<int> pid = spawn_attached("qz-attached", {});
  ASSERT_TRUE(pid.ok()) << pid.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  std::istringstream in(test::read_text(report));
  pid_t pgrp = 0, sid = 0;
  std::string fd0, fd1, fd2;
  in >> pgrp >> sid >> fd0 >> fd1 >> fd2;
  EXPECT_EQ(pgrp, ::getpgrp());
  EXPECT_EQ(sid, ::getsid(0));
  // For a pipe or socket the link names the object by its inode number, as in "pipe:[123]", so
  // equal text means the child holds the very same stream and not merely one of the same kind.
  const auto ours = [](int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); };
  EXPECT_EQ(fd0 + " " + fd1 + " " + fd2, ours(0) + " " + ours(1) + " " + ours(2));
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));
  EXPECT_EQ(spawn_attached("qz-missing-tool", {}).error(), kNotFound);
}

// A hand-over program either reports within the wait or stays; either way
// its watcher hears how it stood, and nothing is left unreaped.
TEST(ProcessWatched, ReportsAnEndWithinTheWaitOrLeavesItRunning) {
  Sandbox sb;
  const fs::path release = sb.root() / "release";
  const fs::path pid_file = sb.root() / "pid";
  sb.add_program("qz-stays", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nwhile [ ! -e '" + release.string() +
                                 "' ]; do sleep 0.05; done\n");
  // How the wait ended, as the watcher heard it.
  const auto settled = [](const std::string& program, const std::vector<std::string>& args,
                          Millis wait) -> std::string {
    // The promise is shared because std::function needs a callable that can be copied, and a
    // promise cannot be. Sharing also keeps it alive if the watcher thread is still inside
    // set_value when the waiting side has its answer and returns. A second call of `settled` would
    // make set_value throw.
    auto heard = std::make_shared<std::promise<BriefRun>>();
    const Status started =
        start_watched(program, args, wait, ChildWatch{.settled = [heard](const BriefRun& r) { heard->set_value(r); }});
    if (!started.ok()) return "error: " + started.error();
    const BriefRun r = heard->get_future().get();
    if (r.still_running) return "running";
    if (r.exit_code) return "exit " + std::to_string(*r.exit_code);
    return r.signal ? "signal " + std::to_string(*r.signal) : "no status";
  };
  // Generous waits for the programs that end: they report long before.
  const struct {
    std::string program;
    std::vector<std::string> args;
    Millis wait;
    std::string want;
  } cases[] = {
      {"/bin/sh", {"-c", "exit 0"}, Millis{60000}, "exit 0"},
      {"/bin/sh", {"-c", "exit 3"}, Millis{60000}, "exit 3"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, Millis{60000}, "signal 15"},
      {"qz-missing-tool", {}, Millis{60000}, "error: " + std::string(kNotFound)},
      {"qz-stays", {}, Millis{50}, "running"},
  };
  for (const auto& c : cases) EXPECT_EQ(settled(c.program, c.args, c.wait), c.want) << c.program;

  // The wait may pass before the shell has written its pid, so the file is polled. It must be read
  // before the release file is written, while the program is known to be alive.
  const std::string pid = std::to_string(read_pid(pid_file));
  test::write_text(release, "");
  // Only this process can reap its own child; gone means reaped.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); }));
}

// A watched hand-over program never holds its caller: the call returns
// while the program still runs, the watcher hears how it stood after the
// wait and, later, how it ended; one that ends at once is told both at
// once. Every child is reaped.
TEST(ProcessWatched, ReturnsAtOnceAndTellsTheWaitAndTheEnd) {
  Sandbox sb;
  const fs::path release = sb.root() / "release";
  const fs::path pid_file = sb.root() / "pid";
  sb.add_program("qz-stays", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nwhile [ ! -e '" + release.string() +
                                 "' ]; do sleep 0.05; done\nexit 4\n");
  const auto describe = [](const BriefRun& r) -> std::string {
    if (r.still_running) return "running";
    if (r.exit_code) return "exit " + std::to_string(*r.exit_code);
    return r.signal ? "signal " + std::to_string(*r.signal) : "no status";
  };
  // Collects what the callbacks say on the watcher's thread while the test polls from its own. The
  // mutex guards the list, and now() returns a copy so that comparisons run without the lock.
  struct Told {
    std::mutex mu;
    std::vector<std::string> heard;
    void add(const std::string& what) {
      std::lock_guard lock(mu);
      heard.push_back(what);
    }
    std::vector<std::string> now() {
      std::lock_guard lock(mu);
      return heard;
    }
  };
  // The callbacks keep a reference to `told`, so it must outlive the last of them. The tests below
  // wait for both messages before they finish, or expect no callback because the start failed.
  const auto watch = [&](Told& told) {
    return ChildWatch{.settled = [&told, describe](const BriefRun& r) { told.add("settled " + describe(r)); },
                      .ended = [&told, describe](const BriefRun& r) { told.add("ended " + describe(r)); }};
  };

  Told quick;
  ASSERT_TRUE(start_watched("/bin/sh", {"-c", "exit 3"}, Millis{60000}, watch(quick)).ok());
  EXPECT_TRUE(eventually([&] { return quick.now().size() == 2; }));
  // Comparing the whole list checks the order as well: `settled` must come before `ended` even
  // when one exit causes both.
  EXPECT_EQ(quick.now(), (std::vector<std::string>{"settled exit 3", "ended exit 3"}));

  Told missing;
  const Status not_started = start_watched("qz-missing-tool", {}, Millis{60000}, watch(missing));
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error(), kNotFound);

  // It stays until released, so the call returning at all shows it never
  // waited for the end.
  Told staying;
  ASSERT_TRUE(start_watched("qz-stays", {}, Millis{50}, watch(staying)).ok());
  ASSERT_TRUE(eventually([&] { return staying.now().size() == 1; }));
  // The program cannot end before the release file is written, so a second message at this point
  // would be a false report of its end.
  EXPECT_EQ(staying.now(), std::vector<std::string>{"settled running"});
  const std::string pid = std::to_string(read_pid(pid_file));
  test::write_text(release, "");
  EXPECT_TRUE(eventually([&] { return staying.now().size() == 2; }));
  EXPECT_EQ(staying.now(), (std::vector<std::string>{"settled running", "ended exit 4"}));
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); }));
  // Checked last so that a stray callback from the failed start has had the length of the other
  // run to arrive.
  EXPECT_TRUE(missing.now().empty());
}

}  // namespace
}  // namespace qz
