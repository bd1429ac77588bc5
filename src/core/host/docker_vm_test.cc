/*
 * Checks how Docker Desktop's VM is sized, from the plain arithmetic up to a measured host. The
 * sizing tests put a settings file into a sandboxed home folder, run the code against a scripted
 * docker program, and then compare the settings text, the JSON record, the log entries and the
 * docker calls. The fixture claims to run on macOS and shortens the waits before the code under
 * test is called, since both are read while it runs. Tests that need another platform or another
 * bound therefore change it after building the fixture. Most host facts are passed in directly;
 * the last group of tests goes through the measuring step as well.
 */
#include "core/host/docker_vm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/docker/docker_engine.h"
#include "core/platform/host_platform.h"
#include "core/platform/paths.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/scripted_tool.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::DockerSandbox;
using test::log_entries;
using test::read_text;
using test::ScriptedTool;
using test::write_text;

// The environment and the fake docker must name the same address, because the waiting test checks
// that each `info` call went to it.
const std::string kEngine = "unix:///fake/docker.sock";
// Paired with exit code 1, this text makes a `docker info` run count as not available, which keeps
// the wait polling.
const std::string kDown =
    "Cannot connect to the Docker daemon at unix:///fake/docker.sock. Is the docker daemon running?\n";

// Sizing as on macOS, unless a test says otherwise.
struct VmTest : DockerSandbox {
  // Sets both waits on each construction, so a shorter bound chosen by one test does not carry
  // over into the next fixture. The 1 ms poll keeps the loop after a restart quick, while 5 s
  // leaves room for a slow machine.
  VmTest() {
    set_host_platform_for_testing(HostPlatform::macos);
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    waits().docker_desktop_ready_poll = Millis{1};
    waits().docker_desktop_ready_timeout = Millis{5000};
    fs::create_directories(data());
  }
  fs::path data() const { return sb.data_dir(); }
  // The first of the two places the code looks in; a file here wins over one under
  // `.docker/desktop`.
  fs::path settings() const { return sb.home() / "Library/Group Containers/group.com.docker/settings-store.json"; }
  // Parsed with exceptions off: text that is not JSON gives a discarded value, which then fails
  // the object check in without_time.
  json record() const { return json::parse(read_text(docker_tuning_path(data())), nullptr, false); }
  // Writes the selection that the sizing falls back on when no engine selection is cached. Without
  // this call the engine counts as unknown, which still allows the sizing.
  void pin_engine(DockerEngineKind kind) const {
    write_text(pinned_engine_path(data()),
               pinned_engine_json(PinnedDockerEngine{.docker_host = kEngine, .kind = kind, .reason = "test"}));
  }
};

