/*
 * Drives the exec transports against a scripted Docker client, then checks the command lines it
 * received, how often it was called and the result read back. The fixture registers one fake
 * engine; a case queues replies by exact arguments or by prefix, runs a command and looks at the
 * recorded calls. The container script is tried with a local sh, and the wait at the end of a
 * process is tried in a forked child. Removals of remote folders run on threads of their own, so a
 * case has to call wait_for_exec_cleanups before it counts them.
 */
#include "core/hub_manager/container_exec.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/util/process.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::ContainerStep;
using test::DockerSandbox;
using test::FakeReply;
using test::log_entries;
using Args = std::vector<std::string>;

const std::string kEngine = "unix:///fake/exec.sock";
// The fixed head of a detached launch without passed variables: seven arguments, the last of which
// becomes $0 of the script. A recorded launch therefore has the remote folder at index 7 and the
// command from index 8 on.
const Args kLaunch = {"exec", "-d", "qz-hub-db", "sh", "-c", std::string(EXEC_RESULT_SCRIPT), "sh"};

// The reply to a `docker cp` that brings back a finished run. A plain FakeReply{} stands for a
// copy that worked but held no status file, which must count as "not ready yet".
FakeReply result_files(std::string out, std::string err, std::string status) {
  return FakeReply{.files = {{"out", std::move(out)}, {"err", std::move(err)}, {"status", std::move(status)}}};
}

struct ExecTest : DockerSandbox, ::testing::Test {
  ExecTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    // Local copies land inside the sandbox, where local_copies_left can look for them. The folder
    // has to exist, because the transport makes its own folder below it and fails without it.
    sb.set_env("TMPDIR", (sb.root() / "tmp").string());
    fs::create_directories(sb.root() / "tmp");
    docker.add_engine(kEngine);
    waits().exec_result_poll = Millis{20};
    // Result-file calls send this removal from a background thread, so its reply is queued before
    // a case starts. A case that empties the rules and then uses result files has to queue it
    // again.
    docker.answer_prefix({"exec", "-d", "qz-hub-db", "rm", "-rf"}, {FakeReply{}});
  }
  // The body of this destructor runs before the DockerSandbox base is destroyed, so removals still
  // under way finish while the fake client is there to answer them.
  ~ExecTest() override { EXPECT_TRUE(wait_for_exec_cleanups(Millis{10000})); }

  // Five seconds is an upper bound, not a delay: a call ends as soon as the status file is copied.
  ExecTarget target(Millis timeout = Millis{5000}) {
    return ExecTarget{.result_timeout = timeout, .runner = run_docker, .container = "qz-hub-db"};
  }
  // The arguments of the calls that begin with `prefix`.
  std::vector<Args> argvs_starting(const Args& prefix) const {
    std::vector<Args> found;
    for (test::FakeDockerCall& c : docker.calls_starting(prefix)) found.push_back(std::move(c.argv));
    return found;
  }
  // Nothing of the desktop's copies is left in the temporary folder.
  bool local_copies_left() const { return !fs::is_empty(sb.root() / "tmp"); }
};

// A runner that gives an error instead of a process output, which differs from a client that
// starts and then exits with a failure.
Result<ProcessOutput> cannot_start(const Args&) { return make_error("No such file or directory (os error 2)"); }

TEST(ExecResultScript, RunsTheCommandAndPublishesItsStatusLast) {
  test::Sandbox sb;
  // Pins the length of the script, so an edit that changes it is noticed here as well as in the
  // container.
  ASSERT_EQ(EXEC_RESULT_SCRIPT.size(), 121u);
  const fs::path dir = sb.root() / "nested" / "result";
  // After the script comes "sh" as $0 and the folder as $1, which the script shifts away. What
  // remains is the command: an inner sh with "inner" as its $0 and the last two words as its $1
  // and $2.
  Result<ProcessOutput> run =
      run_process("sh", {"-c", std::string(EXEC_RESULT_SCRIPT), "sh", dir.string(), "sh", "-c",
                         "printf '%s|%s\\n' \"$1\" \"$2\"; echo oops >&2; exit 3", "inner", "a'b c", "$HOME"});
  ASSERT_TRUE(run.ok()) << run.error();
  // The inner command ends with 3, yet the outer sh ends with 0, because its last step is the
  // rename. The command's own status is found in the status file alone.
  EXPECT_EQ(run->exit_code, 0);
  // The quote, the space and the unexpanded $HOME come through unchanged because "$@" hands the
  // words on without a second round of shell parsing.
  EXPECT_EQ(read_trimmed_file(dir, "out"), "a'b c|$HOME");
  EXPECT_EQ(read_trimmed_file(dir, "err"), "oops");
  EXPECT_EQ(read_trimmed_file(dir, "status"), "3");
  EXPECT_FALSE(fs::exists(dir / "status.tmp"));
}

