/*
 * Exercises stopping and restarting app containers against a scripted docker client and a
 * sandboxed data folder. Tests script replies by argument list or prefix, run the real functions,
 * then compare the returned text, the docker calls in order, the record file and the log. The
 * record file is the state that links a stop to the next start: a stop adds ids to it, a start
 * consumes it. Replies must be scripted before the call under test, and a list of several replies
 * serves successive calls in turn.
 */
#include "core/hub_manager/app_containers.h"

#include <gtest/gtest.h>

#include "core/docker/docker_access.h"
#include "core/hub_manager/markers.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using test::FakeReply;
using test::log_entries;
using test::read_text;
using test::write_text;
using Args = std::vector<std::string>;

// The same address is put in the environment and registered with the fake, so the access check
// finds an engine there.
const std::string kEngine = "unix:///fake/apps.sock";
// Spelled out instead of built from APP_LABELS_CURRENT, so that a changed label, or another order
// of arguments, makes the tests fail.
const Args kListCurrent = {"ps", "-q", "--filter", "label=qz-hub.managed=true", "--filter", "label=qz-hub.appurn"};
const Args kListLegacy = {"ps", "-q", "--filter", "label=qz-os-hub.managed=true", "--filter", "label=qz-os-hub.appurn"};
// Which data folder made the stack beside the apps (stack_origin.h).
const Args kOrigin = {"ps",
                      "-a",
                      "--filter",
                      "label=com.docker.compose.project=qz-hub",
                      "--format",
                      "[{{json .Names}},{{json (.Label \"com.docker.compose.project.working_dir\")}},{{json "
                      "(.Label \"com.docker.compose.project.config_files\")}}]"};

FakeReply listed(const std::string& ids) { return FakeReply{.stdout_text = ids}; }

// Built as a local object inside a test instead of through TEST_F, so table-driven tests can make
// a new one per row and no record, log or scripted reply carries over between rows.
struct AppsTest : DockerSandbox {
  AppsTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    fs::create_directories(data());
  }
  fs::path data() const { return sb.data_dir(); }
  fs::path compose() const { return data() / "docker-compose.yml"; }
  std::string marker() const { return read_text(data() / APPS_STOPPED_MARKER); }
  bool marker_exists() const { return fs::exists(data() / APPS_STOPPED_MARKER); }
  // The docker calls after the access check, as argument lists.
  std::vector<Args> calls() const {
    std::vector<Args> out;
    for (const auto& c : docker.calls()) {
      // Dropped wherever it occurs, not just at the front, so a further access check before a
      // second stop does not disturb the expected order.
      if (c.argv != Args{"info"}) out.push_back(c.argv);
    }
    return out;
  }
};

TEST(NonEmptyLines, TrimsAndDropsBlankPieces) {
  // In the fourth row the split leaves "\tb\r", whose carriage return goes with the trim, and "c"
  // is kept although no line feed ends it.
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n\n \t\n", {}},
      {"a\nb\n", {"a", "b"}},
      {"  a  \n\n\tb\r\nc", {"a", "b", "c"}},
      {"\u00a0x\u2003\n", {"x"}},  // Unicode white space too
  };
  for (const auto& c : cases) EXPECT_EQ(non_empty_lines(c.text), c.want) << c.text;
}

TEST(AppsStoppedWithHub, ReadsTrimmedIdsAndAbsentRecordAsEmpty) {
  AppsTest t;
  EXPECT_TRUE(read_apps_stopped_with_hub(t.data()).empty());
  write_text(t.data() / APPS_STOPPED_MARKER, "\n  abc123  \n\n def456\n\n");
  EXPECT_EQ(read_apps_stopped_with_hub(t.data()), (std::vector<std::string>{"abc123", "def456"}));
  // The file has to go first, because a directory cannot be created at a path that a file
  // occupies.
  fs::remove(t.data() / APPS_STOPPED_MARKER);
  fs::create_directory(t.data() / APPS_STOPPED_MARKER);  // unreadable as text
  EXPECT_TRUE(read_apps_stopped_with_hub(t.data()).empty());
}

TEST(StopAppContainers, DockerUnavailableDoesNothing) {
  AppsTest t;
  t.docker.set_engine(kEngine, {{"down", true}});
  // An earlier record must outlast a stop that finds no engine: the function returns before it
  // lists or records anything.
  write_text(t.data() / APPS_STOPPED_MARKER, "old\n");
  const auto r = stop_app_containers(t.data(), t.compose());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(t.calls().empty());
  EXPECT_EQ(t.marker(), "old\n");
}