// The record without its time, which is checked for its form.
json without_time(json record) {
  EXPECT_TRUE(record.is_object());
  const std::string at = record.value("attemptedAt", "");
  // The time must be in UTC with the offset spelled `+00:00`, not `Z`; fractional seconds are
  // optional.
  EXPECT_TRUE(RE2::FullMatch(at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")) << at;
  // `record` is a copy, so the caller's value keeps its time.
  record.erase("attemptedAt");
  return record;
}

TEST(DockerVmTargets, Arithmetic) {
  // Memory is the smaller of RAM less 4096 and three quarters of RAM, but at least 8192. For 32768
  // that is min(28672, 24576) = 24576, and its threshold is 22118.4 cut to 22118. At 16384 both
  // bounds meet at 12288. The rows 0 and 4000 lie below the reserve, where an unguarded unsigned
  // subtraction would wrap round to a huge number.
  const struct {
    std::uint64_t ram, target, threshold;
  } cases[] = {{16384, 12288, 11059}, {8192, 8192, 7372},    {32768, 24576, 22118}, {0, 8192, 7372},
               {4000, 8192, 7372},    {65536, 49152, 44236}, {100000, 75000, 67500}};
  for (const auto& c : cases) {
    EXPECT_EQ(target_memory_mib(c.ram), c.target) << c.ram;
    EXPECT_EQ(memory_raise_threshold(c.target), c.threshold) << c.ram;
  }
  // Half the volume in GB times 1024: 250 * 1024 = 256000.
  EXPECT_EQ(target_disk_mib(500), 256000u);
  EXPECT_EQ(target_disk_mib(0), 65536u);
  // 129 / 2 is cut to 64, which is exactly the floor of 64 * 1024 = 65536.
  EXPECT_EQ(target_disk_mib(129), 65536u);
}

TEST(DockerVmSettings, JsonU64Either) {
  // The first key that is present decides, even when its value is unusable: `8.0` is parsed as a
  // floating-point number and `null` still counts as present, so neither falls through to `Cpus`.
  // The last row is the largest 64-bit value, which must come through the unsigned branch because
  // it does not fit a signed integer.
  const struct {
    std::string object;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {R"({"cpus": 4})", 4},
      {R"({"Cpus": 6})", 6},
      {R"({"cpus": 4, "Cpus": 6})", 4},
      {R"({"cpus": 8.0, "Cpus": 6})", std::nullopt},
      {R"({"cpus": -1})", std::nullopt},
      {R"({"cpus": "4"})", std::nullopt},
      {R"({"cpus": null, "Cpus": 2})", std::nullopt},
      {R"({"Cpus": true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([4])", std::nullopt},
      {R"({"cpus": 18446744073709551615})", 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(json_u64_either(json::parse(c.object), "cpus", "Cpus"), c.value) << c.object;
}

// The two expectations combine. With `written` set and a null `record`, just the action "updated"
// is checked; with neither, no record file may exist at all.
struct TuningCase {
  std::string name;
  HostVmFacts facts;
  // Kept as raw text rather than as a JSON value, so that a case can hold broken or very deep
  // input.
  std::string settings;
  std::optional<json> written;  // none: the file stays as it was
  json record;                  // without attemptedAt; null: no record
  std::string change;           // the change list of the log line
};

TEST(ApplyDockerVmTuning, RaisesWhatIsBelowTheRecommendation) {
  const std::string arrow = "\u2192";
  // A raise needs a value below 90 % of the target, not merely below the target. With 32768 MiB
  // the target is 24576 and the threshold 22118, so 23000 stays. With 16384 the threshold is
  // 11059, so 8192, set or assumed, goes up to 12288. Unreadable settings are planned as if empty:
  // on the 8192 host the assumed 8192 is enough and a noop is recorded, while on the larger host a
  // raise would be due, so the code stops with neither a write nor a record.
  const TuningCase cases[] = {
      {"memory and processors",
       {16384, 8, 0},
       R"({"memoryMiB": 8192, "cpus": 4, "other": {"b": 1, "a": [2]}})",
       json{{"memoryMiB", 12288}, {"cpus", 8}, {"other", {{"b", 1}, {"a", {2}}}}},
       json{{"action", "updated"},
            {"appliedCpus", 8},
            {"appliedMemoryMb", 12288},
            {"platform", "darwin"},
            {"previousCpus", 4},
            {"previousMemoryMb", 8192},
            {"reason", "Increased Docker Desktop VM resources: memoryMiB 8192 " + arrow + " 12288, cpus 4 " + arrow +
                           " 8 (restart Docker Desktop if resources still look capped)"},
            {"targetCpus", 8},
            {"targetMemoryMb", 12288}},
       "memoryMiB 8192 " + arrow + " 12288, cpus 4 " + arrow + " 8"},
      {"8 GB host keeps 8192",
       {8192, 0, 0},
       R"({"memoryMiB": 8192})",
       std::nullopt,
       json{{"action", "noop"},
            {"appliedMemoryMb", 8192},
            {"platform", "darwin"},
            {"previousCpus", 0},
            {"previousMemoryMb", 8192},
            {"reason", "Docker Desktop VM resources already at or above recommended values"},
            {"targetCpus", 0},
            {"targetMemoryMb", 8192}},
       ""},
      {"within the 90 % band",
       {32768, 4, 0},
       R"({"memoryMiB": 23000, "cpus": 4})",
       std::nullopt,
       json{{"action", "noop"},
            {"appliedMemoryMb", 23000},
            {"platform", "darwin"},
            {"previousCpus", 4},
            {"previousMemoryMb", 23000},
            {"reason", "Docker Desktop VM resources already at or above recommended values"},
            {"targetCpus", 4},
            {"targetMemoryMb", 24576}},
       ""},
      {"no memory member counts as 8192",
       {16384, 0, 0},
       R"({"cpus": 2})",
       json{{"cpus", 2}, {"memoryMiB", 12288}},
       json{{"action", "updated"},
            {"appliedCpus", 2},
            {"appliedMemoryMb", 12288},
            {"platform", "darwin"},
            {"previousCpus", 2},
            {"previousMemoryMb", 8192},
            {"reason", "Increased Docker Desktop VM resources: memoryMiB 8192 " + arrow +
                           " 12288 (restart Docker Desktop if resources still look capped)"},
            {"targetCpus", 0},
            {"targetMemoryMb", 12288}},
       "memoryMiB 8192 " + arrow + " 12288"},
      {"the other key form is read and left",
       {16384, 0, 0},
       R"({"MemoryMiB": 4096})",
       json{{"MemoryMiB", 4096}, {"memoryMiB", 12288}},
       nullptr,
       "memoryMiB 4096 " + arrow + " 12288"},
      {"disk raised only when present",
       {8192, 0, 500},
       R"({"diskSizeMiB": 65536})",
       json{{"diskSizeMiB", 256000}},
       nullptr,
       "diskSizeMiB 65536 " + arrow + " 256000"},
      {"no disk member, never raised",
       {8192, 0, 500},
       R"({"memoryMiB": 8192})",
       std::nullopt,
       json{{"action", "noop"},
            {"appliedMemoryMb", 8192},
            {"platform", "darwin"},
            {"previousCpus", 0},
            {"previousMemoryMb", 8192},
            {"reason", "Docker Desktop VM resources already at or above recommended values"},
            {"targetCpus", 0},
            {"targetMemoryMb", 8192}},
       ""},
      {"a fractional count is unknown",
       {8192, 8, 0},
       R"({"cpus": 8.0, "Cpus": 8, "memoryMiB": 9000})",
       json{{"cpus", 8}, {"Cpus", 8}, {"memoryMiB", 9000}},
       nullptr,
       "cpus 0 " + arrow + " 8"},
      {"a wrong first form hides the second",
       {16384, 0, 0},
       R"({"memoryMiB": "16384", "MemoryMiB": 20000})",
       json{{"memoryMiB", 12288}, {"MemoryMiB", 20000}},
       nullptr,
       "memoryMiB 8192 " + arrow + " 12288"},
      {"unreadable settings are never written", {16384, 8, 0}, "{not json", std::nullopt, nullptr, ""},
      {"a settings array is never written", {16384, 8, 0}, "[1, 2]", std::nullopt, nullptr, ""},
      // Copying or printing a tree this deep would overflow the stack.
      {"settings nested too deep are never written",
       {16384, 8, 0},
       R"({"memoryMiB": 4096, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       std::nullopt,
       nullptr,
       ""},
      {"unreadable settings, nothing to raise",
       {8192, 0, 0},
       "{not json",
       std::nullopt,
       json{{"action", "noop"},
            {"appliedMemoryMb", 8192},
            {"platform", "darwin"},
            {"previousCpus", 0},
            {"previousMemoryMb", 8192},
            {"reason", "Docker Desktop VM resources already at or above recommended values"},
            {"targetCpus", 0},
            {"targetMemoryMb", 8192}},
       ""},
  };
  for (const TuningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each case, so that restarts, log entries and records can be counted from
    // zero.
    VmTest t;
    write_text(t.settings(), c.settings);
    apply_docker_vm_tuning(t.data(), c.facts);
    const std::size_t restarts = t.docker.count({"desktop", "restart"});
    if (c.written) {
      // Compared as text, which also pins the indent and the final line feed. The JSON type keeps
      // object members sorted, so the order in which the table lists them does not matter.
      EXPECT_EQ(read_text(t.settings()), c.written->dump(2) + "\n");
      EXPECT_EQ(restarts, 1u);
      // Exactly one entry also shows that the engine answered after the restart, since a timeout
      // would have added a second.
      EXPECT_EQ(
          log_entries(t.data()),
          (std::vector<std::string>{fmt::format(
              "docker.vm: Raised Docker Desktop VM resources ({}) for host with {} MB RAM / {} cores / {} GB disk; "
              "requested Docker Desktop restart.",
              c.change, c.facts.ram_mib, c.facts.cpus, c.facts.disk_gb)}));
      // Ends the test here if the record is absent, before the next line asks it for a member.
      ASSERT_TRUE(fs::exists(docker_tuning_path(t.data())));
      EXPECT_EQ(t.record().value("action", ""), "updated");
    } else {
      // The text must be the same to the byte, so even a rewrite that changed nothing but the
      // formatting would fail.
      EXPECT_EQ(read_text(t.settings()), c.settings);
      EXPECT_EQ(restarts, 0u);
      EXPECT_TRUE(log_entries(t.data()).empty());
    }
    if (!c.record.is_null()) {
      const std::string text = read_text(docker_tuning_path(t.data()));
      // Parsing and printing the record again must give the same text, which proves sorted
      // members, two-space indent and one final line feed.
      EXPECT_EQ(text, json::parse(text).dump(2) + "\n");
      EXPECT_EQ(without_time(t.record()), c.record);
    } else if (!c.written) {
      EXPECT_FALSE(fs::exists(docker_tuning_path(t.data())));
    }
  }
}

TEST(ApplyDockerVmTuning, OnlyDockerDesktopsVmIsSized) {
  // The first two rows meet all conditions, one for each settings place and one with no engine
  // pinned. Each later row breaks a single condition: the engine kind, the settings file's
  // presence or place, the home folder, or the RAM figure.
  const struct {
    std::optional<DockerEngineKind> pinned;
    bool home;
    std::string settings_place;  // "" = no settings file
    std::uint64_t ram;
    bool sized;
  } cases[] = {
      {std::nullopt, true, "Library/Group Containers/group.com.docker/settings-store.json", 16384, true},
      {DockerEngineKind::desktop, true, ".docker/desktop/settings-store.json", 16384, true},
      {DockerEngineKind::apple_container, true, ".docker/desktop/settings-store.json", 16384, false},
      {DockerEngineKind::other, true, ".docker/desktop/settings-store.json", 16384, false},
      {DockerEngineKind::system, true, ".docker/desktop/settings-store.json", 16384, false},
      {std::nullopt, true, "", 16384, false},
      {std::nullopt, true, ".docker/settings-store.json", 16384, false},
      {std::nullopt, false, ".docker/desktop/settings-store.json", 16384, false},
      {std::nullopt, true, ".docker/desktop/settings-store.json", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings_place);
    VmTest t;
    if (c.pinned) t.pin_engine(*c.pinned);
    // 2048 is far below the threshold of 11059 for a 16384 MiB host, so a sizing that gets past
    // the early checks must show up as a changed file.
    const std::string original = R"({"memoryMiB": 2048})";
    const fs::path settings = t.sb.home() / c.settings_place;
    if (!c.settings_place.empty()) write_text(settings, original);
    if (!c.home) {
      t.sb.set_env("HOME", "");
      // The password database's home folder is not the sandbox's.
      if (!home_dir().empty() && home_dir() != t.sb.home()) {
        apply_docker_vm_tuning(t.data(), {c.ram, 4, 0});
        EXPECT_EQ(read_text(settings), original);
        continue;
      }
    }
    apply_docker_vm_tuning(t.data(), {c.ram, 4, 0});
    // With an empty place, `settings` is the home folder itself and there is no text to compare.
    if (!c.settings_place.empty()) {
      EXPECT_EQ(read_text(settings) != original, c.sized);
    }
    // When an early check ends the sizing there is not even a noop record, so the file's existence
    // tells "not sized" from "nothing to raise".
    EXPECT_EQ(fs::exists(docker_tuning_path(t.data())), c.sized);
    EXPECT_EQ(t.docker.count({"desktop", "restart"}), c.sized ? 1u : 0u);
  }
}

TEST(ApplyDockerVmTuning, WaitsForTheEngineAfterTheRestart) {
  VmTest t;
  write_text(t.settings(), R"({"memoryMiB": 2048})");
  // Two refusals and then an answer: the wait must ask three times and stop at the first success.
  t.docker.answer({"info"},
                  {{.stderr_text = kDown, .exit = 1}, {.stderr_text = kDown, .exit = 1}, {.stdout_text = "Server:\n"}});
  apply_docker_vm_tuning(t.data(), {16384, 0, 0});
  const std::vector<test::FakeDockerCall> calls = t.docker.calls();
  // One restart plus three `info` calls. The assertion guards the indexing below.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"desktop", "restart"}));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(calls[i].argv, (std::vector<std::string>{"info"}));
    // The wait has to ask the stack's own engine, not whichever one the docker program would pick
    // by default.
    EXPECT_EQ(calls[i].docker_host, kEngine);
  }
  // Just the entry about the raise; a successful wait logs nothing.
  EXPECT_EQ(log_entries(t.data()).size(), 1u);

  // An engine that never comes back ends the wait at its bound.
  VmTest slow;
  write_text(slow.settings(), R"({"memoryMiB": 2048})");
  slow.docker.set_engine(kEngine, {{"down", true}});
  // Set after `slow` is built, because its constructor puts the 5 s bound back. The message prints
  // the bound in seconds, so 300 ms reads as 0.3.
  waits().docker_desktop_ready_timeout = Millis{300};
  waits().docker_desktop_ready_poll = Millis{50};
  apply_docker_vm_tuning(slow.data(), {16384, 0, 0});  // without the bound, this would not return
  const std::vector<std::string> entries = log_entries(slow.data());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], "docker.vm: Docker Desktop did not answer within 0.3 s of its restart; the start goes on.");
  // How many polls fit in the bound depends on the machine's speed; that the
  // engine was asked at all does not.
  EXPECT_GE(slow.docker.count({"info"}), 1u);
  // The record is written before the wait starts, so an engine that stays away does not turn the
  // update into a failure.
  EXPECT_EQ(slow.record().value("action", ""), "updated");
}

TEST(ApplyDockerVmTuning, ASettingsFileThatCannotBeWrittenIsReportedAndKept) {
  VmTest t;
  // A settings file larger than the writer may make: the write fails with
  // "File too large", while the log entry and the record still fit.
  const std::string original = R"({"memoryMiB": 2048, "padding": ")" + std::string(20000, 'x') + "\"}";
  write_text(t.settings(), original);
  // The size limit is set in a child process because it covers the whole process, and a lowered
  // hard limit cannot normally be raised again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 8192 bytes is less than the settings of over 20000. With SIGXFSZ ignored, crossing the limit
    // makes the write fail with an error instead of killing the child.
    const rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child leaves through `_exit` right after this, so it runs no destructors for the sandbox
    // that the parent still uses.
    apply_docker_vm_tuning(t.data(), {16384, 0, 0});
    ::_exit(0);
  }
  int status = 0;
  // The parent must wait for the child to end before it reads the files the child leaves behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The whole original survives, since the replacement is atomic and the failed attempt never
  // takes its place.
  EXPECT_EQ(read_text(t.settings()), original);
  // The failure returns before the restart: Docker Desktop is not interrupted for settings that
  // did not change.
  EXPECT_EQ(t.docker.count({"desktop", "restart"}), 0u);
  const std::string error = "File too large (os error 27)";
  EXPECT_EQ(log_entries(t.data()),
            (std::vector<std::string>{fmt::format(
                "docker.vm: Could not write Docker Desktop settings at {}: {}. Raise resources manually under Docker "
                "Desktop \u2192 Settings \u2192 Resources.",
                t.settings().string(), error)}));
  // A failed record has no applied memory and no processor members, as those are added only on the
  // noop and updated paths.
  EXPECT_EQ(without_time(t.record()), (json{{"action", "failed"},
                                            {"platform", "darwin"},
                                            {"previousMemoryMb", 2048},
                                            {"reason", "Could not write Docker Desktop settings: " + error},
                                            {"targetMemoryMb", 12288}}));
}