TEST_F(ExecTest, AttachedRunPassesArgvAndTrimsStreams) {
  // An exit status of 2 still counts as exited. A run killed by signal 9 has code 0 as well, so a
  // caller has to ask succeeded() or exited and not the code alone.
  const struct {
    FakeReply reply;
    ExecResult want;
  } cases[] = {
      {{"  1\n\n", "\tnotice\n", 0}, {"1", "notice", true, 0}},
      {{"", "psql: error\n", 2}, {"", "psql: error", true, 2}},
      {{"partial\n", "", 0, 0, 9}, {"partial", "", false, 0}},  // killed by a signal
  };
  for (const auto& c : cases) {
    // The rows use the same arguments, so the rule of the row before must go or it could answer
    // this one.
    docker.edit([](nlohmann::json& s) { s["rules"] = nlohmann::json::array(); });
    docker.clear_calls();
    docker.answer({"exec", "qz-hub-db", "psql", "-c", "SELECT 'x y'"}, {c.reply});
    const ExecResult r = exec_attached(target(), {"psql", "-c", "SELECT 'x y'"});
    EXPECT_EQ(r.stdout_text, c.want.stdout_text);
    EXPECT_EQ(r.stderr_text, c.want.stderr_text);
    EXPECT_EQ(r.exited, c.want.exited);
    EXPECT_EQ(r.code, c.want.code);
    // One call per row: a failed or killed attached run is not tried again.
    EXPECT_EQ(docker.calls().size(), 1u);
  }
}

// A variable of the target reaches the command by name, from the client's
// environment, on both transports; copies and removals do without it.
TEST_F(ExecTest, PassedVariablesGoByNameOnBothTransports) {
  ExecTarget t = target();
  // Two settings work together: the runner puts the value into the client's environment, and
  // passed_env makes the command line name it with -e. The name alone would have no value to carry
  // over.
  t.runner = docker_runner_with_env({{"QZ_SECRET", "s3 cr't"}});
  t.passed_env = {"QZ_SECRET"};
  docker.answer({"exec", "-e", "QZ_SECRET", "qz-hub-db", "printenv", "QZ_SECRET"}, {FakeReply{"s3 cr't\n"}});
  // The -e pair stands between -d and the container name, so kLaunch does not match this launch
  // and it needs a prefix of its own.
  const Args launch = {"exec", "-d", "-e", "QZ_SECRET", "qz-hub-db", "sh", "-c", std::string(EXEC_RESULT_SCRIPT), "sh"};
  docker.answer_prefix(launch, {FakeReply{}});
  docker.answer_prefix({"cp"}, {result_files("s3 cr't\n", "", "0")});
  EXPECT_EQ(exec_attached(t, {"printenv", "QZ_SECRET"}).stdout_text, "s3 cr't");
  EXPECT_EQ(exec_via_result_files(t, {"printenv", "QZ_SECRET"}).stdout_text, "s3 cr't");
  // The removal is the fourth call and comes from another thread; without this wait the count
  // below would depend on timing.
  ASSERT_TRUE(wait_for_exec_cleanups(Millis{10000}));
  const std::vector<test::FakeDockerCall> calls = docker.calls();
  ASSERT_EQ(calls.size(), 4u);  // attached, launch, copy, removal
  using Passed = std::map<std::string, std::optional<std::string>>;
  for (const test::FakeDockerCall& c : calls) {
    // A copy has three arguments, so testing for "cp" first keeps argv[3] from being read past the
    // end. Index 3 is "rm" in a removal, the container name in the attached run and the variable
    // name in the launch.
    const bool copy_or_removal = c.argv[0] == "cp" || c.argv[3] == "rm";
    EXPECT_EQ(c.passed_env, (copy_or_removal ? Passed{} : Passed{{"QZ_SECRET", "s3 cr't"}}));
    for (const std::string& arg : c.argv) EXPECT_EQ(arg.find("s3"), std::string::npos) << arg;
  }
  EXPECT_EQ(docker.count(launch), 1u);
  EXPECT_EQ(docker.count({"exec", "-d", "qz-hub-db", "rm", "-rf"}), 1u);
}

