/*
 * Runs whole starts of the Hub stack against a scripted Docker client and checks what reached that
 * client, what was logged and which files stayed behind. A test builds a fresh UpTest, scripts the
 * replies that differ from a healthy stack, calls the start, and then reads the recorded calls,
 * the log and the data folder. Tests that check the sticky failure marker go through start_hub;
 * the others call compose_up directly. The applying flag and the log hook are process-wide, so
 * their state has to be put back for the next test.
 */
#include "core/hub_manager/compose_up.h"

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/docker/container_readers.h"
#include "core/docker/docker_engine.h"
#include "core/host/env_file.h"
#include "core/hub_manager/compose_template.h"
#include "core/hub_manager/container_exec.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/hub_status.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/hub_manager/start_state.h"
#include "core/log/logging.h"
#include "core/platform/host_platform.h"
#include "core/util/text.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/fake_docker/healthy_stack.h"
#include "tests/support/scripted_tool.h"

namespace qz {
namespace {

using test::ContainerStep;
using test::DockerSandbox;
using test::FakeReply;
using test::log_entries;
using Args = std::vector<std::string>;

const std::string kEngine = "unix:///fake/up.sock";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct UpTest : DockerSandbox {
  // Has to stay ahead of compose and env: members are initialised in the order they are declared,
  // and both paths are built from this one.
  fs::path data = sb.data_dir();
  fs::path compose = data / "docker-compose.yml";
  fs::path env = data / ".env.dev";
  // Writes a compose file so that a start does not take the recovery of a missing one, but writes
  // no environment file; a test that needs a line in it writes it after construction. The two
  // waits shrink to a millisecond, since health polls and retry pauses would otherwise be spent in
  // real time.
  UpTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    test::script_healthy_stack(docker, kEngine);
    test::write_text(compose, "services: {}\n");
    waits().readiness_poll = Millis{1};
    waits().compose_retry_unit = Millis{1};
  }
  // The flag outlives the fixture, so it is cleared whatever state the start left it in. Otherwise
  // the next test could begin with a configuration change seemingly under way.
  ~UpTest() { CONFIG_CHANGE_APPLYING.store(false); }

  // Gives the complete argument list of a compose call for this stack: compose_args({"pull"}) is
  // `compose --env-file <env> --project-name qz-hub -f <compose> pull`. The order of the options
  // is part of the expectation, because count_calls and the scripted answers compare whole lists.
  Args compose_args(const Args& verb) const {
    Args args{"compose", "--env-file", env.string(), "--project-name", "qz-hub", "-f", compose.string()};
    args.insert(args.end(), verb.begin(), verb.end());
    return args;
  }
  // With recreate set, this is the call of a start whose configuration changed; without it, the
  // call ends after --remove-orphans. The two never count as each other, since count_calls wants
  // the whole list to be equal, not just its beginning.
  Args main_up(bool recreate) const {
    Args verb{"up", "-d", "--remove-orphans"};
    if (recreate) verb.insert(verb.end(), {"--pull", "always", "--force-recreate"});
    return compose_args(verb);
  }
  // The calls as single lines, the stack's compose prefix shortened to
  // "compose".
  std::vector<std::string> call_lines() const {
    // An empty verb leaves just the options shared by the stack's compose calls. `compose version
    // --short` lacks them, so it does not match the prefix and is written out in full from its
    // first argument, while a pull of the stack becomes "compose pull".
    const Args prefix = compose_args({});
    std::vector<std::string> lines;
    for (const test::FakeDockerCall& c : docker.calls()) {
      std::string line;
      std::size_t from = 0;
      if (c.starts_with(prefix)) {
        line = "compose";
        from = prefix.size();
      }
      for (std::size_t i = from; i < c.argv.size(); ++i) line += (line.empty() ? "" : " ") + c.argv[i];
      lines.push_back(line);
    }
    return lines;
  }
  // Counts calls whose arguments equal argv from first to last; each comparison adds 0 or 1. A
  // call with one argument more, such as an additional service name, is not counted.
  std::size_t count_calls(const Args& argv) const {
    std::size_t n = 0;
    for (const test::FakeDockerCall& c : docker.calls()) n += c.argv == argv;
    return n;
  }
};

// Each expected fragment must appear in a later call than the one before.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& fragments) {
  // Moves forward only, taking the earliest call that contains the fragment. Other calls may stand
  // between two matches, so the list names the steps that matter and not the full record.
  std::size_t at = 0;
  for (const std::string& fragment : fragments) {
    while (at < lines.size() && !contains(lines[at], fragment)) ++at;
    // A fatal assertion returns from this helper, not from the test that called it, so the
    // caller's later checks still run after a missing step.
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << fragment;
    ++at;
  }
}

// A first start has no .config-hash to compare with, so it counts as a changed configuration and
// takes the long way: pull, then a main call that recreates. The marker written beforehand lists
// app1, which has to be started again once the main call is through.
TEST(ComposeUp, HappyPathCallsInOrder) {
  UpTest t;
  test::write_text(t.data / APPS_STOPPED_MARKER, "app1\n");
  const Result<std::string> out = compose_up(t.compose, t.env, t.data);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "Hub started successfully");
  expect_in_order(t.call_lines(), {
                                      "context ls",
                                      "info",
                                      "compose version --short",
                                      "version --format {{.Server.Version}}",
                                      "rm -f -v traefik",
                                      "alpine:3.21",
                                      "compose pull",
                                      "publish=80",
                                      "publish=443",
                                      "ps --format {{.Ports}}",
                                      "compose up -d qz-hub-db",
                                      "exec -e PGPASSWORD qz-hub-db bash -lc",
                                      "compose up -d --remove-orphans qz-hub-queue",
                                      "exec -e QZ_RABBITMQ_PASSWORD qz-hub-queue sh -c",
                                      "--format {{.State.Status}} traefik",
                                      "alpine:3.20",
                                      "compose up -d --remove-orphans --pull always --force-recreate",
                                      "start app1",
                                      "qz-hub",
                                      "exec qz-hub node -p process.arch",
                                  });
  // expect_in_order tolerates further calls after its last match, so the end of the record is
  // checked on its own.
  EXPECT_EQ(t.call_lines().back(), "exec qz-hub node -p process.arch");
  EXPECT_EQ(t.count_calls(t.main_up(true)), 1u);
  EXPECT_EQ(test::read_text(t.data / CONFIG_HASH_FILE).size(), 64u);
  EXPECT_FALSE(CONFIG_CHANGE_APPLYING.load());
  const std::vector<std::string> log = log_entries(t.data);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(std::find(log.begin(), log.end(), "hub.start: Hub reached running:healthy state."), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "hub.start: Stack configuration changed — pulling images and recreating containers."),
            log.end());
}

