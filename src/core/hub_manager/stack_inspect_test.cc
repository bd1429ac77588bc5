/*
 * Tests the reading of docker inspect lines on fixed text first, then through a sandbox with a
 * fake Docker. The recorded output pins what an engine really prints; the crafted lines vary the
 * details and expect either an exact record or none. The table tests for lookup, progress state
 * and the service list need no Docker at all. The InspectTest cases set up the fake engine or its
 * replies and check the map that comes back and, where it matters, the command that was run.
 */
#include "core/hub_manager/stack_inspect.h"

#include <gtest/gtest.h>

#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using namespace std::chrono;
using test::ContainerStep;
using test::DockerSandbox;
using test::FakeReply;

// Recorded from dockerd 20.10 (`docker inspect --format
// '{{.Name}}\t{{json .State}}' …`) for six containers of a local image built
// FROM scratch: healthy, unhealthy, without a health check, exited with 3,
// created and never started, and restarting. A seventh, missing name only
// wrote "Error: No such object: nope" to standard error.
constexpr std::string_view kRecorded =
    "/qzrec-healthy\t{\"Status\":\"running\",\"Running\":true,\"Paused\":false,\"Restarting\":false,\"OOMKilled\":false,"
    "\"Dead\":false,\"Pid\":3194,\"ExitCode\":0,\"Error\":\"\",\"StartedAt\":\"2026-12-17T04:44:18.053317621Z\","
    "\"FinishedAt\":\"0001-01-01T00:00:00Z\",\"Health\":{\"Status\":\"healthy\",\"FailingStreak\":0,\"Log\":[{\"Start\":"
    "\"2026-12-17T04:44:19.054184701Z\",\"End\":\"2026-12-17T04:44:19.124012293Z\",\"ExitCode\":0,\"Output\":\"\"},"
    "{\"Start\":\"2026-12-17T04:44:20.126493674Z\",\"End\":\"2026-12-17T04:44:20.190241105Z\",\"ExitCode\":0,"
    "\"Output\":\"\"}]}}\n"
    "/qzrec-unhealthy\t{\"Status\":\"running\",\"Running\":true,\"Paused\":false,\"Restarting\":false,\"OOMKilled\":"
    "false,\"Dead\":false,\"Pid\":3261,\"ExitCode\":0,\"Error\":\"\",\"StartedAt\":\"2026-12-17T04:44:18.311374098Z\","
    "\"FinishedAt\":\"0001-01-01T00:00:00Z\",\"Health\":{\"Status\":\"unhealthy\",\"FailingStreak\":4,\"Log\":[{"
    "\"Start\":\"2026-12-17T04:44:19.311665039Z\",\"End\":\"2026-12-17T04:44:19.358766573Z\",\"ExitCode\":1,"
    "\"Output\":\"\"}]}}\n"
    "/qzrec-nohealth\t{\"Status\":\"running\",\"Running\":true,\"Paused\":false,\"Restarting\":false,\"OOMKilled\":false,"
    "\"Dead\":false,\"Pid\":3331,\"ExitCode\":0,\"Error\":\"\",\"StartedAt\":\"2026-12-17T04:44:18.546376182Z\","
    "\"FinishedAt\":\"0001-01-01T00:00:00Z\"}\n"
    "/qzrec-exited\t{\"Status\":\"exited\",\"Running\":false,\"Paused\":false,\"Restarting\":false,\"OOMKilled\":false,"
    "\"Dead\":false,\"Pid\":0,\"ExitCode\":3,\"Error\":\"\",\"StartedAt\":\"2026-12-17T04:44:18.828729377Z\","
    "\"FinishedAt\":\"2026-12-17T04:44:18.830669919Z\"}\n"
    "/qzrec-created\t{\"Status\":\"created\",\"Running\":false,\"Paused\":false,\"Restarting\":false,\"OOMKilled\":false,"
    "\"Dead\":false,\"Pid\":0,\"ExitCode\":0,\"Error\":\"\",\"StartedAt\":\"0001-01-01T00:00:00Z\",\"FinishedAt\":"
    "\"0001-01-01T00:00:00Z\"}\n"
    "/qzrec-restarting\t{\"Status\":\"restarting\",\"Running\":true,\"Paused\":false,\"Restarting\":true,\"OOMKilled\":"
    "false,\"Dead\":false,\"Pid\":0,\"ExitCode\":1,\"Error\":\"\",\"StartedAt\":\"2026-12-17T04:44:21.75759178Z\","
    "\"FinishedAt\":\"2026-12-17T04:44:21.78145655Z\"}\n";

// A time on 17 December 2026, the day of the recording's non-zero times. `nanos` is the fraction
// as a whole number of nanoseconds: "18.053317621Z" is 18 s and 53317621, its leading zero gone.
UtcTime at(seconds time_of_day, std::uint32_t nanos) {
  return UtcTime{.seconds = sys_days{2026y / December / 17} + time_of_day, .nanos = nanos};
}