TEST_F(ExecTest, ClientThatCannotStart) {
  // Both transports must word this failure alike. For result files it is the launch that cannot
  // start, so the call ends there and does not use up its timeout.
  ExecTarget t{.result_timeout = Millis{100}, .runner = cannot_start, .container = "qz-hub-db"};
  for (const ExecResult& r : {exec_attached(t, {"true"}), exec_via_result_files(t, {"true"})}) {
    EXPECT_EQ(r.stderr_text, "Failed to exec into qz-hub-db: No such file or directory (os error 2)");
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.code, 0);
  }
}

TEST_F(ExecTest, ResultFilesArgvCopyAttemptsAndCleanUp) {
  docker.answer_prefix(kLaunch, {FakeReply{"ignored-exec-id\n"}});
  // The replies are used in order: a copy that fails, a copy without a status file, then the full
  // set. The first two must lead to another attempt, not to an error.
  docker.answer_prefix(
      {"cp"}, {FakeReply{"", "Error: Could not find the file /tmp/x\n", 1}, FakeReply{},  // copied, but no status yet
               result_files("  rows\n", "warn\n", "3\n")});
  const ExecResult r = exec_via_result_files(target(), {"psql", "-c", "SELECT 1"});
  EXPECT_EQ(r.stdout_text, "rows");
  EXPECT_EQ(r.stderr_text, "warn");
  EXPECT_TRUE(r.exited);
  // The 3 comes from the copied status file; the launch itself ended with 0.
  EXPECT_EQ(r.code, 3);

  const std::vector<Args> launches = argvs_starting(kLaunch);
  ASSERT_EQ(launches.size(), 1u);
  // Seven fixed arguments, the remote folder and the three words of the command make eleven.
  ASSERT_EQ(launches[0].size(), kLaunch.size() + 4);
  const std::string remote = launches[0][kLaunch.size()];
  EXPECT_TRUE(RE2::FullMatch(remote, "/tmp/qz-hub-exec-[0-9a-f]{16}")) << remote;
  EXPECT_EQ(Args(launches[0].end() - 3, launches[0].end()), (Args{"psql", "-c", "SELECT 1"}));

  const std::vector<Args> copies = argvs_starting({"cp"});
  ASSERT_EQ(copies.size(), 3u);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    ASSERT_EQ(copies[i].size(), 3u);
    EXPECT_EQ(copies[i][1], "qz-hub-db:" + remote);
    // Attempts count up from result-0, so an attempt never meets the folder of an earlier one.
    // `docker cp` puts a source folder inside a destination folder that already exists, which
    // would move the status file one level down.
    EXPECT_EQ(fs::path(copies[i][2]).filename(), "result-" + std::to_string(i));
    // The path is <TMPDIR>/<folder of this call>/result-<n>, hence two steps up.
    EXPECT_EQ(fs::path(copies[i][2]).parent_path().parent_path(), sb.root() / "tmp");
  }
  EXPECT_FALSE(local_copies_left());
  // The local folder is gone when the call returns, but the remote removal may still be running
  // and has to be waited for before its arguments are compared.
  ASSERT_TRUE(wait_for_exec_cleanups(Millis{10000}));
  EXPECT_EQ(argvs_starting({"exec", "-d", "qz-hub-db", "rm"}),
            (std::vector<Args>{{"exec", "-d", "qz-hub-db", "rm", "-rf", remote}}));
}

// The copies are paced: an engine that answers at once must not be asked
// again at once, over and over, until the deadline.
TEST_F(ExecTest, CopiesWaitThePollPauseBetweenThem) {
  // Far longer than the fixture's 20 ms, so the pause stands out from the time the calls
  // themselves take.
  waits().exec_result_poll = Millis{300};
  docker.answer_prefix(kLaunch, {FakeReply{}});
  docker.answer_prefix(
      {"cp"}, {FakeReply{"", "Error: Could not find the file\n", 1}, FakeReply{}, result_files("1\n", "", "0\n")});
  ASSERT_TRUE(exec_via_result_files(target(), {"true"}).succeeded());
  std::vector<std::int64_t> at;
  for (const test::FakeDockerCall& c : docker.calls_starting({"cp"})) at.push_back(c.at_ms);
  ASSERT_EQ(at.size(), 3u);
  // A lower bound only: a slow machine makes the gaps longer, never shorter.
  EXPECT_GE(at[1] - at[0], 300);
  EXPECT_GE(at[2] - at[1], 300);
}