// Every command line can be read by every local user while it runs: a start
// that syncs both passwords puts no secret of the environment files on any
// of them. The containers get the passwords by name, their values in the
// Docker client's environment.
TEST(ComposeUp, NoSecretOnAnyCommandLineOfAStartThatSyncsThePasswords) {
  // Drives both password syncs in one start by letting the first check of each service fail and
  // the second succeed, then searches all recorded arguments for the secrets the environment files
  // hold.
  UpTest t;
  t.sb.set_env("TMPDIR", (t.sb.root() / "tmp").string());
  fs::create_directories(t.sb.root() / "tmp");
  waits().exec_result_poll = Millis{1};
  waits().postgres_verify_retry = Millis{1};
  // Answered before the healthy stack's replies: both services refuse the
  // file's passwords at first.
  const test::AnswerOptions first{.before_earlier = true};
  // Replies are used up in order: the first probe is turned away, which leads to the role change
  // scripted next, and the second probe gets its "1". The probe runs through `bash -lc` and the
  // change through `sh -c`, so the two prefixes cannot take each other's answers.
  t.docker.answer_prefix(
      {"exec", "-e", "PGPASSWORD", "qz-hub-db", "bash", "-lc"},
      {FakeReply{.stderr_text = "FATAL:  password authentication failed for user \"quorvel\"\n", .exit = 2},
       FakeReply{.stdout_text = "1\n"}},
      first);
  t.docker.answer_prefix({"exec", "-e", "PGPASSWORD", "qz-hub-db", "sh", "-c"},
                         {FakeReply{.stdout_text = "ALTER ROLE\n"}}, first);
  t.docker.answer_prefix({"exec", "-e", "QZ_RABBITMQ_PASSWORD", "qz-hub-queue", "sh", "-c"},
                         {FakeReply{.stderr_text = "Error: failed to authenticate user \"quorvel\"\n", .exit = 65},
                          FakeReply{.stdout_text = "Success\n"}},
                         first);
  // The broker's password change runs detached, so the exec call itself brings back no result. The
  // scripted copy delivers it as the files out, err and status, where a status of 0 means success,
  // and the detached `rm -rf` answers the cleanup that follows.
  t.docker.answer_prefix({"exec", "-d", "-e", "QZ_RABBITMQ_PASSWORD", "qz-hub-queue", "sh", "-c"}, {FakeReply{}});
  t.docker.answer_prefix({"cp"}, {FakeReply{.files = {{"out", ""}, {"err", ""}, {"status", "0"}}}});
  t.docker.answer_prefix({"exec", "-d", "qz-hub-queue", "rm", "-rf"}, {FakeReply{}});
  // The database is this folder's (marked so): only such a one is re-keyed.
  t.docker.add_volume(kEngine, "qz_hub_pgdata");
  fs::create_directories(t.docker.volume_folder("qz_hub_pgdata"));
  test::write_text(t.docker.volume_folder("qz_hub_pgdata") / ".qz-hub-data-folder",
                   nlohmann::json{{"data_folder", t.data.string()}}.dump());

  const Result<std::string> out = compose_up(t.compose, t.env, t.data);
  ASSERT_TRUE(out.ok()) << out.error();
  // Cleanups may still be running when compose_up returns. Waiting for them puts their calls into
  // the record before it is searched, and keeps them from running on after the sandbox is gone.
  ASSERT_TRUE(wait_for_exec_cleanups(Millis{10000}));
  const std::vector<std::string> log = log_entries(t.data);
  for (const char* synced : {"hub.start: Synced Postgres role password to match env.",
                             "hub.start: RabbitMQ password synced via rabbitmqctl change_password."}) {
    EXPECT_NE(std::find(log.begin(), log.end(), synced), log.end()) << synced;
  }

  // Gathered after the start, since the test sets no passwords itself and compares with what the
  // files hold by then.
  std::map<std::string, std::string> secrets;
  for (const auto& [key, value] : load_env_file(t.data, t.env)) {
    // Empty values have to be left out: find("") matches at position 0 of any string, so a secret
    // without a value would seem to stand in every argument.
    if (is_secret_env_key(key) && !value.empty()) secrets[key] = value;
  }
  // Without these two keys the loops below would have nothing to look for and would pass without
  // proving anything.
  ASSERT_TRUE(secrets.contains("POSTGRES_PASSWORD") && secrets.contains("RABBITMQ_PASSWORD")) << test::read_text(t.env);
  // Counts the values handed over through the client's environment. The fixed total checked at the
  // end shows that the syncs really took place; a start that skipped one would still pass the
  // searches for leaked values.
  std::size_t handed_on = 0;
  for (const test::FakeDockerCall& c : t.docker.calls()) {
    for (const std::string& arg : c.argv) {
      for (const auto& [key, value] : secrets) EXPECT_EQ(arg.find(value), std::string::npos) << key << " in " << arg;
    }
    for (const auto& [name, value] : c.passed_env) {
      // A variable with a name other than PGPASSWORD is held against the broker's password, so an
      // unexpected one fails here unless it carries exactly that value.
      EXPECT_EQ(value, secrets[name == "PGPASSWORD" ? "POSTGRES_PASSWORD" : "RABBITMQ_PASSWORD"]) << name;
      ++handed_on;
    }
  }
  // Two probes and the role change, two checks of the broker and its change.
  EXPECT_EQ(handed_on, 6u);
}