TEST(ParseStackStates, RecordedEngineOutput) {
  const ContainerStates states = parse_stack_states(kRecorded);
  ASSERT_EQ(states.size(), 6u);
  // Each `want` gives status, health, error, exit code, start and finish in that order. A
  // FinishedAt of "0001-01-01T00:00:00Z" must read as absent, and "21.75759178Z", with eight
  // digits, must read as 757591780 nanoseconds, not 75759178.
  const struct {
    const char* name;
    ContainerState want;
    ServiceState progress;
  } cases[] = {
      {"qzrec-healthy",
       {"running", "healthy", "", 0, at(4h + 44min + 18s, 53317621), std::nullopt},
       ServiceState::ready},
      {"qzrec-unhealthy",
       {"running", "unhealthy", "", 0, at(4h + 44min + 18s, 311374098), std::nullopt},
       ServiceState::starting},
      {"qzrec-nohealth",
       {"running", "none", "", 0, at(4h + 44min + 18s, 546376182), std::nullopt},
       ServiceState::ready},
      {"qzrec-exited",
       {"exited", "none", "", 3, at(4h + 44min + 18s, 828729377), at(4h + 44min + 18s, 830669919)},
       ServiceState::failed},
      {"qzrec-created", {"created", "none", "", 0, std::nullopt, std::nullopt}, ServiceState::starting},
      {"qzrec-restarting",
       {"restarting", "none", "", 1, at(4h + 44min + 21s, 757591780), at(4h + 44min + 21s, 781456550)},
       ServiceState::starting},
  };
  for (const auto& c : cases) {
    // These names have no legacy form, so this is a plain lookup; the key has already lost the
    // leading "/" of the recording.
    const ContainerState* got = find_container_state(states, c.name);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(service_progress_state(got->status, got->health), c.progress) << c.name;
  }
}

// One crafted line in the template's exact form: name, tab, `.State` JSON.
std::string line(const std::string& name, const std::string& state_json) { return name + "\t" + state_json; }

TEST(ParseStackStates, EachLineAloneAsTheFormatSays) {
  const std::string zero = "0001-01-01T00:00:00Z";
  // In the trimmed-error case the raw string holds a backslash and an n, which only the JSON
  // parser turns into a line feed; a real one would end the line before parsing. The exit code
  // 9223372036854775808 is 2^63, which fits an unsigned 64-bit number but not a signed one.
  const struct {
    std::string why;
    std::string text;
    std::optional<ContainerState> want;  // under "qz-hub"; none: skipped
  } cases[] = {
      {"health null", line("/qz-hub", R"({"Status":"running","Health":null})"), ContainerState{.status = "running"}},
      {"health without status", line("/qz-hub", R"({"Status":"running","Health":{}})"),
       ContainerState{.status = "running"}},
      {"health status empty", line("/qz-hub", R"({"Status":"running","Health":{"Status":""}})"),
       ContainerState{.status = "running"}},
      {"members missing", line("/qz-hub", "{}"), ContainerState{.status = ""}},
      {"zero times and a text that is no date-time",
       line("/qz-hub", R"({"Status":"exited","StartedAt":")" + zero + R"(","FinishedAt":"yesterday"})"),
       ContainerState{.status = "exited"}},
      {"year 2 is a time", line("/qz-hub", R"({"Status":"exited","StartedAt":"0002-01-01T00:00:00Z"})"),
       ContainerState{.status = "exited", .started_at = UtcTime{.seconds = sys_days{2y / January / 1}}}},
      {"error trimmed, negative exit code",
       line("/qz-hub", R"({"Status":"dead","Error":"  mount failed \n","ExitCode":-1})"),
       ContainerState{.status = "dead", .error = "mount failed", .exit_code = -1}},
      {"several leading slashes and surrounding blanks", "  //qz-hub\t{\"Status\":\"paused\"}  \r",
       ContainerState{.status = "paused"}},
      {"unknown members ignored, even repeated",
       line("/qz-hub", R"({"Status":"running","Pid":1,"Pid":2,"Extra":{"Status":1}})"),
       ContainerState{.status = "running"}},
      {"no tab", "/qz-hub {\"Status\":\"running\"}", std::nullopt},
      {"empty line", "", std::nullopt},
      {"truncated JSON", line("/qz-hub", R"({"Status":"running","Health":{"Sta)"), std::nullopt},
      {"JSON followed by more", line("/qz-hub", R"({"Status":"running"} x)"), std::nullopt},
      {"not an object", line("/qz-hub", R"(["running"])"), std::nullopt},
      {"status repeated", line("/qz-hub", R"({"Status":"exited","Status":"running"})"), std::nullopt},
      {"health status repeated", line("/qz-hub", R"({"Health":{"Status":"unhealthy","Status":"healthy"}})"),
       std::nullopt},
      {"status not text", line("/qz-hub", R"({"Status":null})"), std::nullopt},
      {"exit code fractional", line("/qz-hub", R"({"Status":"exited","ExitCode":1.5})"), std::nullopt},
      {"exit code beyond 64 bits", line("/qz-hub", R"({"ExitCode":9223372036854775808})"), std::nullopt},
      {"health of the wrong type", line("/qz-hub", R"({"Status":"running","Health":"healthy"})"), std::nullopt},
      {"health status of the wrong type", line("/qz-hub", R"({"Health":{"Status":3}})"), std::nullopt},
  };
  for (const auto& c : cases) {
    const ContainerStates states = parse_stack_states(c.text);
    if (!c.want) {
      // A refused line leaves no entry at all, unlike "{}", which is readable and gives an entry
      // with an empty status.
      EXPECT_TRUE(states.empty()) << c.why;
      continue;
    }
    ASSERT_EQ(states.size(), 1u) << c.why;
    // Checks that the name was cut down to the bare key before at(), which would throw on a miss.
    ASSERT_TRUE(states.contains("qz-hub")) << c.why;
    EXPECT_EQ(states.at("qz-hub"), *c.want) << c.why;
  }
}

TEST(ParseStackStates, BadLinesDoNotSpoilTheOthersAndLaterLinesWin) {
  // Seven lines, three entries: the cut-off, tabless and empty lines fall away, and the two for
  // qz-hub become one.
  const std::string text = line("/qz-hub-db", R"({"Status":"running","Health":{"Status":"healthy"}})") + "\n" +
                           "/traefik\t{\"Status\":\"runn\n" +  // cut off
                           "no tab here\n\n" + line("/qz-hub", R"({"Status":"created"})") + "\n" +
                           line("/qz-hub", R"({"Status":"running"})") + "\n" +
                           line("/qz-os-hub-queue", R"({"Status":"exited","ExitCode":137})");  // no final line feed
  const ContainerStates states = parse_stack_states(text);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states.at("qz-hub-db").health, "healthy");
  EXPECT_EQ(states.at("qz-hub").status, "running");
  // The parser keeps the legacy name as the key; only find_container_state maps names. It also
  // shows that the last line needs no line feed.
  EXPECT_EQ(states.at("qz-os-hub-queue").exit_code, 137);
  EXPECT_FALSE(states.contains("traefik"));
}

