/*
 * Exercises the shared runner helpers against shell-script programs, a sandboxed data folder and a
 * small HTTP server. Tests that run a program write it into the sandbox first, call the helper,
 * then compare the returned value and often also the files it left: the runner log, the desktop
 * log or the process-id file. Table-driven tests that touch files or programs build a new Sandbox
 * for each row, so that no log line or script carries over. The probe tests set the limits in
 * waits() before the calls that depend on them, which keeps the failing cases short.
 */
#include "core/installers/runner_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::HttpAnswer;
using test::HttpRequest;
using test::HttpServer;
using test::read_text;
using test::Sandbox;

// A stand-in interpreter that prints `out` and exits with `status`.
std::string interpreter(const std::string& out, int status = 0) {
  // The text becomes printf's format inside single quotes, so "3.10\\n" in a C++ literal reaches
  // the script as 3.10\n and is printed with a line end. A single quote or a percent sign in it
  // would change the script's meaning.
  return "#!/bin/sh\nprintf '" + out + "'\nexit " + std::to_string(status) + "\n";
}

// The rows sit at the edges of the parser. "3.256" is refused because 256 does not fit an 8-bit
// part, "03.010" is read as 3.10, and text after a second dot ("3.12.1") does not matter. A good
// version with exit status 1 is still refused.
TEST(PythonMinimum, AcceptsThreeTenAndNewerWithinMajorThree) {
  const struct {
    std::string printed;
    int status;
    bool want;
  } cases[] = {
      {"3.10\\n", 0, true}, {"3.13", 0, true}, {" \\n3.11 \\n", 0, true}, {"+3.+12", 0, true},
      {"3.12.1", 0, true},  {"3.9", 0, false}, {"2.7", 0, false},         {"4.0", 0, false},
      {"3", 0, false},      {"3.x", 0, false}, {"3.256", 0, false},       {"3.-10", 0, false},
      {"3.12", 1, false},   {"", 0, false},    {"3.1 0", 0, false},       {"03.010", 0, true},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const fs::path python = sb.add_program("py", interpreter(c.printed, c.status));
    EXPECT_EQ(python_meets_minimum(python), c.want) << "printed " << c.printed << " exit " << c.status;
  }
  // A program that cannot be started gives plain false, so a search may try paths without checking
  // them first.
  Sandbox sb;
  EXPECT_FALSE(python_meets_minimum(sb.bin() / "absent"));
}

TEST(PythonMinimum, SearchGoesPastAnOldInterpreter) {
  Sandbox sb;
  // python3.13 is the first name tried, yet it prints 3.9. The search has to run each candidate
  // and judge the printed version, not the file name, before it moves on to python3.12.
  sb.add_program("python3.13", interpreter("3.9"));
  const fs::path good = sb.add_program("python3.12", interpreter("3.12"));
  EXPECT_EQ(find_compatible_python(), good);
}