// A start off macOS runs none of the Mac's tools, even where programs by
// their names stand first on PATH, and the device identity stays what the
// registration or the file says (or none).
TEST(ComposeUp, ALinuxStartRunsNoMacTool) {
  // The last case sets both sources to different values: ABC-123 is registered, the file says
  // XYZ-999, and the registered one has to win. The first case shows that a start with neither
  // source does not invent an identity.
  const struct {
    const char* why;
    const char* registered;  // nullptr: none
    const char* file_value;  // nullptr: no DEVICE_ID line before the start
    const char* want_line;   // nullptr: no DEVICE_ID line after it
  } cases[] = {
      {"nothing to go by", nullptr, nullptr, nullptr},
      {"the file's identity", nullptr, "dev-42", "DEVICE_ID=dev-42"},
      {"the registered identity", "ABC-123", "XYZ-999", "DEVICE_ID=ABC-123"},
  };
  for (const auto& c : cases) {
    UpTest t;
    // Fixes the platform by hand, so that the case means the same on whatever system the tests are
    // run.
    set_host_platform_for_testing(HostPlatform::linux_host);
    if (c.registered) test::write_text(t.data / "state" / "registered-device-id", c.registered);
    if (c.file_value) test::write_text(t.env, fmt::format("DEVICE_ID={}\n", c.file_value));
    // Lives until the end of the case, because the tools are asked for their recorded calls after
    // the start.
    std::vector<test::ScriptedTool> mac_tools;
    for (const char* name : {"ioreg", "system_profiler", "sw_vers", "sysctl", "vm_stat", "osascript", "hdiutil", "open",
                             "launchctl", "dscacheutil", "killall", "brew", "ditto"}) {
      mac_tools.emplace_back(t.sb, name).installed();
    }
    const Result<std::string> out = compose_up(t.compose, t.env, t.data);
    ASSERT_TRUE(out.ok()) << c.why << ": " << out.error();
    for (const test::ScriptedTool& tool : mac_tools) {
      EXPECT_TRUE(tool.calls().empty()) << c.why << ": " << tool.name() << " ran";
    }
    // Collects all matching lines instead of looking up one value, so an old DEVICE_ID line left
    // beside the right one makes the comparison fail too.
    std::vector<std::string> id_lines;
    std::istringstream env_text(test::read_text(t.env));
    for (std::string line; std::getline(env_text, line);) {
      if (line.starts_with("DEVICE_ID=")) id_lines.push_back(line);
    }
    EXPECT_EQ(id_lines, c.want_line ? std::vector<std::string>{c.want_line} : std::vector<std::string>{}) << c.why;
  }
}

// The first start leaves .config-hash behind and the second finds the same hash, so it neither
// pulls nor recreates but still makes its main call once. The calls are cleared between the starts
// so that each count covers a single one. The rewritten compose file then brings the pull and the
// recreation back.
TEST(ComposeUp, SecondStartWithNothingChangedNeitherPullsNorRecreates) {
  UpTest t;
  ASSERT_TRUE(compose_up(t.compose, t.env, t.data).ok());
  t.docker.clear_calls();
  const Result<std::string> again = compose_up(t.compose, t.env, t.data);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(t.count_calls(t.compose_args({"pull"})), 0u);
  EXPECT_EQ(t.count_calls(t.main_up(false)), 1u);
  EXPECT_EQ(t.count_calls(t.main_up(true)), 0u);

  // A changed compose file is a changed configuration again.
  test::write_text(t.compose, "services: {hub: {}}\n");
  t.docker.clear_calls();
  ASSERT_TRUE(compose_up(t.compose, t.env, t.data).ok());
  EXPECT_EQ(t.count_calls(t.compose_args({"pull"})), 1u);
  EXPECT_EQ(t.count_calls(t.main_up(true)), 1u);
}

// Readers of CONFIG_CHANGE_APPLYING (progress, status) must see a changed
// configuration being applied from the pull until the main call succeeded,
// and never on a start that changed nothing. The log's capture hook reads
// the flag at known steps, on the starting thread itself.
std::mutex g_flag_mutex;
// Message and flag pairs in the order they were logged. They sit at file scope because record_flag
// is a free function and has no other way to reach a test's own data.
std::vector<std::pair<std::string, bool>> g_flag_at;
// Keeps the first line of the message only. Where there is no line break, find gives npos and
// substr takes the whole message.
void record_flag(std::string_view, std::string_view message, bool) {
  const std::lock_guard lock(g_flag_mutex);
  g_flag_at.emplace_back(std::string(message.substr(0, message.find('\n'))), CONFIG_CHANGE_APPLYING.load());
}

TEST(ComposeUp, ChangeBeingAppliedIsPublishedFromThePullToTheMainCall) {
  UpTest t;
  // Turns the records since the last call into one flag per known step and then empties them, so
  // each result covers one start. A step that was never logged stays out of the map, and for a
  // step logged several times the last flag counts.
  const auto flag_at = [] {
    const std::lock_guard lock(g_flag_mutex);
    std::map<std::string, bool> seen;
    for (const auto& [message, flag] : g_flag_at) {
      for (const std::string_view step : {"Requested start", "Pulling stack images", "Database bootstrap command",
                                          "docker compose up -d succeeded", "Waiting for qz-hub"}) {
        if (message.starts_with(step)) seen[std::string(step)] = flag;
      }
    }
    g_flag_at.clear();
    return seen;
  };
  set_log_capture_hook(record_flag);
  ASSERT_TRUE(compose_up(t.compose, t.env, t.data).ok());
  // Taken before the second start, because both starts write to the same list and would otherwise
  // run together in one map.
  const std::map<std::string, bool> changed = flag_at();
  ASSERT_TRUE(compose_up(t.compose, t.env, t.data).ok());
  const std::map<std::string, bool> unchanged = flag_at();
  set_log_capture_hook(nullptr);

  // The flag goes up after "Requested start" and before the pull is logged, still stands when the
  // main call's success is logged, and is down by the time the wait for the Hub begins. In the
  // second map the missing "Pulling stack images" also proves that the unchanged start logged no
  // pull.
  EXPECT_EQ(changed, (std::map<std::string, bool>{{"Requested start", false},
                                                  {"Pulling stack images", true},
                                                  {"Database bootstrap command", true},
                                                  {"docker compose up -d succeeded", true},
                                                  {"Waiting for qz-hub", false}}));
  EXPECT_EQ(unchanged, (std::map<std::string, bool>{{"Requested start", false},
                                                    {"Database bootstrap command", false},
                                                    {"docker compose up -d succeeded", false},
                                                    {"Waiting for qz-hub", false}}));
}