TEST(FindContainerState, LegacyFallbackOnlyForHubAndQueue) {
  ContainerStates states;
  states["qz-os-hub"] = ContainerState{.status = "running"};
  states["qz-os-hub-queue"] = ContainerState{.status = "exited"};
  // Present along with its legacy record, which must then be passed over: "restarting" is
  // expected, not "exited".
  states["qz-hub-queue"] = ContainerState{.status = "restarting"};
  // No service falls back to this name, so asking for "qz-hub-db" must still find nothing.
  states["qz-os-hub-db"] = ContainerState{.status = "running"};
  const struct {
    const char* name;
    std::optional<std::string> status;
  } cases[] = {
      {"qz-hub", "running"},                                        // legacy record
      {"qz-hub-queue", "restarting"},                               // own record first
      {"qz-os-hub", "running"},       {"qz-hub-db", std::nullopt},  // no fallback
      {"traefik", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const ContainerState* got = find_container_state(states, c.name);
    // A null result becomes nullopt, so found and not-found cases share one comparison.
    EXPECT_EQ(got ? std::optional<std::string>(got->status) : std::nullopt, c.status) << c.name;
  }
}

TEST(ServiceProgressState, Table) {
  // Some rows pin a single point: "exited" with "healthy" is failed because status comes first, an
  // empty health is not the same as "none", and "Running" with a capital is an unknown word and so
  // pending.
  const struct {
    const char* status;
    const char* health;
    ServiceState want;
  } cases[] = {
      {"exited", "healthy", ServiceState::failed},
      {"dead", "none", ServiceState::failed},
      {"created", "none", ServiceState::starting},
      {"restarting", "healthy", ServiceState::starting},
      {"running", "healthy", ServiceState::ready},
      {"running", "none", ServiceState::ready},
      {"running", "starting", ServiceState::starting},
      {"running", "unhealthy", ServiceState::starting},
      {"running", "", ServiceState::starting},
      {"Running", "healthy", ServiceState::pending},
      {"paused", "healthy", ServiceState::pending},
      {"removing", "none", ServiceState::pending},
      {"", "none", ServiceState::pending},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_progress_state(c.status, c.health), c.want) << c.status << ":" << c.health;
  }
}