TEST(StopAppContainers, NothingRunningLeavesTheRecordAlone) {
  AppsTest t;
  // The lone line feed is a blank piece and is dropped, so both listings together give no ids.
  t.docker.answer(kListCurrent, {listed("\n")});
  t.docker.answer(kListLegacy, {listed("")});
  const auto r = stop_app_containers(t.data(), t.compose());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, std::nullopt);
  // No origin query follows the listings, since the owner of the stack matters only once there is
  // something to stop.
  EXPECT_EQ(t.calls(), (std::vector<Args>{kListCurrent, kListLegacy}));
  EXPECT_FALSE(t.marker_exists());
}

// Two stops in a row, then the next start: the record gathers every id once,
// in first-seen order, and the start brings exactly those back.
TEST(StopAppContainers, RecordAccumulatesAcrossStopsAndTheNextStartRestartsThem) {
  AppsTest t;
  // The first reply serves the first stop and the second reply the next one, where "aaa" no longer
  // runs.
  t.docker.answer(kListCurrent, {listed("aaa\nbbb\n"), listed("bbb\n")});
  // A container labelled with both generations is listed by both queries.
  t.docker.answer(kListLegacy, {listed("aaa\n"), listed(" ccc \n")});
  t.docker.answer_prefix({"stop"}, {listed("aaa\nbbb\n"), listed("bbb\nccc\n")});
  t.docker.answer_prefix({"start"}, {listed("aaa\nbbb\nccc\n")});

  const auto first = stop_app_containers(t.data(), t.compose());
  ASSERT_TRUE(first.ok()) << first.error();
  // The 2 counts the distinct ids gathered from the listings, with "aaa" taken once; the ids after
  // it are the output of `docker stop`.
  EXPECT_EQ(*first, "Stopped 2 running app container(s). aaa\nbbb");
  EXPECT_EQ(t.marker(), "aaa\nbbb\n");

  const auto second = stop_app_containers(t.data(), t.compose());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "Stopped 2 running app container(s). bbb\nccc");
  // The second stop gathers bbb and ccc; bbb is already recorded, so only ccc is appended and aaa
  // from the first stop stays.
  EXPECT_EQ(t.marker(), "aaa\nbbb\nccc\n");

  restart_apps_stopped_with_hub(t.data());
  EXPECT_FALSE(t.marker_exists());
  // The origin query must come after the listings and before the stop, as its answer can still
  // refuse the stop. The start makes no query of its own and relies on the record alone.
  EXPECT_EQ(t.calls(), (std::vector<Args>{kListCurrent,
                                          kListLegacy,
                                          kOrigin,
                                          {"stop", "aaa", "bbb"},
                                          kListCurrent,
                                          kListLegacy,
                                          kOrigin,
                                          {"stop", "bbb", "ccc"},
                                          {"start", "aaa", "bbb", "ccc"}}));
  // One entry for three operations: the stops hand their text back to the caller, and only the
  // restart writes to the log.
  EXPECT_EQ(log_entries(t.data()),
            std::vector<std::string>{"hub.start: Started 3 app container(s) that Stop Hub stopped."});
}