TEST_F(ExecTest, StatusFileReadings) {
  // Surrounding blanks and a leading sign are accepted. 99999999999 is above 2147483647, the
  // largest 32-bit code, and so reads as no status, just like text or an empty file.
  const struct {
    std::string status;
    bool exited;
    int code;
  } cases[] = {{"0\n", true, 0},           {" 3 \n", true, 3}, {"-1", true, -1},         {"+7", true, 7},
               {"not a number", false, 0}, {"", false, 0},     {"99999999999", false, 0}};
  for (const auto& c : cases) {
    docker.edit([](nlohmann::json& s) { s["rules"] = nlohmann::json::array(); });
    // Emptying the rules also dropped the fixture's reply to the removal.
    docker.answer_prefix({"exec", "-d", "qz-hub-db", "rm", "-rf"}, {FakeReply{}});
    docker.answer_prefix(kLaunch, {FakeReply{}});
    docker.answer_prefix({"cp"}, {result_files("out", "err", c.status)});
    const ExecResult r = exec_via_result_files(target(), {"true"});
    EXPECT_EQ(r.exited, c.exited) << c.status;
    EXPECT_EQ(r.code, c.code) << c.status;
    // A status file that cannot be read as a number still ends the wait, and the output is kept;
    // what is lost is the exit status. Polling on would have ended in the timeout text instead of
    // "err".
    EXPECT_EQ(r.stdout_text, "out");
    EXPECT_EQ(r.stderr_text, "err");
  }
}

TEST_F(ExecTest, ResultThatNeverArrivesTimesOut) {
  docker.answer_prefix(kLaunch, {FakeReply{}});
  docker.answer_prefix({"cp"}, {FakeReply{"", "Error: Could not find the file\n", 1}});
  // The result never arrives: without the bound the wait would not end.
  const ExecResult r = exec_via_result_files(target(Millis{1000}), {"sleep", "3600"});
  // The limit is given in milliseconds and reported in seconds: 1000 becomes "1 s".
  EXPECT_EQ(r.stderr_text, "No result came back from qz-hub-db within 1 s.");
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.code, 0);
  // At a pause of 20 ms a second has room for many attempts, but a slow machine manages fewer, so
  // the test asks for no more than proof of a retry.
  EXPECT_GE(docker.count({"cp"}), 2u);
  EXPECT_FALSE(local_copies_left());
  ASSERT_TRUE(wait_for_exec_cleanups(Millis{10000}));
  // Giving up still removes the remote folder, since the launch succeeded and may have created it.
  EXPECT_EQ(docker.count({"exec", "-d", "qz-hub-db", "rm", "-rf"}), 1u);
}

TEST_F(ExecTest, FailedLaunchReturnsTheEngineTextWithoutCopying) {
  docker.answer_prefix(kLaunch,
                       {FakeReply{"noise\n", "Error response from daemon: container 4f2 is not running\n", 1}});
  const ExecResult r = exec_via_result_files(target(), {"true"});
  // The launch's own standard output is dropped; its error text and status become the result.
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "Error response from daemon: container 4f2 is not running");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  // Waiting first gives the zero counts below their meaning: a removal started by mistake would
  // have been recorded by now.
  ASSERT_TRUE(wait_for_exec_cleanups(Millis{10000}));
  EXPECT_EQ(docker.count({"cp"}), 0u);
  EXPECT_EQ(docker.count({"exec", "-d", "qz-hub-db", "rm"}), 0u);
}

TEST_F(ExecTest, NoLocalFolderStillRemovesTheRemoteOne) {
  // Replaces the folder set by the fixture with one that does not exist, so the launch works but
  // there is no place to copy to.
  sb.set_env("TMPDIR", (sb.root() / "missing").string());
  docker.answer_prefix(kLaunch, {FakeReply{}});
  const ExecResult r = exec_via_result_files(target(), {"true"});
  EXPECT_TRUE(r.stderr_text.starts_with("No local folder to copy the result into: ")) << r.stderr_text;
  EXPECT_FALSE(r.exited);
  ASSERT_TRUE(wait_for_exec_cleanups(Millis{10000}));
  EXPECT_EQ(docker.count({"cp"}), 0u);
  // The command was launched, so its remote folder is removed even though no copy was attempted.
  EXPECT_EQ(docker.count({"exec", "-d", "qz-hub-db", "rm", "-rf"}), 1u);
}