TEST(StackServices, RequiredThenOptionalInOrder) {
  // StackService compares member by member and vectors compare in order, so a swapped, renamed or
  // wrongly flagged service fails the test.
  const std::vector<StackService> required = {{"qz-hub-db", "Database", true},
                                              {"qz-hub-queue", "Message queue", true},
                                              {"qz-hub", "Hub backend", true},
                                              {"traefik", "Router", true}};
  const StackServices with_vpn = stack_services(true);
  EXPECT_EQ(with_vpn.required, required);
  EXPECT_EQ(with_vpn.optional,
            (std::vector<StackService>{{"hub-tailscale", "Private VPN", false}, {"cloudflared", "Tunnel", false}}));
  // Without the VPN the tunnel moves up to be the only optional service; the required list does
  // not depend on the flag.
  const StackServices without = stack_services(false);
  EXPECT_EQ(without.required, required);
  EXPECT_EQ(without.optional, (std::vector<StackService>{{"cloudflared", "Tunnel", false}}));
}

// Used both for the environment and for the fake engine; the two must agree, or the command would
// not reach the containers added below.
const std::string kEngine = "unix:///fake/inspect.sock";

// Registers the engine before a test adds containers to it. Each test builds its own object, and
// the run counts checked below start from 0 with it.
struct InspectTest : DockerSandbox {
  InspectTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
  }
};

TEST(InspectStackStates, OneDockerRunForAllNamesMissingOnesAbsent) {
  InspectTest t;
  t.docker.add_container(kEngine, "qz-hub-db", {ContainerStep{.status = "running", .health = "healthy"}});
  t.docker.add_container(kEngine, "qz-os-hub", {ContainerStep{.status = "running"}});
  t.docker.add_container(kEngine, "qz-hub-queue",
                         {ContainerStep{.status = "exited",
                                        .exit_code = 1,
                                        .error = " OCI runtime failed ",
                                        .started_at = "2025-03-01T10:00:00Z",
                                        .finished_at = "2025-03-01T10:00:01.5+01:00"}});
  std::vector<std::string> names;
  // Five names go out: the four required services and one legacy name. The fake engine has three
  // of them, "qz-hub" and "traefik" being absent, which is why three states come back.
  for (const StackService& s : stack_services(true).required) names.push_back(s.container);
  names.push_back("qz-os-hub");
  const ContainerStates states = inspect_stack_states(names);

  EXPECT_EQ(t.docker.count(), 1u);
  const auto calls = t.docker.calls();
  // The whole argument list is compared, and the template is spelled out here instead of taken
  // from STACK_STATE_FORMAT, so a change to the constant fails the test.
  std::vector<std::string> want_argv = {"inspect", "--type", "container", "--format", "{{.Name}}\t{{json .State}}"};
  want_argv.insert(want_argv.end(), names.begin(), names.end());
  EXPECT_EQ(calls.at(0).argv, want_argv);

  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states.at("qz-hub-db").health, "healthy");
  // Resolves to the "qz-os-hub" record. Its step sets no health, which reads as "none".
  EXPECT_EQ(find_container_state(states, "qz-hub")->health, "none");
  const ContainerState& queue = states.at("qz-hub-queue");
  EXPECT_EQ(queue.error, "OCI runtime failed");
  EXPECT_EQ(queue.exit_code, 1);
  // 10:00:01.5 at offset +01:00 is 09:00:01.5 UTC, that is 9h + 1s and 500000000 nanoseconds.
  EXPECT_EQ(queue.finished_at, (UtcTime{.seconds = sys_days{2025y / March / 1} + 9h + 1s, .nanos = 500000000}));
  EXPECT_EQ(find_container_state(states, "traefik"), nullptr);
}

TEST(InspectStackStates, NoNamesNoRunAndUnreachableEngineIsEmpty) {
  InspectTest t;
  EXPECT_TRUE(inspect_stack_states({}).empty());
  // Zero runs show that the empty list was caught before Docker was called, which the empty result
  // alone could not.
  EXPECT_EQ(t.docker.count(), 0u);

  t.docker.set_engine(kEngine, {{"down", true}});
  EXPECT_TRUE(inspect_stack_states({"qz-hub"}).empty());
  // Here the command did run; its failure gave an empty map and no error.
  EXPECT_EQ(t.docker.count(), 1u);
}

TEST(InspectStackStates, RecordedOutputThroughTheClient) {
  InspectTest t;
  // Answers inspect with all six recorded lines, an error text and exit status 1, as an engine
  // does when one of the names is unknown.
  t.docker.answer_prefix(
      {"inspect"},
      {FakeReply{.stdout_text = std::string(kRecorded), .stderr_text = "Error: No such object: nope\n", .exit = 1}});
  // Six states for two names: the output is read in spite of the exit status, and its lines are
  // not matched against the names asked for.
  EXPECT_EQ(inspect_stack_states({"qzrec-healthy", "nope"}).size(), 6u);
}

}  // namespace
}  // namespace qz