TEST(StopAppContainers, Failures) {
  // A client ended by a signal has no exit code, hence "None" in the second row. A reply with
  // output gives the form that ends in the summary instead of the code.
  const struct {
    std::vector<FakeReply> current, legacy, stop;
    std::string error;
    std::string marker;  // after the call
    std::size_t calls;   // after the access check
  } cases[] = {
      {{{.exit = 1}}, {}, {}, "Listing running app containers failed with exit code 1.", "", 1},
      {{{.signal = 9}}, {}, {}, "Listing running app containers failed with exit code None.", "", 1},
      // The first failing query ends the operation: nothing recorded or stopped.
      {{listed("aaa\n")},
       {{.stderr_text = "Error response from daemon: boom\n", .exit = 1}},
       {},
       "Listing running app containers failed. Error response from daemon: boom",
       "",
       2},
      // The record is written before the stop, so it survives a failed stop.
      {{listed("aaa\n")},
       {listed("")},
       {{.exit = 1}},
       "Stopping running app containers failed with exit code 1.",
       "aaa\n",
       4},
      {{listed("aaa\n")},
       {listed("")},
       {{.stderr_text = "Error: cannot stop container: aaa\n", .exit = 1}},
       "Stopping running app containers failed. Error: cannot stop container: aaa",
       "aaa\n",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    AppsTest t;
    // A row leaves a list empty when the operation ends before that command, so nothing is
    // scripted for it.
    if (!c.current.empty()) t.docker.answer(kListCurrent, c.current);
    if (!c.legacy.empty()) t.docker.answer(kListLegacy, c.legacy);
    if (!c.stop.empty()) t.docker.answer_prefix({"stop"}, c.stop);
    const auto r = stop_app_containers(t.data(), t.compose());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(t.marker(), c.marker);
    // 1 is the current listing alone, 2 adds the legacy one, and 4 adds the origin query and the
    // stop itself.
    EXPECT_EQ(t.calls().size(), c.calls);
    EXPECT_TRUE(log_entries(t.data()).empty());  // the caller decides what to log
  }
}

TEST(StopAppContainers, ClientThatCannotStartIsAFailure) {
  AppsTest t;
  t.use_fake_clock();
  // The check has to succeed while the client still exists. Otherwise the stop could take docker
  // for unavailable and return success with no text, never reaching the failure tested here.
  ASSERT_TRUE(docker_available());  // reused by the stop
  // With the search path cut down to the sandbox, removing the fake client leaves no docker to
  // find; a real one on the machine could otherwise be run.
  t.sb.set_env("PATH", t.sb.bin().string());
  fs::remove(t.sb.bin() / "docker");
  const auto r = stop_app_containers(t.data(), t.compose());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to list running app containers: No such file or directory (os error 2)");
}

TEST(RestartAppsStoppedWithHub, Outcomes) {
  const struct {
    std::string record;
    std::vector<FakeReply> start;
    Args want_start;       // empty: no run
    std::string want_log;  // empty: nothing logged
  } cases[] = {
      {"", {}, {}, ""},
      {"\n  \n", {}, {}, ""},
      {"aaa\nbbb\n", {{}}, {"start", "aaa", "bbb"}, "hub.start: Started 2 app container(s) that Stop Hub stopped."},
      {"aaa\ngone\n",
       {{.stdout_text = "aaa\n", .stderr_text = "Error response from daemon: No such container: gone\n", .exit = 1}},
       {"start", "aaa", "gone"},
       "hub.start: Starting the 2 app container(s) that Stop Hub stopped failed. stdout: aaa | stderr: Error response "
       "from daemon: No such container: gone"},
      // A damaged record must not smuggle options into `docker start` ("-a"
      // would attach and block until the container ends).
      {"-a\naaa\n--help\n", {{}}, {"start", "aaa"}, "hub.start: Started 1 app container(s) that Stop Hub stopped."},
      {"-a\n", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    AppsTest t;
    // The empty row writes no file, which tests an absent record; the next row tests one that
    // exists but holds only blanks.
    if (!c.record.empty()) write_text(t.data() / APPS_STOPPED_MARKER, c.record);
    // A `{{}}` in the table is one default reply, a success without output. The logged number
    // comes from the ids passed to `docker start`, so it reads 2 even then, and 1 where two
    // option-like lines were filtered out.
    if (!c.start.empty()) t.docker.answer_prefix({"start"}, c.start);
    restart_apps_stopped_with_hub(t.data());
    EXPECT_EQ(t.calls(), c.want_start.empty() ? std::vector<Args>{} : std::vector<Args>{c.want_start});
    EXPECT_EQ(log_entries(t.data()),
              c.want_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_log});
    // Consumed even when the start failed.
    EXPECT_FALSE(t.marker_exists());
  }
}

TEST(RestartAppsStoppedWithHub, ClientThatCannotStartIsLogged) {
  AppsTest t;
  write_text(t.data() / APPS_STOPPED_MARKER, "aaa\n");
  t.sb.set_env("PATH", t.sb.bin().string());
  fs::remove(t.sb.bin() / "docker");
  restart_apps_stopped_with_hub(t.data());
  EXPECT_EQ(log_entries(t.data()),
            std::vector<std::string>{"hub.start: Failed to start the app containers that Stop Hub stopped: No such "
                                     "file or directory (os error 2)"});
  // The record is removed before docker is run, so even a client that cannot be launched leaves
  // nothing for a later start to retry.
  EXPECT_FALSE(t.marker_exists());
}

}  // namespace
}  // namespace qz