// Scripts the replies of the main compose call one attempt at a time and checks the number of
// attempts, the pauses between them, the repair that ran and the resulting text. All cases are
// first starts, so the call to look for is the one that recreates.
TEST(ComposeUp, RetriesWithRepairsAndSleepsBetweenAttempts) {
  const FakeReply ok{};
  const std::string conflict = "Conflict. The container name \"/qz-hub\" is already in use by container \"4f\"";
  const FakeReply name{.stderr_text = conflict, .exit = 1};
  const FakeReply port{.stderr_text = "Bind for 0.0.0.0:443 failed: port is already allocated", .exit = 1};
  const FakeReply mount{.stderr_text = "docker-config.json: is a directory", .exit = 1};
  const FakeReply oci{.stderr_text = "Error: OCI Runtime Create Failed: boom", .exit = 1};
  const FakeReply other{.stderr_text = "something odd", .exit = 1};
  const std::string name_log = "hub.start: Detected stale container name conflict — running compose down to self-heal.";
  const std::string port_log =
      "hub.start: Detected host port bind conflict — releasing stale publishers, re-resolving ports, and retrying.";
  const std::string mount_log =
      "hub.start: Detected docker-config mount path type mismatch — attempting self-heal and retry.";
  // A Linux engine is restarted with its service, not Docker Desktop.
  const std::string oci_log =
      "hub.start: OCI runtime error detected — the Docker engine may need to be restarted (sudo systemctl restart "
      "docker). Stopping retries.";
  // A cleaned-up name conflict or a released port is followed by 2 retry units, a healed mount by
  // 1, and unknown failures by 2 and then 4. The fifth row ends in a name conflict, yet expects no
  // `down`: with no attempt left, there is nothing to repair for. The OCI row stops after its
  // first reply.
  const struct {
    std::string why;
    std::vector<FakeReply> replies;
    std::size_t attempts;
    std::vector<int> pauses;  // retry units between consecutive attempts
    std::size_t downs;
    std::vector<std::string> logged;
    std::string failure;  // empty: success
  } cases[] = {
      {"name conflict is cleaned up", {name, ok}, 2, {2}, 1, {name_log}, ""},
      {"port conflict is released", {port, ok}, 2, {2}, 1, {port_log}, ""},
      {"docker-config mount is healed", {mount, ok}, 2, {1}, 0, {mount_log}, ""},
      {"unknown failures back off 2 then 4", {other, other, other}, 3, {2, 4}, 0, {}, "something odd"},
      {"no repair after the third attempt", {other, other, name}, 3, {2, 4}, 0, {}, conflict},
      {"oci error stops at once", {oci}, 1, {}, 0, {oci_log}, "Error: OCI Runtime Create Failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UpTest t;
    // Raised from the fixture's single millisecond so that pauses can be told from the ordinary
    // time between two calls: the row {2, 4} then has to show gaps of at least 200 and 400 ms.
    waits().compose_retry_unit = Millis{100};
    // The first reply belongs to the first attempt, the second to the next, so the list spells out
    // the course of the whole start.
    t.docker.answer(t.main_up(true), c.replies);
    t.docker.answer(t.compose_args({"down", "--remove-orphans"}), {FakeReply{}});
    t.docker.answer_prefix({"ps", "-a", "--format"}, {FakeReply{}});
    const Result<std::string> out = compose_up(t.compose, t.env, t.data);
    EXPECT_EQ(t.count_calls(t.main_up(true)), c.attempts);
    EXPECT_EQ(t.count_calls(t.compose_args({"down", "--remove-orphans"})), c.downs);
    std::vector<std::int64_t> attempts_at;
    for (const test::FakeDockerCall& call : t.docker.calls()) {
      if (call.argv == t.main_up(true)) attempts_at.push_back(call.at_ms);
    }
    // Has to be fatal: the loop below reads attempts_at[i + 1], which exists only when there is
    // one attempt more than there are pauses.
    ASSERT_EQ(attempts_at.size(), c.pauses.size() + 1);
    for (std::size_t i = 0; i < c.pauses.size(); ++i) {
      // Only a lower bound is checked, since a busy machine can stretch a gap but cannot shorten a
      // pause.
      EXPECT_GE(attempts_at[i + 1] - attempts_at[i], 100 * c.pauses[i]) << "pause " << i;
    }
    const std::vector<std::string> log = log_entries(t.data);
    for (const std::string& line : c.logged) EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    if (c.attempts > 1) {
      EXPECT_NE(std::find(log.begin(), log.end(), "hub.start: Retry attempt 2/3 after transient failure."), log.end());
    }
    if (c.failure.empty()) {
      EXPECT_TRUE(out.ok()) << out.error();
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), with_view_logs_hint("docker compose up -d failed. " + c.failure));
      // A hash written after a failed main call would make the next start take the configuration
      // as applied and skip both the pull and the recreation.
      EXPECT_FALSE(fs::exists(t.data / CONFIG_HASH_FILE));
    }
  }
}