TEST(ProgramSearch, TakesWhichsFirstLineElseTheFirstFolderWithAFile) {
  Sandbox sb;
  const fs::path first = sb.root() / "first";
  const fs::path second = sb.root() / "second";
  test::write_text(second / "tool", "");
  // Writing a file below first/tool makes that name a folder, so the first fallback folder has the
  // name but no regular file. The copy in third shows that the search keeps the folder order and
  // stops at second.
  test::write_text(first / "tool" / "inside", "");  // a folder named like the program
  test::write_text(sb.root() / "third" / "tool", "");
  const std::vector<fs::path> folders = {first, second, sb.root() / "third"};

  // A `which` that exits 1 with no output leaves only the folders given. Without this script the
  // machine's own `which` could answer and decide the test.
  sb.add_program("which", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(find_runner_executable_in("tool", folders), second / "tool");
  EXPECT_EQ(find_runner_executable_in("other", folders), std::nullopt);

  // The output starts with an empty line and pads the path with blanks. The first line with text
  // wins, outer blanks go and the blank inside "x y" stays. No such file exists here, which shows
  // that the answer is taken without a look at the disk.
  sb.add_program("which", "#!/bin/sh\nprintf '\\n  /opt/x y/tool  \\n/second\\n'\n");
  EXPECT_EQ(find_runner_executable_in("tool", folders), fs::path("/opt/x y/tool"));

  // Exit status 0 with nothing but white space counts as no answer, so the folders are searched
  // after all.
  sb.add_program("which", "#!/bin/sh\nprintf ' \\n'\n");
  EXPECT_EQ(find_runner_executable_in("tool", folders), second / "tool");
}

TEST(RunnerCommand, ReportsOutputAndFailuresAndLogsThem) {
  const struct {
    std::string why;
    std::string script;  // body of the stand-in "step"; "" = no such program
    std::string want_ok;
    // Empty means the command must succeed; otherwise this is the exact error text, with STEP in
    // place of the program's path.
    std::string want_error;
    // Compared with the whole log, not searched in it. A silent command still adds an empty line
    // after "running …", because its empty output is logged as a message too; a program that never
    // started adds none.
    std::string want_log;
  } cases[] = {
      {"silent success", "exit 0", "", "", "running STEP a b\n\n"},
      {"both streams", "echo ' out '; echo err >&2", "out\nerr", "", "running STEP a b\nout\nerr\n"},
      {"stderr only, failing", "echo broken >&2; exit 1", "", "STEP failed: broken", "running STEP a b\nbroken\n"},
      {"silent failure", "exit 1", "", "STEP exited with exit status: 1.", "running STEP a b\n\n"},
      {"killed", "kill -s KILL $$", "", "STEP exited with signal: 9 (SIGKILL).", "running STEP a b\n\n"},
      {"absent", "", "", "Could not run STEP: No such file or directory (os error 2)", "running STEP a b\n"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const std::string program = (sb.bin() / "step").string();
    // Without a script the file is not created at all, which is how the "absent" row gets the
    // system's "No such file or directory".
    if (!c.script.empty()) sb.add_program("step", "#!/bin/sh\n" + c.script + "\n");
    const auto fill = [&](std::string text) {
      // Each pass replaces the first STEP left, until none is found. This ends only because the
      // path put in does not itself contain STEP in capitals.
      for (std::size_t at; (at = text.find("STEP")) != std::string::npos;) text.replace(at, 4, program);
      return text;
    };
    const Result<std::string> got = run_runner_command(sb.data_dir(), program, {"a", "b"});
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.why << ": " << got.error();
      EXPECT_EQ(*got, c.want_ok) << c.why;
    } else {
      ASSERT_FALSE(got) << c.why;
      EXPECT_EQ(got.error(), fill(c.want_error)) << c.why;
    }
    EXPECT_EQ(read_text(runner_log_path(sb.data_dir(), "vllm")), fill(c.want_log)) << c.why;
  }
}

TEST(RunnerLog, OneLinePerMessageAndTheDesktopLogUnderTheRunner) {
  Sandbox sb;
  // Two line ends go in and one comes out: the trailing white space is cut and a single line end
  // added, so the next message starts directly on the following line.
  log_runner_event(sb.data_dir(), "ollama", "first\n\n");
  log_runner_event(sb.data_dir(), "ollama", "second \"q\"");
  EXPECT_EQ(read_text(sb.data_dir() / "logs/inference/ollama.log"), "first\nsecond \"q\"\n");
  EXPECT_EQ(test::log_entries(sb.data_dir()),
            (std::vector<std::string>{"inference.ollama: first", "inference.ollama: second \"q\""}));
}

TEST(RunnerPid, DigitsOnlyReplacingLongerContent) {
  Sandbox sb;
  // The old content is longer than the new on purpose. Writing 42 over its start without cutting
  // the rest would leave 423456789012, another number altogether.
  test::write_text(runner_pid_path(sb.data_dir()), "123456789012\n");
  ASSERT_TRUE(write_runner_pid(sb.data_dir(), 42));
  EXPECT_EQ(read_text(sb.data_dir() / "state/inference-runners/vllm.pid"), "42");

  // A file where the folder belongs stops the write with the system's text.
  Sandbox other;
  // `state` is made a plain file, so the folder state/inference-runners cannot be created below
  // it.
  test::write_text(other.data_dir() / "state", "");
  const Status blocked = write_runner_pid(other.data_dir(), 7);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

// The runner's files live in folders the Hub's containers can write into:
// a link at a name is not followed and a FIFO is not waited on; the desktop
// log still gets the message.
TEST(RunnerFiles, NeverWrittenThroughALinkOrIntoAFifo) {
  for (const bool fifo : {false, true}) {
    Sandbox sb;
    const fs::path outside = sb.root() / "outside";
    test::write_text(outside, "theirs");
    const fs::path pid = runner_pid_path(sb.data_dir());
    const fs::path log = runner_log_path(sb.data_dir(), "vllm");
    // Stays -1 in the link round, which the closing loop uses to skip the read.
    int readers[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      const fs::path at = i == 0 ? pid : log;
      fs::create_directories(at.parent_path());
      if (fifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        // O_NONBLOCK lets this open return although nobody writes yet. With a reader present a
        // writer could open the FIFO as well, so the refusal below has to come from the check of
        // the file's type and not from a failed open.
        readers[i] = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(readers[i], 0);
      } else {
        fs::create_symlink(outside, at);
      }
    }
    const Status written = write_runner_pid(sb.data_dir(), 42);
    ASSERT_FALSE(written) << fifo;
    EXPECT_EQ(written.error(),
              fifo ? "not a regular file (it is a FIFO)" : "not a regular file (it is a symbolic link)");
    log_runner_event(sb.data_dir(), "vllm", "starting");
    EXPECT_EQ(read_text(outside), "theirs") << fifo;
    EXPECT_EQ(test::log_entries(sb.data_dir()), std::vector<std::string>{"inference.vllm: starting"}) << fifo;
    for (const int reader : readers) {
      if (reader < 0) continue;
      char byte;
      // read gives 0 when no writer holds the FIFO and -1 when one holds it but sent nothing. Only
      // a byte that really arrived gives 1.
      EXPECT_LE(::read(reader, &byte, 1), 0) << "written into the FIFO";
      ::close(reader);
    }
  }
}

TEST(RunnerResultJson, AbsentMembersAreLeftOutNeverNull) {
  // The third row has an empty detail, which is present and therefore written as "", unlike an
  // absent one. The fourth checks the escaping of a quote, a backslash, a line end and a control
  // character.
  const struct {
    RunnerResult result;
    std::string want;
  } cases[] = {
      {already_running_result("ollama", "http://host.docker.internal:11434"),
       R"({"runner":"ollama","state":"already_running","endpointUrl":"http://host.docker.internal:11434",)"
       R"("detail":"The runner is already reachable."})"},
      {skipped_runner_result("omlx", "oMLX runs only on Apple Silicon."),
       R"({"runner":"omlx","state":"skipped","detail":"oMLX runs only on Apple Silicon."})"},
      {new_runner_result("vllm", RunnerState::installed, "u", ""),
       R"({"runner":"vllm","state":"installed","endpointUrl":"u","detail":""})"},
      {new_runner_result("vllm", RunnerState::installed_and_started, std::nullopt, "a\"b\\\n\x01"),
       R"({"runner":"vllm","state":"installed_and_started","detail":"a\"b\\\n\u0001"})"},
      {new_runner_result("x", RunnerState::failed, std::nullopt, std::nullopt), R"({"runner":"x","state":"failed"})"},
  };
  // The dumped text is compared, not the parsed value, so the order of the members is part of the
  // check.
  for (const auto& c : cases) EXPECT_EQ(runner_result_json(c.result).dump(), c.want);
  EXPECT_EQ(runner_endpoint_url(8003), "http://host.docker.internal:8003");
}

TEST(RunnerProbe, OnlyASuccessStatusCounts) {
  Sandbox sb;
  HttpServer server;
  const struct {
    int status;
    bool want;
  } cases[] = {{200, true}, {204, true}, {299, true}, {301, false}, {404, false}, {503, false}};
  for (const auto& c : cases) {
    server.set_status(c.status);
    EXPECT_EQ(probe_runner_endpoint(static_cast<std::uint16_t>(server.port()), "/v1/models"), c.want) << c.status;
  }
  const std::vector<HttpRequest> seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().path, "/v1/models");

  // The number is kept before the server stops, so that the probe goes to a port that just lost
  // its listener.
  const int closed = server.port();
  server.stop();
  EXPECT_FALSE(probe_runner_endpoint(static_cast<std::uint16_t>(closed), "/api/tags"));

  // A server that never answers is given up after the probe's limit.
  waits().runner_probe_limit = Millis{100};
  HttpServer hanging;
  hanging.set_stalled(true);
  EXPECT_FALSE(probe_runner_endpoint(static_cast<std::uint16_t>(hanging.port()), "/api/tags"));
}

