// The task commands through dispatch_command, as the page calls them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/commands/dispatch.h"
#include "core/commands/managed_state.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/stack_work.h"
#include "core/hub_manager/start_state.h"
#include "core/platform/host_platform.h"
#include "core/platform/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/osascript_stand_in.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using namespace std::chrono_literals;

// "ok <json>" or "error <text>", with the runtime's task numbers as N.
std::string describe(bool ok, const std::string& text) {
  // Only "task " followed by digits is replaced: in "start_hub task panicked: task 12 panicked"
  // the first "task" stays and the second becomes "task N". The prefix keeps a failure from being
  // taken for an answer with the same text.
  return std::regex_replace((ok ? "ok " : "error ") + text, std::regex("task [0-9]+ "), "task N ");
}

// The promise is shared with the callback because the answer may come on another thread after this
// function has returned. A promise takes one value only, so a command that answered twice would
// raise an error here rather than pass unnoticed.
std::shared_future<std::string> start_call(const std::string& name, const std::string& args = "{}") {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> answer = promise->get_future().share();
  dispatch_command({name, args, "", [promise](bool ok, std::string text) { promise->set_value(describe(ok, text)); }});
  return answer;
}

// A command that never answers gives "<no answer>" after 120 s. That starts with neither "ok " nor
// "error ", so the comparison fails and the test run does not hang.
std::string call(const std::string& name, const std::string& args = "{}") {
  std::shared_future<std::string> answer = start_call(name, args);
  if (answer.wait_for(120s) != std::future_status::ready) return "<no answer>";
  return answer.get();
}

// The stand-in docker with one engine that is up, and the stack's paths
// registered.
struct StackFixture {
  // Must stay ahead of host, whose initializer calls into it; members are set up in the order of
  // their declaration.
  test::DockerSandbox ds;
  std::string host = ds.system_socket();
  StackFixture() {
    ds.sb.set_env("DOCKER_HOST", host);
    ds.docker.add_engine(host);
    // Points the start and restart commands at paths under the sandbox's data folder.
    manage_hub_paths(default_hub_paths(ds.sb.data_dir()));
  }
};

// " OMLX" and "omlx" give a single entry, so names are trimmed, lowercased and merged before the
// work. An unknown name such as "cuda" is dropped without an error and leaves an empty array.
TEST(TaskCommands, InferenceRunnersAnswerTheBareArray) {
  StackFixture f;
  EXPECT_EQ(call("install_and_start_inference_runners_command", R"({"backends":[" OMLX","omlx"]})"),
            R"(ok [{"runner":"omlx","state":"skipped","detail":"oMLX runs only on Apple Silicon."}])");
  EXPECT_EQ(call("install_and_start_inference_runners_command", R"({"backends":["cuda"]})"), "ok []");
}