// The gates before the first compose call. A client without the Compose
// plugin (Debian 12's own "docker.io") is refused there with what the start
// needs, instead of failing at the database's compose call; on Linux both
// refusals say where to get an engine and plugin the start accepts.
TEST(ComposeUp, VersionGates) {
  using enum HostPlatform;
  // Begins with a space because it is appended directly to the sentence that says what is wrong.
  const std::string linux_remedy =
      " Where your distribution's own packages are older (as on Debian 12 and current Ubuntu LTS releases), install "
      "Docker Engine and its Compose plugin from Docker's own packages for your distribution, as Docker's install "
      "guide for it describes. Then start the Hub again.";
  // Two lines on purpose: the refusals quote just the first one in their brackets, without the
  // pointer to the help.
  const std::string not_a_command = "docker: 'compose' is not a docker command.\nSee 'docker --help'\n";
  // A 28.2 client with an empty plugin folder: the flag is refused before
  // the command is looked for, and only the plain question names what is
  // missing.
  const FakeReply flag_refused{
      .stderr_text =
          "unknown flag: --short\n\nUsage:  docker [OPTIONS] COMMAND [ARG...]\n\nRun 'docker --help' for "
          "more information\n",
      .exit = 125};
  // The answer to the plain `compose version`, asked after the short form was refused. The
  // expected text quotes its first line and not the complaint about the flag.
  const FakeReply unknown_command{
      .stderr_text = "docker: unknown command: docker compose\n\nRun 'docker --help' for more information\n",
      .exit = 1};
  // Compose 2.32.0 and v2.32.9-desktop.1 both lie below 2.33 and end the start; the leading "v"
  // does not appear in the message. Compose 2.40.3 passes, and there engine 27.5.1 draws a warning
  // but no refusal. A version that cannot be read, such as "custom-build", does not hold up the
  // start either, so the gate closes only on a version known to be too old or on a plugin that
  // does not run.
  const struct {
    const char* why;
    HostPlatform platform;
    std::optional<FakeReply> compose;  // none: the stand-in has no Compose plugin
    std::string engine_version;
    std::string failure;  // empty: the start goes on
    std::string logged;
    std::optional<FakeReply> plain{};  // `compose version`; none: the stand-in's own answer
  } cases[] = {
      {"too old on macOS", macos, FakeReply{.stdout_text = "2.32.0\n"}, "28.1.1",
       "Quorvel Hub needs Docker Compose 2.33 or newer. This computer has Compose 2.32.0. Update Docker, then start "
       "the Hub again.",
       "hub.start: Docker versions: compose=2.32.0 engine=28.1.1"},
      {"too old on Linux", linux_host, FakeReply{.stdout_text = "v2.32.9-desktop.1\n"}, "28.1.1",
       "Quorvel Hub needs Docker Compose 2.33 or newer. This computer has Compose 2.32.9-desktop.1." + linux_remedy,
       ""},
      {"no plugin on Linux", linux_host, std::nullopt, "20.10.24",
       "Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later, and `docker compose` does not run on "
       "this computer (docker: 'compose' is not a docker command.)." +
           linux_remedy,
       "hub.start: Docker versions: compose=unknown engine=20.10.24"},
      {"no plugin on macOS", macos, FakeReply{.stderr_text = not_a_command, .exit = 1}, "28.1.1",
       "Quorvel Hub needs Docker Compose 2.33 or newer, and `docker compose` does not run on this computer (docker: "
       "'compose' is not a docker command.). Update Docker, then start the Hub again.",
       ""},
      {"a plugin that cannot be run", linux_host,
       FakeReply{.stderr_text = "fork/exec /usr/libexec/docker/cli-plugins/docker-compose: no such file or "
                                "directory\n",
                 .exit = 1},
       "28.1.1",
       "Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later, and `docker compose` does not run on "
       "this computer (fork/exec /usr/libexec/docker/cli-plugins/docker-compose: no such file or directory)." +
           linux_remedy,
       ""},
      {"a plugin that fails without a word", linux_host, FakeReply{.exit = 1}, "28.1.1",
       "Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later, and `docker compose` does not run on "
       "this computer (exit status: 1)." +
           linux_remedy,
       ""},
      {"a client without the plugin that refuses the version flag first", linux_host, flag_refused, "28.2.2",
       "Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later, and `docker compose` does not run on "
       "this computer (docker: unknown command: docker compose)." +
           linux_remedy,
       "", unknown_command},
      {"an old engine is only warned about", linux_host, FakeReply{.stdout_text = "2.40.3\n"}, "27.5.1", "",
       "hub.start: WARNING: Docker Engine 27.5.1 ignores the network priority the Hub relies on, so the Hub, "
       "Traefik, and the Tailscale helper may use the wrong network for internet and host traffic. Update Docker "
       "Engine to 28 or newer."},
      {"a version in words of its own", linux_host, FakeReply{.stdout_text = "custom-build\n"}, "28.1.1", "",
       "hub.start: Could not read the Docker Compose version; starting without checking it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UpTest t;
    set_host_platform_for_testing(c.platform);
    // Begins each case without a plugin. Cases with a scripted reply switch it back on below, so
    // that compose calls other than the version query can work if the start gets that far.
    t.docker.set_compose_version(std::nullopt);
    if (c.compose) {
      // The version query has its answer; every other compose call works.
      t.docker.set_compose_version("2.40.3");
      t.docker.answer({"compose", "version", "--short"}, {*c.compose});
    }
    if (c.plain) t.docker.answer({"compose", "version"}, {*c.plain});
    t.docker.set_engine(kEngine, {{"server_version", c.engine_version}});
    // Goes through start_hub because the refusal also has to land in the failure marker, which is
    // checked below.
    const Result<std::string> out = start_hub(t.compose, t.env, t.data);
    if (c.failure.empty()) {
      EXPECT_TRUE(out.ok()) << out.error();
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.failure);
      // Sticky: the marker keeps the text; nothing after the gate ran, and
      // no compose call but the version query.
      EXPECT_EQ(test::read_text(t.data / START_FAILED_MARKER), c.failure);
      EXPECT_FALSE(fs::exists(t.data / "state" / "traefik"));
      // The record has to end with a version question, which together with the missing traefik
      // folder shows that the refusal came before the stack's files were refreshed. Which question
      // comes last depends on whether the plain one had to follow the short one.
      const std::string last = t.call_lines().back();
      EXPECT_TRUE(last == "version --format {{.Server.Version}}" || last == "compose version") << last;
      for (const std::string& line : t.call_lines()) {
        if (line.starts_with("compose")) {
          EXPECT_TRUE(line == "compose version --short" || line == "compose version") << line;
        }
      }
    }
    if (!c.logged.empty()) {
      const std::vector<std::string> log = log_entries(t.data);
      EXPECT_NE(std::find(log.begin(), log.end(), c.logged), log.end());
    }
    EXPECT_FALSE(START_IN_PROGRESS.load());
    EXPECT_FALSE(CONFIG_CHANGE_APPLYING.load());
  }
}