TEST(RunnerProbe, ReadinessWaitEndsAtTheFirstAnswerOrAfterTheWait) {
  Sandbox sb;
  waits().runner_ready_timeout = Millis{300};
  waits().runner_ready_poll = Millis{20};
  HttpServer server;
  server.set_status(503);
  EXPECT_FALSE(wait_runner_ready(static_cast<std::uint16_t>(server.port()), "/api/tags"));
  // How many probes fit into the wait depends on the machine's load: one
  // probe may take the whole wait on a busy one. That it probes again and
  // again is shown below, where the third probe is the first to answer.
  EXPECT_GE(server.requests().size(), 1u);

  // Ready at the third probe.
  waits().runner_ready_timeout = Millis{600'000};
  // The count is shared between the handler, which holds its own copy of the pointer, and the test
  // body; it is atomic because both may use it from different threads.
  auto answered = std::make_shared<std::atomic<int>>(0);
  server.set_handler([answered](const HttpRequest&) -> std::optional<HttpAnswer> {
    HttpAnswer answer;
    // Requests one and two get 503 and the third gets 200.
    answer.status = ++*answered >= 3 ? 200 : 503;
    return answer;
  });
  EXPECT_TRUE(wait_runner_ready(static_cast<std::uint16_t>(server.port()), "/api/tags"));
  // Exactly three, so no further probe is sent once one has succeeded.
  EXPECT_EQ(answered->load(), 3);
}

}  // namespace
}  // namespace qz