// The record lives in a folder the Hub's containers can write into: a link
// or FIFO at its name is neither followed nor waited on.
TEST(ApplyDockerVmTuning, TheRecordIsNeverWrittenThroughALinkOrIntoAFifo) {
  for (const bool fifo : {false, true}) {
    VmTest t;
    // 16384 is above the 11059 threshold and the processor count is passed as unknown, so the
    // record is the one file this run tries to write.
    write_text(t.settings(), R"({"memoryMiB": 16384})");
    const fs::path outside = t.sb.root() / "outside.json";
    write_text(outside, "theirs\n");
    fs::create_directories(docker_tuning_path(t.data()).parent_path());
    int reader = -1;
    if (fifo) {
      ASSERT_EQ(::mkfifo(docker_tuning_path(t.data()).c_str(), 0600), 0);
      // A non-blocking open for reading returns at once although there is no writer. Holding this
      // end open also means that a mistaken write would succeed and leave its bytes here to be
      // found.
      reader = ::open(docker_tuning_path(t.data()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      fs::create_symlink(outside, docker_tuning_path(t.data()));
    }
    apply_docker_vm_tuning(t.data(), {16384, 0, 0});  // nothing to raise: only the record
    EXPECT_EQ(read_text(outside), "theirs\n") << fifo;
    // `symlink_status` looks at the entry itself; a plain `status` would follow the link and
    // report the file behind it.
    EXPECT_EQ(fs::symlink_status(docker_tuning_path(t.data())).type(),
              fifo ? fs::file_type::fifo : fs::file_type::symlink);
    if (reader >= 0) {
      char byte;
      // With nothing written, the read gives 0 at end of file or -1 when no data is ready; a
      // result of 1 means a byte of the record got in.
      EXPECT_LE(::read(reader, &byte, 1), 0) << "the record was written into the FIFO";
      ::close(reader);
    }
  }
}

TEST(TuneDockerVm, MeasuresTheHostWithItsTools) {
  // 500000000000 bytes are 500 units of 10^9, which gives a disk target of 256000 MiB.
  const std::string storage =
      R"({"SPStorageDataType": [{"mount_point": "/", "size_in_bytes": 500000000000, "free_space_in_bytes": 1}]})";
  {
    VmTest t;
    // 17179869184 / 1048576 = 16384 MiB. The padded ` +8 ` checks that the output is trimmed and
    // that one leading plus sign is accepted.
    ScriptedTool(t.sb, "sysctl").on("-n hw.memsize", "17179869184\n").on("-n hw.logicalcpu", " +8 \n");
    ScriptedTool(t.sb, "system_profiler").on("SPStorageDataType -json", storage);
    write_text(t.settings(), R"({"memoryMiB": 8192, "cpus": 4, "diskSizeMiB": 65536})");
    tune_docker_vm(t.data());
    // All three values are below their recommendations, so a single run raises them together.
    EXPECT_EQ(json::parse(read_text(t.settings())), (json{{"memoryMiB", 12288}, {"cpus", 8}, {"diskSizeMiB", 256000}}));
    EXPECT_EQ(log_entries(t.data()).size(), 1u);
    EXPECT_NE(log_entries(t.data())[0].find("for host with 16384 MB RAM / 8 cores / 500 GB disk;"), std::string::npos);
  }
  // Memory that cannot be read, or none at all: nothing happens.
  for (const std::string& memsize : {std::string("0\n"), std::string("16 GB\n"), std::string("")}) {
    // The rows are a zero, which parses but is refused as a memory size, text that is not a plain
    // number, and no scripted answer for `hw.memsize` at all.
    VmTest t;
    ScriptedTool sysctl(t.sb, "sysctl");
    if (!memsize.empty()) sysctl.on("-n hw.memsize", memsize);
    sysctl.on("-n hw.logicalcpu", "8\n");
    // 1024 lies below any memory threshold, since the target never drops under 8192. An unchanged
    // file therefore means that the sizing never ran.
    write_text(t.settings(), R"({"memoryMiB": 1024})");
    tune_docker_vm(t.data());
    EXPECT_EQ(read_text(t.settings()), R"({"memoryMiB": 1024})");
    EXPECT_FALSE(fs::exists(docker_tuning_path(t.data())));
  }
}

TEST(TuneDockerVm, ThisHostsOwnToolsFailQuietly) {
  VmTest t;
  write_text(t.settings(), R"({"memoryMiB": 1024})");
  // No stand-ins: the platform's sysctl knows no hw.memsize, or is missing.
  tune_docker_vm(t.data());
  EXPECT_EQ(read_text(t.settings()), R"({"memoryMiB": 1024})");
  EXPECT_FALSE(fs::exists(docker_tuning_path(t.data())));
  // A failed measurement is silent: tune_docker_vm simply ends without calling the sizing step.
  EXPECT_TRUE(log_entries(t.data()).empty());
}

// Docker Desktop's VM is sized on macOS only: off macOS nothing is measured
// or changed, and sysctl and system_profiler are not asked even where
// stand-ins by their names answer.
TEST(TuneDockerVm, OffMacosNothingIsMeasuredOrChanged) {
  VmTest t;
  // Has to follow the construction of `t`, which sets the platform to macOS.
  set_host_platform_for_testing(HostPlatform::linux_host);
  ScriptedTool sysctl(t.sb, "sysctl");
  // 1099511627776 bytes are 1048576 MiB. Together with 256 processors and a 9000 GB volume, these
  // answers would raise every value in the settings below if they were used.
  sysctl.on("-n hw.memsize", "1099511627776\n").on("-n hw.logicalcpu", "256\n");
  ScriptedTool profiler(t.sb, "system_profiler");
  profiler.on("SPStorageDataType -json",
              R"({"SPStorageDataType": [{"mount_point": "/", "size_in_bytes": 9000000000000}]})");
  write_text(t.settings(), R"({"memoryMiB": 1024, "cpus": 0, "diskSizeMiB": 1024})");

  tune_docker_vm(t.data());

  EXPECT_EQ(read_text(t.settings()), R"({"memoryMiB": 1024, "cpus": 0, "diskSizeMiB": 1024})");
  EXPECT_FALSE(fs::exists(docker_tuning_path(t.data())));
  // The platform check comes before the first lookup, so neither tool may have been started.
  EXPECT_TRUE(sysctl.calls().empty());
  EXPECT_TRUE(profiler.calls().empty());
  EXPECT_TRUE(log_entries(t.data()).empty());
}

}  // namespace
}  // namespace qz