// A start without an engine names what to start on the system it runs on:
// a Linux user has no Docker Desktop.
TEST(ComposeUp, DockerDownAdviceFitsTheSystem) {
  // Two ways of having no engine, each on both systems. With the override set, an engine is chosen
  // and then does not answer, which gives the plain advice. Without it the selection itself finds
  // none, and its own text is wrapped with the hint to the logs.
  const struct {
    HostPlatform platform;
    bool any_engine;  // false: no engine to choose at all
    std::string advice;
  } cases[] = {
      {HostPlatform::macos, true, std::string(DOCKER_NOT_RUNNING_MACOS)},
      {HostPlatform::linux_host, true, std::string(DOCKER_NOT_RUNNING_LINUX)},
      {HostPlatform::macos, false,
       with_view_logs_hint("Docker engine selection failed: No reachable Docker engine found. Start Docker Desktop "
                           "(or your Docker Engine) and try again.")},
      {HostPlatform::linux_host, false,
       with_view_logs_hint("Docker engine selection failed: No reachable Docker engine found. Start the Docker "
                           "engine (sudo systemctl start docker) and try again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advice);
    UpTest t;
    set_host_platform_for_testing(c.platform);
    t.docker.set_engine(kEngine, {{"down", true}});
    // The fixture's constructor has already set the override, so it is removed here; the start
    // then has to search for an engine, and the only scripted one is down.
    if (!c.any_engine) t.sb.set_env("QZ_HUB_DOCKER_HOST", std::nullopt);
    const Result<std::string> r = compose_up(t.compose, t.env, t.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.advice);
    EXPECT_EQ(r.kind(), ErrorKind::transient);
  }
}

// Takes the same two ways through start_hub, to check what remains afterwards: no marker, a last
// log line that calls the failure transient, and no start left in progress.
TEST(ComposeUp, DockerDownIsTransient) {
  const std::string no_engine =
      with_view_logs_hint("Docker engine selection failed: " + std::string(NO_REACHABLE_ENGINE_LINUX));
  const struct {
    bool override_engine;
    std::string failure;
  } cases[] = {
      {true, std::string(DOCKER_NOT_RUNNING_LINUX)},
      {false, no_engine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    UpTest t;
    t.docker.set_engine(kEngine, {{"down", true}});
    if (!c.override_engine) t.sb.set_env("QZ_HUB_DOCKER_HOST", std::nullopt);
    // An old marker is planted so that its absence at the end proves it was removed, and not
    // merely that none was written.
    test::write_text(t.data / START_FAILED_MARKER, "stale");
    const Result<std::string> out = start_hub(t.compose, t.env, t.data);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.failure);
    EXPECT_FALSE(fs::exists(t.data / START_FAILED_MARKER));
    EXPECT_EQ(log_entries(t.data).back(), "hub.start: Start failed (transient, not sticky): " + c.failure);
    // Shows that the start ended before the version gate.
    EXPECT_EQ(t.count_calls({"compose", "version", "--short"}), 0u);
    EXPECT_FALSE(START_IN_PROGRESS.load());
  }
}

// A compose file that vanishes after the recovery check (desktop setup still
// copying it) is reported by the Docker client deep inside a step; the start
// must still see it as transient and leave no marker.
TEST(ComposeUp, ComposeFileMissingInAStepIsTransient) {
  const std::string missing = "open /data/docker-compose.yml: no such file or directory";
  // The first and third rows fail at the same step and differ only in what the client says. The
  // missing compose file is transient and the full disk is sticky, so the text decides here and
  // not the step.
  const struct {
    std::string why;
    Args failing;
    std::string client_says;
    bool sticky;
  } cases[] = {
      {"database bootstrap", {"up", "-d", "qz-hub-db"}, missing, false},
      {"main call, every attempt",
       {"up", "-d", "--remove-orphans", "--pull", "always", "--force-recreate"},
       missing,
       false},
      {"database bootstrap, another failure", {"up", "-d", "qz-hub-db"}, "no space left on device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UpTest t;
    // A single reply serves repeated calls too, which is how the main call's row fails on all
    // three attempts.
    t.docker.answer(t.compose_args(c.failing), {FakeReply{.stderr_text = c.client_says, .exit = 1}});
    test::write_text(t.data / START_FAILED_MARKER, "stale");
    const Result<std::string> out = start_hub(t.compose, t.env, t.data);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(contains(out.error(), c.client_says)) << out.error();
    EXPECT_EQ(fs::exists(t.data / START_FAILED_MARKER), c.sticky);
    EXPECT_EQ(log_entries(t.data).back(), (c.sticky ? "hub.start: Start failed (sticky failure state set): "
                                                    : "hub.start: Start failed (transient, not sticky): ") +
                                              out.error());
    EXPECT_FALSE(START_IN_PROGRESS.load());
  }
}

// An image pull that cannot reach the registry fails the start, whichever
// step pulls: the compose runs, and the throw-away container of the
// permission repair. None of them is kept as a failure: once the network
// is back, the next automatic start may simply try again.
TEST(ComposeUp, APullThatCannotReachTheRegistryIsTransient) {
  const std::string refused =
      "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp 127.0.0.1:5000: connect: "
      "connection refused";
  const std::string no_host =
      "Unable to find image 'alpine:3.20' locally\ndocker: Error response from daemon: Get "
      "\"https://registry-1.docker.io/v2/\": dial tcp: lookup registry-1.docker.io on 127.0.0.53:53: no such host.";
  // In the first three rows the network or the registry could not be reached, so trying again
  // later may help. In the last one the registry was reached and refused the image, and that
  // failure is kept for the user.
  const struct {
    std::string why;
    Args failing;  // a whole compose verb, or the prefix of an engine call
    bool compose;
    std::string client_says;
    bool sticky;
  } cases[] = {
      {"database bootstrap", {"up", "-d", "qz-hub-db"}, true, refused, false},
      {"main call, every attempt",
       {"up", "-d", "--remove-orphans", "--pull", "always", "--force-recreate"},
       true,
       "qz-hub Error failed to resolve reference \"docker.io/library/postgres:14\": " + refused,
       false},
      {"the permission probe and repair", {"run", "--rm", "--user"}, false, no_host, false},
      {"main call, the registry refuses the image",
       {"up", "-d", "--remove-orphans", "--pull", "always", "--force-recreate"},
       true,
       "Error response from daemon: pull access denied for qz-hub, repository does not exist",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UpTest t;
    // `docker run` exits with 125 when the failure is Docker's own and not that of the command in
    // the container; the compose rows use the ordinary 1.
    const FakeReply failure{.stderr_text = c.client_says + "\n", .exit = c.compose ? 1 : 125};
    if (c.compose) {
      t.docker.answer(t.compose_args(c.failing), {failure});
    } else {
      // In place of the healthy stack's answer to the same calls.
      t.docker.edit([&](nlohmann::json& state) {
        // Rebuilds the rule list without the entry for this prefix, because earlier rules are
        // answered first and the healthy reply would hide the failure added below. A rule without
        // argv_prefix yields a JSON null, which never equals the array, so it is kept.
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json& rule : state["rules"])
          if (rule.value("argv_prefix", nlohmann::json()) != nlohmann::json(c.failing)) kept.push_back(rule);
        state["rules"] = kept;
      });
      t.docker.answer_prefix(c.failing, {failure});
    }
    test::write_text(t.data / START_FAILED_MARKER, "stale");
    const Result<std::string> out = start_hub(t.compose, t.env, t.data);
    ASSERT_FALSE(out.ok());
    // For the throw-away container only the closing words of the client's text are looked for; the
    // compose rows have to carry theirs in full.
    EXPECT_TRUE(contains(out.error(), c.compose ? c.client_says : "no such host")) << out.error();
    EXPECT_EQ(fs::exists(t.data / START_FAILED_MARKER), c.sticky);
    EXPECT_EQ(log_entries(t.data).back(), (c.sticky ? "hub.start: Start failed (sticky failure state set): "
                                                    : "hub.start: Start failed (transient, not sticky): ") +
                                              out.error());
    EXPECT_FALSE(START_IN_PROGRESS.load());
  }
}

TEST(ComposeUp, HubThatNeverBecomesHealthyFailsAfterTheMainCall) {
  UpTest t;
  // A container with a single step stays at "starting" for good, so the wait can end only by its
  // timeout, which is cut to 50 ms here. That is room for several polls at the fixture's one
  // millisecond.
  t.docker.add_container(kEngine, "qz-hub", {ContainerStep{.status = "running", .health = "starting"}});
  waits().readiness_timeout = Millis{50};
  const Result<std::string> out = compose_up(t.compose, t.env, t.data);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), with_view_logs_hint("docker compose up -d succeeded but Hub did not become ready: Timed out "
                                             "waiting for Hub to become healthy (last status: running:starting)."));
  // The wait comes after the attempts: a Hub that does not turn healthy must not set off another
  // main call.
  EXPECT_EQ(t.count_calls(t.main_up(true)), 1u);
  // The main call worked: the next start need not pull and recreate again.
  EXPECT_EQ(test::read_text(t.data / CONFIG_HASH_FILE).size(), 64u);
}

// The engine goes away while the start waits for the Hub's health (quit,
// restarted, crashed) and comes back once the start gave up: no failure
// waits for the user, and the Hub the engine brought back reads as running.
TEST(ComposeUp, AnEngineLostDuringTheHealthWaitIsNoStickyFailure) {
  // Puts two threads in a fixed order. The start stops inside its first look at the Hub, the test
  // takes the engine away and lets the start go on, and once the loss has been noticed the test
  // lets the waiting time run out on the fake clock.
  UpTest t;
  t.use_fake_clock();
  // With an answer kept from before, the start could still take the engine for running after it
  // went away. Without a cache it has to ask again.
  waits().docker_info_cache = Millis{0};
  // Works as a gate: the scripted reply is held back until this file exists, so the test decides
  // when the start goes on.
  const fs::path lost = t.sb.root() / "engine-lost";
  // Has to match the wait's own question argument for argument, or the held reply would never be
  // used.
  const Args hub_status{"inspect", "--type", "container", "--format", std::string(STATUS_HEALTH_FORMAT), "qz-hub"};
  // The first look at the Hub holds until the test has taken the engine
  // away; every later one meets the engine gone.
  t.docker.answer(hub_status, {FakeReply{.stdout_text = "running:starting\n", .hold_until = lost.string()},
                               FakeReply{.stderr_text = "Cannot connect to the Docker daemon\n", .exit = 1}});
  test::write_text(t.data / START_FAILED_MARKER, "stale");
  std::future<Result<std::string>> start =
      std::async(std::launch::async, [&] { return start_hub(t.compose, t.env, t.data); });
  // The call is recorded before its reply is released, so a count above zero means that the start
  // is now standing at the gate.
  ASSERT_TRUE(test::eventually([&] { return t.count_calls(hub_status) > 0; }));
  t.docker.set_engine(kEngine, {{"down", true}});
  // Counted while the start is still held, so a larger number later can only come from a question
  // asked after the engine was gone.
  const std::size_t asked = t.count_calls({"info"});
  test::write_text(lost, "");
  // The wait found the engine gone; then its time runs out.
  const bool noticed = test::eventually([&] { return t.count_calls({"info"}) > asked; });
  // Advanced whatever `noticed` says, and the result is judged only after get(). The wait runs on
  // the fake clock, so without this step its timeout would not come and get() would block.
  t.advance(waits().readiness_timeout);
  const Result<std::string> out = start.get();
  EXPECT_TRUE(noticed) << "the wait never asked whether the engine answers";

  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), with_view_logs_hint("docker compose up -d succeeded but Hub did not become ready: " +
                                             std::string(docker_not_running())));
  EXPECT_FALSE(fs::exists(t.data / START_FAILED_MARKER));
  EXPECT_EQ(log_entries(t.data).back(), "hub.start: Start failed (transient, not sticky): " + out.error());

  // Back, with the Hub healthy again by its restart policy.
  t.docker.set_engine(kEngine, {{"down", false}});
  t.docker.edit([](nlohmann::json& state) { state["rules"] = nlohmann::json::array(); });
  EXPECT_EQ(read_hub_status().kind, HubStatus::Kind::running);
}