// A process that ends right after a command still removes the command's
// remote folder: the removal runs on its own thread, and the end of the
// process waits for it.
TEST(ExecCleanup, TheEndOfTheProcessWaitsForTheRemoval) {
  test::Sandbox sb;
  sb.set_env("TMPDIR", sb.root().string());
  const fs::path removed = sb.root() / "removed";
  // This case runs without the fixture, so it saves and restores the shared wait settings itself.
  // The child gets its own copy of them at the fork.
  const Waits saved = waits();
  waits().exec_cleanup_limit = Millis{60000};
  // An in-process runner replaces the fake client. It holds `removed` by reference and is used by
  // the removal thread while the child is exiting; that works because std::exit does not destroy
  // the local variables of the calling function.
  const DockerCommandRunner runner = [&](const Args& args) -> Result<ProcessOutput> {
    ProcessOutput out;
    out.exit_code = 0;
    if (args.at(0) == "cp") {
      test::write_text(fs::path(args.at(2)) / "status", "0\n");
    } else if (args.size() > 3 && args.at(3) == "rm") {
      // Slower than the end of a process that does not wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // A file is used because memory written in the child is not visible to the parent. Its
      // content is the last argument of the removal, the remote folder.
      test::write_text(removed, args.back());
    }
    return out;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ExecResult r = exec_via_result_files(
        ExecTarget{.result_timeout = Millis{5000}, .runner = runner, .container = "db"}, {"true"});
    // std::exit runs the handlers registered for the end of the process, where the wait takes
    // place; _exit would skip them. Status 3 tells a failed command apart from a removal that was
    // not waited for.
    std::exit(r.succeeded() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  waits() = saved;
  // WEXITSTATUS means something only after a normal exit, so this check has to come first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(test::read_text(removed).starts_with(EXEC_RESULT_DIR_PREFIX)) << test::read_text(removed);
}

TEST_F(ExecTest, TransportChoice) {
  const Args argv = {"rabbitmqctl", "authenticate_user", "quorvel", "pw"};
  Args attached = {"exec", "qz-hub-db"};
  attached.insert(attached.end(), argv.begin(), argv.end());
  // The second row alone switches the target: status 0 without the expected line. Status 75 is a
  // real answer and is not run again, and a call without an expected line uses result files for
  // that call but leaves the target as it was.
  const struct {
    std::string why;
    FakeReply attached;
    std::optional<std::string_view> expected;
    bool switched;
    std::string want_out;
    int want_code;
  } cases[] = {
      {"expected line present",
       {"Authenticating user\n  Success  \n"},
       "Success",
       false,
       "Authenticating user\n  Success",
       0},
      {"success without the line: output lost", {""}, "Success", true, "from files", 0},
      {"failure is returned unchanged", {"", "Error: failed to authenticate\n", 75}, "Success", false, "", 75},
      {"no expected line: result files only", {"never"}, std::nullopt, false, "from files", 0},
  };
  for (const auto& c : cases) {
    docker.edit([](nlohmann::json& s) { s["rules"] = nlohmann::json::array(); });
    docker.clear_calls();
    docker.answer_prefix({"exec", "-d", "qz-hub-db", "rm", "-rf"}, {FakeReply{}});
    docker.answer(attached, {c.attached});
    docker.answer_prefix(kLaunch, {FakeReply{}});
    docker.answer_prefix({"cp"}, {result_files("from files", "", "0")});
    ExecTarget t = target();
    const ExecResult r = exec_in_container(t, argv, c.expected);
    EXPECT_EQ(r.stdout_text, c.want_out) << c.why;
    EXPECT_EQ(r.code, c.want_code) << c.why;
    EXPECT_EQ(t.use_result_files, c.switched) << c.why;
    EXPECT_EQ(docker.count(attached), c.expected ? 1u : 0u) << c.why;
    // The same target is used once more: the attached count stays at 1 while the launches rise to
    // 2, one for the repeated first call and one for this call.
    if (c.switched) {  // later calls skip the attached transport
      (void)exec_in_container(t, argv, c.expected);
      EXPECT_EQ(docker.count(attached), 1u) << c.why;
      EXPECT_EQ(docker.count(kLaunch), 2u) << c.why;
    }
  }
}

TEST(TextHasLine, ExactTrimmedLines) {
  // Whole lines are compared after trimming, so "Succ" and "Successful" do not match "Success",
  // while a carriage return does no harm. An empty text counts as one empty line.
  const struct {
    std::string text, line;
    bool want;
  } cases[] = {{"Authenticating\n   Success  \n", "Success", true},
               {"Authenticating\nSuccess", "Succ", false},
               {"Successful", "Success", false},
               {"\r\n1\r\n", "1", true},
               {"", "", true},
               {"a\n\nb", "", true},
               {"11", "1", false}};
  for (const auto& c : cases) EXPECT_EQ(text_has_line(c.text, c.line), c.want) << c.text << " / " << c.line;
}

TEST(HubNodeArchMessage, Judgements) {
  // Expected for one pairing alone: the desktop wants arm64 and the container reports x64.
  const std::string hint =
      " On Apple Silicon this usually means the arm64 image slot contains amd64 content (Rosetta). Pull/rebuild a "
      "native arm64 Hub image before relying on this stack.";
  // Names are compared as Node spells them, so "aarch64" is a mismatch for "arm64". A warning line
  // before the value, or error output beside it, does not spoil a good answer, but a nonzero
  // status does, even when "x64" was printed.
  const struct {
    ExecResult result;
    std::string expected;
    std::string want;
  } cases[] = {
      {{"x64", "", true, 0}, "x64", "Hub Node arch ok: process.arch=x64"},
      {{"warning: slow\n x64 ", "", true, 0}, "x64", "Hub Node arch ok: process.arch=x64"},
      {{"arm64", "", true, 0},
       "x64",
       "WARNING: Hub Node arch mismatch: container process.arch=arm64, desktop expects x64."},
      {{"x64", "", true, 0},
       "arm64",
       "WARNING: Hub Node arch mismatch: container process.arch=x64, desktop expects arm64." + hint},
      {{"aarch64", "", true, 0},
       "arm64",
       "WARNING: Hub Node arch mismatch: container process.arch=aarch64, desktop expects arm64."},
      {{"x64", "deprecation notice", true, 0}, "x64", "Hub Node arch ok: process.arch=x64"},
      {{"", "OCI runtime exec failed", true, 126}, "x64", "Could not probe Hub Node arch: OCI runtime exec failed"},
      {{"", "", true, 0}, "x64", "Could not probe Hub Node arch: node printed nothing."},
      {{"", "", false, 0}, "x64", "Could not probe Hub Node arch: no exit status came back."},
      {{"x64", "", true, 1}, "x64", "Could not probe Hub Node arch: node exited with status 1."},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_node_arch_message(c.result, c.expected), c.want);
}

TEST_F(ExecTest, NodeArchProbeFallsBackToResultFilesWhenOutputIsLost) {
  docker.add_container(kEngine, "qz-hub", {ContainerStep{.status = "running", .health = "healthy"}});
  // Status 0 with a blank line is how lost output looks to the probe, and it sends the command
  // through result files.
  docker.answer({"exec", "qz-hub", "node", "-p", "process.arch"}, {FakeReply{"\n"}});
  const Args launch = {"exec", "-d", "qz-hub", "sh", "-c", std::string(EXEC_RESULT_SCRIPT), "sh"};
  docker.answer_prefix(launch, {FakeReply{}});
  // The reply is the architecture this build does not have, so the outcome is a mismatch on either
  // kind of machine.
  docker.answer_prefix({"cp"}, {result_files(desktop_node_arch() == "x64" ? "arm64\n" : "x64\n", "", "0\n")});
  // The fixture's rule names qz-hub-db; this container needs its own.
  docker.answer_prefix({"exec", "-d", "qz-hub", "rm", "-rf"}, {FakeReply{}});
  probe_hub_node_arch(sb.data_dir());
  const std::string other = desktop_node_arch() == "x64" ? "arm64" : "x64";
  std::string want = "hub.start: WARNING: Hub Node arch mismatch: container process.arch=" + other +
                     ", desktop expects " + std::string(desktop_node_arch()) + ".";
  // On an arm64 build the container reports x64, which adds the hint. Its first words are enough,
  // as the entry is compared by its beginning.
  if (desktop_node_arch() == "arm64") want += " On Apple Silicon";
  const std::vector<std::string> entries = log_entries(sb.data_dir());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with(want)) << entries[0];
  const std::vector<Args> launches = argvs_starting(launch);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(Args(launches[0].end() - 3, launches[0].end()), (Args{"node", "-p", "process.arch"}));
}

}  // namespace
}  // namespace qz