TEST(TaskCommands, OllamaInstallAnswersAnInstallResultOrTheInstallersText) {
  const struct {
    HostPlatform system;
    std::string osascript;
    std::string want;
  } cases[] = {
      {HostPlatform::macos, "#!/bin/sh\nexit 0\n",
       R"(ok {"state":"completed","detail":"Ollama installed. The API is available at http://127.0.0.1:11434."})"},
      {HostPlatform::macos, "#!/bin/sh\necho 'User canceled.' >&2\nexit 1\n",
       "error Authorization was cancelled or denied."},
      {HostPlatform::linux_host, "#!/bin/sh\nexit 0\n",
       "error Quorvel Hub installs Ollama only on macOS. On Linux, install Ollama with its Linux installer or your "
       "distribution's packages and start it; the Hub finds it at http://127.0.0.1:11434."},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    // Set anew for each case, after its sandbox is made, because the cases switch between
    // platforms.
    set_host_platform_for_testing(c.system);
    sb.add_program("osascript", c.osascript);
    // Stands in for the macOS program of that name, so that a successful install launches nothing
    // on the machine running the test.
    sb.add_program("open", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(call("install_ollama_command"), c.want);
  }
}

// A panic must become an answer, or the page would wait forever. Two wordings exist: jobs with a
// text of their own report the panicking task and its message, the others get "Command <name>
// failed:" and the message alone.
TEST(TaskCommands, BlockingJobsThatPanicAreAnsweredInTheirOwnWords) {
  StackFixture f;
  // Holds for every job from here until it is reset, so each call below fails whatever its
  // arguments are.
  set_job_panic_for_testing("boom");
  const std::uint64_t changes = STACK_CHANGE_PENDING.load();
  EXPECT_EQ(call("start_hub_command"), R"(error start_hub task panicked: task N panicked with message "boom")");
  EXPECT_EQ(call("restart_hub_command"), R"(error restart_hub task panicked: task N panicked with message "boom")");
  EXPECT_EQ(call("get_hub_status_command"), R"(error hub status task failed: task N panicked with message "boom")");
  EXPECT_EQ(call("get_startup_progress_command"),
            R"(error startup progress task failed: task N panicked with message "boom")");
  // Task commands whose work runs on the pool fail in the task frame's words.
  EXPECT_EQ(call("check_hub_status", R"({"url":"http://127.0.0.1:1"})"), "error Command check_hub_status failed: boom");
  // This command and the one before it have no wording of their own and so show the general one.
  EXPECT_EQ(call("announce_desktop_sign_in_wait_command"),
            "error Command announce_desktop_sign_in_wait_command failed: boom");
  EXPECT_EQ(call("install_and_start_inference_runners_command", R"({"backends":["omlx"]})"),
            R"(error Inference runner setup task failed: task N panicked with message "boom")");
  EXPECT_EQ(call("install_ollama_command"), R"(error Ollama install task failed: task N panicked with message "boom")");
  set_job_panic_for_testing(std::nullopt);
  // The restart above counts as a pending stack change while it runs. A panic that skipped the
  // count's release would leave it raised for good.
  EXPECT_EQ(STACK_CHANGE_PENDING.load(), changes);
  // The next call goes on as usual.
  EXPECT_EQ(call("get_hub_status_command"), R"(ok "Stopped")");
}

// Replaces the start's steps with a sequence the test holds open, which makes the overlap of
// starts and restarts certain instead of a matter of timing.
TEST(TaskCommands, StartAndRestart) {
  StackFixture f;
  const std::uint64_t changes = STACK_CHANGE_PENDING.load();
  std::promise<void> release;
  // Shared because each run of the sequence waits on the same release: the first start, which is
  // given up, and the restart's own start.
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the sequence counts on a worker thread while the test thread watches.
  std::atomic<int> starts{0};
  std::atomic<std::uint64_t> changes_during_start{0};
  // The sequence holds references to this function's locals, so every start has to end before the
  // test does. Waiting for both answers below sees to that.
  set_start_sequence_for_testing([&](const fs::path&, const fs::path&, const fs::path&) -> Result<std::string> {
    ++starts;
    changes_during_start = STACK_CHANGE_PENDING.load();
    // As the start's own steps do: a stop ends it before the next one.
    while (released.wait_for(1ms) != std::future_status::ready) {
      // Checked about every millisecond, in place of the checks between real steps. The text "gave
      // up" does not reach the page: the caller gets START_GIVEN_UP instead.
      if (start_must_give_up()) return make_error("gave up");
    }
    return std::string("Hub started successfully");
  });
  // Two starts in flight: one runs, the other is the duplicate; both answered.
  std::shared_future<std::string> first = start_call("start_hub_command");
  // Without this wait the second call could arrive first, and chance would decide which of the two
  // is the duplicate.
  ASSERT_TRUE(test::eventually([&] { return starts.load() == 1; }));
  // The duplicate is answered at once and with "ok", while the first start is still held open.
  EXPECT_EQ(call("start_hub_command"), "ok \"" + std::string(START_ALREADY_RUNNING) + "\"");
  // A restart during the start stops the stack, which ends the start in
  // flight; the restart's own start then runs.
  std::shared_future<std::string> restarted = start_call("restart_hub_command");
  // The release has not been given yet, so only the restart's stop can have ended the first start.
  EXPECT_EQ(first.get(), "error " + std::string(START_GIVEN_UP));
  // The count reaches 2 only when the restart goes on to a start of its own; it must not be turned
  // away as a duplicate of the start it has just ended.
  ASSERT_TRUE(test::eventually([&] { return starts.load() == 2; }));
  release.set_value();
  EXPECT_EQ(restarted.get(), R"(ok "Hub started successfully")");
  // Two starts, a duplicate and a restart have ended, one of the starts early, and the count is
  // back where it was.
  EXPECT_EQ(STACK_CHANGE_PENDING.load(), changes);

  // A restart counts as a stack change while its start runs, and on every path out.
  starts = 0;
  // Stores the count before it throws, because the test can see the value during the start only
  // from inside the sequence.
  set_start_sequence_for_testing([&](const fs::path&, const fs::path&, const fs::path&) -> Result<std::string> {
    changes_during_start = STACK_CHANGE_PENDING.load();
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(call("restart_hub_command"), R"(error restart_hub task panicked: task N panicked with message "boom")");
  // Has to be read before the plain start below, whose sequence stores into the same variable.
  EXPECT_EQ(changes_during_start.load(), changes + 1);
  EXPECT_EQ(call("start_hub_command"), R"(error start_hub task panicked: task N panicked with message "boom")");
  EXPECT_EQ(STACK_CHANGE_PENDING.load(), changes);
  // The exception must also lower this flag. Left raised, it would make the status "Starting" and
  // turn later starts away as duplicates.
  EXPECT_FALSE(START_IN_PROGRESS.load());
}

// Runs the real start sequence against an engine that does not answer, so the error comes from the
// start itself and not from a panic.
TEST(TaskCommands, StartWithDockerDownAnswersTheStartsFailure) {
  StackFixture f;
  f.ds.docker.set_engine(f.host, {{"down", true}});
  const std::uint64_t changes = STACK_CHANGE_PENDING.load();
  // Only the prefix and the word "Docker" are checked, which leaves the wording free. The pending
  // count must be back after each command, the restart's failed path included.
  for (const std::string name : {"start_hub_command", "restart_hub_command"}) {
    const std::string answer = call(name);
    EXPECT_TRUE(answer.starts_with("error ")) << answer;
    EXPECT_NE(answer.find("Docker"), std::string::npos) << answer;
    EXPECT_EQ(STACK_CHANGE_PENDING.load(), changes);
  }
}

TEST(TaskCommands, HubStatusAndDockerAccess) {
  StackFixture f;
  // The trailing space is trimmed from the answer, while the quotes and the inner line feed are
  // kept and escaped as JSON.
  test::write_text(f.ds.sb.data_dir() / START_FAILED_MARKER, "Port \"5002\" is taken\nby another program ");
  // An argument the command does not know is ignored rather than refused.
  EXPECT_EQ(call("get_hub_status_command", R"({"ignored":1})"),
            R"(ok {"Error":{"message":"Port \"5002\" is taken\nby another program"}})");
  EXPECT_EQ(call("check_docker_access_command"), R"(ok {"state":"available","detail":null})");
  EXPECT_EQ(call("check_docker_available"), "ok true");
  // The failure marker is still in place, so "Starting" shows that a running start takes
  // precedence over an earlier failure.
  START_IN_PROGRESS.store(true);
  EXPECT_EQ(call("get_hub_status_command"), R"(ok "Starting")");
  START_IN_PROGRESS.store(false);

  // Forgets what the process has kept from the calls above; an earlier "available" could otherwise
  // still be served after the docker program is gone.
  test::reset_process_state();
  fs::remove(f.ds.sb.bin() / "docker");
  // Limits the search to the sandbox's programs, so that a real docker on the machine is not found
  // in place of the removed one.
  f.ds.sb.set_env("PATH", f.ds.sb.bin().string());
  EXPECT_EQ(call("check_docker_available"), "ok false");
  EXPECT_EQ(call("check_docker_access_command"),
            R"(ok {"state":"not_installed","detail":"Docker CLI was not found on PATH."})");
  // Missing Docker also takes precedence over the failure marker, which the test has not removed.
  EXPECT_EQ(call("get_hub_status_command"), R"(ok "DockerNotAvailable")");
}

// Only existence counts, not content or kind: an empty file and a folder both mean stopped. A link
// is followed, so one whose target is gone counts as no marker.
TEST(TaskCommands, UserStoppedMarker) {
  test::Sandbox sb;
  const fs::path marker = hub_data_dir() / USER_STOPPED_MARKER;
  const struct {
    std::string why;
    std::function<void()> make;
    std::string expected;
  } rows[] = {
      {"no data folder", [] {}, "ok false"},
      {"no marker", [&] { fs::create_directories(hub_data_dir()); }, "ok false"},
      {"an empty file", [&] { test::write_text(marker, ""); }, "ok true"},
      {"a folder", [&] { fs::create_directories(marker); }, "ok true"},
      {"a dangling link",
       [&] {
         // The folder is made here because each row begins with the data folder removed, and a
         // link cannot be created without its parent.
         fs::create_directories(hub_data_dir());
         fs::create_symlink(sb.root() / "gone", marker);
       },
       "ok false"},
  };
  for (const auto& row : rows) {
    fs::remove_all(hub_data_dir());
    row.make();
    EXPECT_EQ(call("is_user_stopped_command"), row.expected) << row.why;
  }
}

TEST(TaskCommands, FlushDnsCacheRunsBothProgramsInOrder) {
  test::Sandbox sb;
  set_host_platform_for_testing(HostPlatform::macos);
  const fs::path trace = sb.root() / "trace";
  // The first fails and writes more than a pipe holds: the second still runs.
  sb.add_program("dscacheutil", fmt::format("#!/bin/sh\nhead -c 200000 /dev/zero\necho \"dscacheutil $*\" >> {}\n"
                                            "exit 3\n",
                                            trace.string()));
  // Both programs append to the same file, so its lines give the order of the runs. The first
  // writes its line only after its 200000 bytes of output, so a caller that did not take that
  // output would leave it blocked with no line at all.
  sb.add_program("killall", fmt::format("#!/bin/sh\necho \"killall $*\" >> {}\n", trace.string()));
  EXPECT_EQ(call("flush_dns_cache"), "ok null");
  EXPECT_EQ(test::read_text(trace), "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n");

  // With neither program to be found the command still answers "ok null": flushing is an attempt,
  // and its failure is not reported to the page.
  fs::remove(sb.bin() / "dscacheutil");
  fs::remove(sb.bin() / "killall");
  sb.set_env("PATH", sb.bin().string());
  EXPECT_EQ(call("flush_dns_cache"), "ok null");
}

// Off macOS the Mac's resolver tools are not run, even where programs by
// their names stand on PATH.
TEST(TaskCommands, FlushDnsCacheRunsNoMacToolOffMacos) {
  test::Sandbox sb;
  set_host_platform_for_testing(HostPlatform::linux_host);
  const fs::path trace = sb.root() / "trace";
  for (const char* name : {"dscacheutil", "killall"}) {
    sb.add_program(name, fmt::format("#!/bin/sh\necho \"{} $*\" >> {}\n", name, trace.string()));
  }
  EXPECT_EQ(call("flush_dns_cache"), "ok null");
  EXPECT_FALSE(fs::exists(trace));
}

TEST(TaskCommands, DesktopLogsAndFolders) {
  test::Sandbox sb;
  const fs::path opened = sb.root() / "opened";
  // The opener records its first argument, which shows the exact path it was handed.
  sb.add_program("xdg-open", fmt::format("#!/bin/sh\necho \"$1\" >> {}\n", opened.string()));
  EXPECT_EQ(call("read_desktop_logs_command"), R"(ok "")");
  // Line ends are made uniform: CR LF becomes a single line feed and the last line end is dropped,
  // so the page gets "one" and "two" without stray characters.
  test::write_text(desktop_log_path(hub_data_dir()), "one\r\ntwo \"2\"\n");
  EXPECT_EQ(call("read_desktop_logs_command"), R"(ok "one\ntwo \"2\"")");

  const fs::path base = sb.root() / "folders";
  fs::create_directories(base);
  test::write_text(base / "file", "x");
  // The rule behind the rows: one missing folder is made when its parent exists, and a path
  // missing further up is refused. Each refusal names the path and leaves the disk unchanged.
  const struct {
    std::string why;
    std::string path;
    std::string expected;
    bool created;
  } rows[] = {
      {"empty", "", "error Path is empty", false},
      {"relative", "folders/new", "error Path is not absolute: folders/new", false},
      {"missing, parent exists: made and opened", (base / "new").string(), "ok null", true},
      {"parent missing: refused, nothing made", (base / "no/new").string(),
       "error Path does not exist: " + (base / "no/new").string(), false},
      {"a file", (base / "file").string(), "error Path is not a directory: " + (base / "file").string(), false},
      {"an existing folder", base.string(), "ok null", false},
      {"missing, with a trailing slash: the same folder, made and opened", (base / "slash").string() + "/", "ok null",
       true},
      {"a NUL: refused, nothing made under the name cut at it", (base / "cut").string() + '\0' + "x",
       "error Cannot access path: " + (base / "cut").string() + "\\0x (the path holds a NUL byte)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Clears the trace of the previous row, so that an opening seen below belongs to this one.
    fs::remove(opened);
    const std::string answer = call("open_path_command", nlohmann::json{{"path", row.path}}.dump());
    EXPECT_EQ(answer, row.expected);
    if (row.created) {
      EXPECT_TRUE(fs::is_directory(row.path));
    }
    // Checked after every row: refusing "no/new" must not leave its parent behind, and the path
    // with a NUL must not make "cut", the name a C string would end at.
    EXPECT_FALSE(fs::exists(base / "no"));
    EXPECT_FALSE(fs::exists(base / "cut"));
    if (answer == "ok null") {
      // The answer can come before the opener has written its line, so this waits. The path is
      // compared as given, trailing slash included.
      EXPECT_TRUE(test::eventually([&] { return test::read_text(opened) == row.path + "\n"; }));
    }
  }
  fs::remove(opened);
  EXPECT_EQ(call("open_logs_dir_command"), "ok null");
  EXPECT_TRUE(test::eventually([&] { return test::read_text(opened) == (hub_data_dir() / "logs").string() + "\n"; }));
  // A refusal is also written to the desktop log. Only the relative path is looked for here.
  EXPECT_NE(test::read_text(desktop_log_path(hub_data_dir())).find("open_folder: refused to open folders/new"),
            std::string::npos);

  // No opener at all: the reveal's error reaches the page.
  fs::remove(sb.bin() / "xdg-open");
  // Keeps the machine's own xdg-open and dbus-send out of reach. The error then names dbus-send,
  // so that program is tried as well before the command gives up.
  sb.set_env("PATH", sb.bin().string());
  EXPECT_EQ(call("open_path_command", nlohmann::json{{"path", base.string()}}.dump()),
            "error cannot run dbus-send: No such file or directory (os error 2)");
}

// xdg-open may stay with the file browser for longer than the opener waits
// (here longer than the test): twice as many folder openings as the runtime
// has task workers are each answered, and still leave a task command its
// answer.
TEST(TaskCommands, FolderOpeningsThatWaitForTheOpenerHoldNoTaskWorker) {
  test::Sandbox sb;
  const fs::path release = sb.root() / "release";
  // The script ends only when the release file appears, so the test decides how long every opener
  // stays.
  sb.add_program("xdg-open", fmt::format("#!/bin/sh\nwhile [ ! -e '{}' ]; do sleep 0.1; done\n", release.string()));
  // The wait is a process-wide setting; it is put back at the end so that later tests keep their
  // usual one.
  const Millis kept = waits().opener_wait;
  // Twice the 60 s allowed below, so that a worker held by an opener could not come free in time
  // and hide the fault.
  waits().opener_wait = Millis{120000};
  const fs::path folder = sb.root() / "folder";
  fs::create_directories(folder);
  std::vector<std::shared_future<std::string>> openings;
  // Two commands in four rounds make 8 openings, twice the 4 task workers, so both commands are
  // tested for holding one.
  for (int i = 0; i < 4; ++i) {
    openings.push_back(start_call("open_logs_dir_command"));
    openings.push_back(start_call("open_path_command", nlohmann::json{{"path", folder.string()}}.dump()));
  }
  std::shared_future<std::string> after = start_call("is_user_stopped_command");
  // Recorded before the release. Once the openers end, any held workers come free, and the answer
  // would arrive in either case.
  const bool answered = after.wait_for(60s) == std::future_status::ready;
  test::write_text(release, "");
  EXPECT_TRUE(answered) << "the folder openings held every task worker";
  // Also makes sure that every opening has ended before the sandbox and its release file go away.
  for (const auto& opening : openings) EXPECT_EQ(opening.get(), "ok null");
  EXPECT_EQ(after.get(), "ok false");
  waits().opener_wait = kept;
}

// The page may read the desktop log at any time, and the Hub container can
// put anything at its name: what is not a regular file is refused at once,
// so no call waits and no task worker is held.
TEST(TaskCommands, ADesktopLogThatIsNoRegularFileIsRefusedAtOnce) {
  test::Sandbox sb;
  const fs::path log = desktop_log_path(hub_data_dir());
  // Only the folder is made: each row puts its own object at the log's name, and mkfifo and the
  // link need that name to be free.
  fs::create_directories(log.parent_path());
  const fs::path secret = sb.root() / "secret";
  // A link must not be followed. If this line came back in an answer, the comparison with the
  // empty text would fail.
  test::write_text(secret, "a line the page must not read\n");
  const struct {
    std::string why;
    std::function<void()> make;
  } rows[] = {
      {"a FIFO that no one writes", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a link to a file the user can read", [&] { fs::create_symlink(secret, log); }},
      {"a link to a FIFO",
       [&] {
         // Opening a FIFO for reading waits until there is a writer, so a reader that followed the
         // link would hang here just as with the FIFO itself.
         ASSERT_EQ(::mkfifo((sb.root() / "fifo").c_str(), 0600), 0);
         fs::create_symlink(sb.root() / "fifo", log);
       }},
      {"a folder", [&] { fs::create_directories(log); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Removes whatever the last row left, a folder included. For a link only the link goes, so the
    // secret file stays for its row.
    fs::remove_all(log);
    fs::remove(sb.root() / "fifo");
    row.make();
    // Twice as many reads as the runtime has task workers, then one more
    // task command, which must still be answered.
    std::vector<std::shared_future<std::string>> reads;
    for (int i = 0; i < 8; ++i) reads.push_back(start_call("read_desktop_logs_command"));
    std::shared_future<std::string> after = start_call("is_user_stopped_command");
    // The answer to a command queued behind 8 reads shows whether the workers are free; 60 s
    // separates a slow machine from held workers.
    const bool answered = after.wait_for(60s) == std::future_status::ready;
    // Should the reads hang, a writer lets them go, so later tests still
    // find free task workers.
    const int writer = answered ? -1 : ::open(log.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_TRUE(answered) << "the log's readers held every task worker";
    // A refusal reaches the page as an empty log, the same answer as for a log that does not exist
    // yet.
    for (const auto& read : reads) EXPECT_EQ(read.get(), R"(ok "")");
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(after.get(), "ok false");
  }
}

// The installer commands run on the blocking pool: their bodies' answers
// come through unchanged, a panicking job is answered in each one's words.
TEST(TaskCommands, InstallerCommandsAnswerThroughTheBlockingPool) {
  const std::string LINUX_DOCKER_ADVICE =
      "On Linux, Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later. Where your distribution's own "
      "packages are older (as on Debian 12 and current Ubuntu LTS releases), install Docker Engine and its Compose "
      "plugin from Docker's own packages for your distribution, as Docker's install guide for it describes. Then "
      "start Docker with: sudo systemctl start docker";
  test::Sandbox sb;
  manage_hub_paths(default_hub_paths(sb.data_dir()));
  test::add_osascript_stand_in(sb);
  // Temporary files go to an empty folder of the sandbox, so that anything the cancelled install
  // leaves behind can be seen below.
  fs::create_directories(sb.root() / "tmp");
  sb.set_env("TMPDIR", (sb.root() / "tmp").string());
  sb.set_env("USER", "alice");
  sb.set_env("QZ_OSASCRIPT_ANSWER", "cancel");
  set_host_platform_for_testing(HostPlatform::macos);
  EXPECT_EQ(call("install_docker_command"), "error Authorization was cancelled or denied.");
  // A cancelled install must remove its temporary files too, not only a finished one.
  EXPECT_TRUE(fs::is_empty(sb.root() / "tmp"));
  EXPECT_EQ(call("start_wsl_engine_command"), "error Only a Windows Hub runs on the Docker engine inside WSL.");
  EXPECT_EQ(call("install_rocm_command"), "error ROCm auto-install is only supported on Linux.");
  EXPECT_EQ(call("verify_rocm_command"), "error ROCm verification is only supported on Linux.");
  // A build for Linux: nothing is launched, and each answer holds for Linux.
  set_host_platform_for_testing(HostPlatform::linux_host);
  const fs::path log = sb.root() / "osascript.log";
  sb.set_env("QZ_OSASCRIPT_LOG", log.string());
  EXPECT_EQ(call("install_docker_command"),
            "error Quorvel Hub installs Docker Desktop only on macOS. " + LINUX_DOCKER_ADVICE);
  EXPECT_EQ(call("install_docker_engine_alternative_command"),
            "error Quorvel Hub installs Colima only on macOS. " + LINUX_DOCKER_ADVICE);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(call("start_wsl_engine_command"), "error Only a Windows Hub runs on the Docker engine inside WSL.");
  EXPECT_EQ(call("install_rocm_command"),
            "error Quorvel Hub does not install ROCm. Install it with AMD's packages for your distribution.");
  EXPECT_EQ(call("verify_rocm_command"),
            "error Quorvel Hub does not check ROCm. Run rocminfo to check an installation.");

  set_job_panic_for_testing("boom");
  // Of these commands only this one uses the general wording; the other four name their own task.
  // The platform is still Linux, yet the panic replaces the refusals seen above, so it strikes
  // before the platform is checked.
  EXPECT_EQ(call("install_docker_command"), "error Command install_docker_command failed: boom");
  EXPECT_EQ(call("install_docker_engine_alternative_command"),
            R"(error Docker engine install task panicked: task N panicked with message "boom")");
  EXPECT_EQ(call("start_wsl_engine_command"),
            R"(error WSL engine start task failed: task N panicked with message "boom")");
  EXPECT_EQ(call("install_rocm_command"), R"(error ROCm install task failed: task N panicked with message "boom")");
  EXPECT_EQ(call("verify_rocm_command"), R"(error ROCm verify task failed: task N panicked with message "boom")");
  // Ends the forced panic, so that jobs started after this point run as usual.
  set_job_panic_for_testing(std::nullopt);
}

}  // namespace
}  // namespace qz