// Whatever step meets it, a failure while the engine no longer answers is
// the engine's: the main compose call failing because the daemon went away.
TEST(ComposeUp, AStepFailingAfterTheEngineWentAwayIsTransient) {
  // The main call is held at the gate while the engine is taken away, and then fails. This covers
  // a step inside the attempts, where the test above covers the wait after them.
  UpTest t;
  waits().docker_info_cache = Millis{0};
  const fs::path lost = t.sb.root() / "engine-lost";
  t.docker.answer(
      t.main_up(true),
      {FakeReply{.stderr_text = "Cannot connect to the Docker daemon\n", .exit = 1, .hold_until = lost.string()}});
  std::future<Result<std::string>> start =
      std::async(std::launch::async, [&] { return start_hub(t.compose, t.env, t.data); });
  ASSERT_TRUE(test::eventually([&] { return t.count_calls(t.main_up(true)) > 0; }));
  // Has to happen before the gate opens. In the other order the start could check the engine while
  // it still answers and keep the failure as one of the stack.
  t.docker.set_engine(kEngine, {{"down", true}});
  test::write_text(lost, "");
  const Result<std::string> out = start.get();
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(fs::exists(t.data / START_FAILED_MARKER));
  EXPECT_EQ(log_entries(t.data).back(), "hub.start: Start failed (transient, not sticky): " + out.error());
}

// Removes the file the fixture wrote. The start has to put one back before going on and still
// succeed, and the log has to name the path.
TEST(ComposeUp, MissingComposeFileIsRecoveredBeforeTheStart) {
  UpTest t;
  fs::remove(t.compose);
  const Result<std::string> out = compose_up(t.compose, t.env, t.data);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(fs::exists(t.compose));
  const std::vector<std::string> log = log_entries(t.data);
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [&](const std::string& l) {
                           // Compares only the beginning of the line, up to the path, and leaves
                           // open what the log says after it.
                           return l.starts_with("hub.start: Recovered missing compose file at " + t.compose.string());
                         }),
            log.end());
}

// The chosen engine is empty and the conflict sits on the desktop engine: in one case the stack
// itself, in the other a foreign container that holds two of the Hub's ports. Both have to end the
// start, each with its own text.
TEST(ComposeUp, RefusesASecondStackOnAnotherEngine) {
  const std::string chosen = "unix:///fake/empty.sock";
  const struct {
    bool other_holds_stack;
    std::string begins;
    std::string ends;
  } cases[] = {
      {true, "Hub stack is on ",
       " is selected. Hub will not start a second stack (host ports 6543/5002/80/443). Set QZ_HUB_DOCKER_HOST to the "
       "stack's engine, or remove the other stack."},
      {false, "Host port(s) 80, 443 are already published on ",
       "). Stop the conflicting containers or set QZ_HUB_DOCKER_HOST to that engine."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begins);
    UpTest t;
    const std::string desktop = t.desktop_socket();
    t.docker.add_engine(desktop);
    t.docker.add_engine(chosen);
    if (c.other_holds_stack) {
      t.docker.add_container(desktop, "qz-hub", {ContainerStep{}});
    } else {
      // Publishes 80 and 443 but neither 6543 nor 5002, so the message has to list just the two
      // ports in conflict, whereas the refusal for a second stack names all four.
      t.docker.add_container(desktop, "web", {ContainerStep{}}, "0.0.0.0:80->80/tcp, 0.0.0.0:443->443/tcp");
    }
    // Replaces the fixture's override, so that the start chooses the empty engine and has to find
    // the conflict by looking at the others.
    t.sb.set_env("QZ_HUB_DOCKER_HOST", chosen);
    const Result<std::string> out = compose_up(t.compose, t.env, t.data);
    ASSERT_FALSE(out.ok());
    // The text is checked by its beginning and its end, because the part between names the engines
    // as the sandbox set them up. The chosen address is then looked for separately, in brackets.
    EXPECT_TRUE(out.error().starts_with(c.begins)) << out.error();
    EXPECT_TRUE(out.error().ends_with(with_view_logs_hint(c.ends))) << out.error();
    EXPECT_NE(out.error().find("(" + chosen + ")"), std::string::npos) << out.error();
    EXPECT_EQ(t.count_calls({"compose", "version", "--short"}), 0u);
  }
}

// Two users of one computer share one engine: the stack there may have
// been made from another user's data folder, under the same names. A start
// beside it refuses, naming that folder, before it touches anything of that
// stack (its router, its database and the role's password, its broker). A
// stack of this data folder, one whose containers carry no folder labels
// (an older Compose), and the development stack start as before.
TEST(ComposeUp, RefusesToStartBesideTheStackOfAnotherDataFolder) {
  const std::string other = "/home/someone-else/.local/share/quorvel-hub";
  const std::string working_dir = "com.docker.compose.project.working_dir";
  const std::string config_files = "com.docker.compose.project.config_files";
  // Either label alone is enough to refuse when it names another folder. The fourth row writes
  // this data folder as "@/./state/..", which leads back to the folder itself, so paths have to be
  // compared by where they lead and not by spelling. The development stack carries a foreign
  // folder and is still allowed, because of its mode.
  const struct {
    const char* why;
    std::map<std::string, std::string> labels;  // on every container of the stack; "@": this data folder
    bool stack_dev;
    bool refused;
  } cases[] = {
      {"another data folder's stack",
       {{working_dir, other}, {config_files, other + "/docker-compose.prod.yml"}},
       false,
       true},
      {"only its compose files name the other folder",
       {{config_files, other + "/docker-compose.prod.yml"}},
       false,
       true},
      {"this data folder's own stack", {{working_dir, "@"}, {config_files, "@/docker-compose.yml"}}, false, false},
      {"this data folder under another spelling", {{working_dir, "@/./state/.."}}, false, false},
      {"no folder labels (an older Compose)", {}, false, false},
      {"the development stack", {{working_dir, "/src/hub/dev"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UpTest t;
    if (c.stack_dev) t.sb.set_env("QZ_HUB_STACK_DEV", "1");
    // Labels the containers that the healthy stack already has on this engine, so the refused and
    // the accepted cases differ in nothing but these labels, apart from the development switch.
    t.docker.edit([&](nlohmann::json& state) {
      for (nlohmann::json& container : state["engines"][kEngine]["containers"]) {
        for (const auto& [key, value] : c.labels) {
          std::string v = value;
          // Puts in the sandbox's data folder, which is known only at run time:
          // "@/docker-compose.yml" becomes the path of the fixture's own compose file. A value
          // without "@" is used as it stands.
          if (const std::size_t at = v.find('@'); at != std::string::npos) v.replace(at, 1, t.data.string());
          container["labels"][key] = v;
        }
      }
    });
    const Result<std::string> out = start_hub(t.compose, t.env, t.data);
    if (!c.refused) {
      EXPECT_TRUE(out.ok()) << out.error();
      continue;
    }
    ASSERT_FALSE(out.ok());
    // Compared as a whole, with the other folder's path in it. In the row that has only the
    // config_files label, that folder has to come from the path of the compose file, with the file
    // name taken off.
    const std::string text = with_view_logs_hint(
        "Hub stack on Docker at " + kEngine + " (" + kEngine + ") was made from another data folder (" + other +
        "), perhaps by another user of this computer. Hub will not start beside it or take over its containers and "
        "database. Stop that stack where it was started, or set QZ_HUB_DOCKER_HOST to another engine.");
    EXPECT_EQ(out.error(), text);
    // Kept for the user: the watchdog and the auto-start leave that stack
    // alone too.
    EXPECT_EQ(test::read_text(t.data / START_FAILED_MARKER), text);
    // Checks the whole record: nothing was executed in, removed from or run beside the other
    // stack, and the version query was the sole compose call.
    for (const std::string& line : t.call_lines()) {
      EXPECT_FALSE(line.starts_with("exec")) << line;
      EXPECT_FALSE(line.starts_with("rm")) << line;
      EXPECT_FALSE(line.starts_with("run")) << line;
      if (line.starts_with("compose")) {
        EXPECT_EQ(line, "compose version --short");
      }
    }
  }
}

}  // namespace
}  // namespace qz
