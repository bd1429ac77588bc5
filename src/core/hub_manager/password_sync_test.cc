#include "core/hub_manager/password_sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/paths.h"
#include "core/util/process.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::ContainerStep;
using test::DockerSandbox;
using test::FakeReply;
using test::log_entries;
using test::read_text;
using Args = std::vector<std::string>;

const std::string kEngine = "unix:///fake/sync.sock";
// Every character the shell or SQL would read specially.
const std::string kPassword = "n3w'pa\"ss $HOME\\`x`";
// The line of the environment file that Compose reads as kPassword.
const std::string kPasswordLine = R"("n3w'pa\"ss $$HOME\\`x`")";
const std::string kNetworksFormat = "{{range $name, $_ := .NetworkSettings.Networks}}{{println $name}}{{end}}";

const FakeReply kAuthFailed{
    "",
    "psql: error: connection to server at \"qz-hub-db\" (172.18.0.2), port 6543 failed: FATAL:  "
    "password authentication failed for user \"quorvel\"\n",
    2};
const FakeReply kRefused{"",
                         "psql: error: connection to server at \"qz-hub-db\" (172.18.0.2), port 6543 failed: "
                         "Connection refused\n",
                         2};
const FakeReply kOne{" 1\n\n"};

FakeReply result_files(std::string out, std::string err, std::string status) {
  return FakeReply{.files = {{"out", std::move(out)}, {"err", std::move(err)}, {"status", std::move(status)}}};
}

Args launch_prefix(const std::string& container, const std::string& variable) {
  return {"exec", "-d", "-e", variable, container, "sh", "-c", std::string(EXEC_RESULT_SCRIPT), "sh"};
}

using Passed = std::map<std::string, std::optional<std::string>>;

struct SyncTest : DockerSandbox {
  fs::path data = sb.data_dir();
  fs::path env = sb.root() / ".env.dev";
  fs::path compose = sb.root() / "docker-compose.yml";
  Args in_db_probe = {"exec", "-e", "PGPASSWORD", "qz-hub-db", "bash", "-lc", std::string(POSTGRES_PROBE_COMMAND)};
  // The statement goes in through a script of its own (prefix).
  Args alter = {"exec", "-e", "PGPASSWORD", "qz-hub-db", "sh", "-c"};
  Args net_inspect = {"inspect", "--type", "container", "--format", kNetworksFormat, "qz-hub-db"};
  // rabbitmqctl authenticate_user through a script of its own (prefix).
  Args authenticate = {"exec", "-e", "QZ_RABBITMQ_PASSWORD", "qz-hub-queue", "sh", "-c"};
  // What the container commands must be handed, by name only.
  std::string password = kPassword;

  SyncTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    sb.set_env("TMPDIR", (sb.root() / "tmp").string());
    fs::create_directories(sb.root() / "tmp");
    docker.add_engine(kEngine);
    docker.set_compose_version("2.40.3");
    test::write_text(env, "POSTGRES_PASSWORD=" + kPasswordLine + "\nRABBITMQ_PASSWORD=" + kPasswordLine + "\n");
    test::write_text(compose, "services: {}\n");
    // The database this folder's own (marked so): only such a one is
    // re-keyed when it refuses the file's password.
    docker.add_volume(kEngine, "qz_hub_pgdata");
    fs::create_directories(docker.volume_folder("qz_hub_pgdata"));
    test::write_text(docker.volume_folder("qz_hub_pgdata") / ".qz-hub-data-folder",
                     nlohmann::json{{"data_folder", data.string()}}.dump());
    waits().exec_result_poll = Millis{10};
    waits().postgres_exec_result_timeout = Millis{2000};
    waits().rabbitmq_exec_result_timeout = Millis{2000};
    waits().postgres_verify_retry = Millis{1};
    waits().readiness_poll = Millis{1};
    waits().readiness_timeout = Millis{2000};
    docker.answer_prefix({"exec", "-d", "qz-hub-db", "rm", "-rf"}, {FakeReply{}});
    docker.answer_prefix({"exec", "-d", "qz-hub-queue", "rm", "-rf"}, {FakeReply{}});
  }
  ~SyncTest() {
    EXPECT_TRUE(wait_for_exec_cleanups(Millis{10000}));
    // The password, in any of the forms the commands carry it, never
    // reaches the log.
    const std::string log = read_text(desktop_log_path(data));
    EXPECT_EQ(log.find("n3w"), std::string::npos) << log;
    // Nor any command line: the commands that need it get it by name, its
    // value in the client's environment.
    for (const test::FakeDockerCall& c : docker.calls()) {
      for (const std::string& arg : c.argv) {
        EXPECT_EQ(arg.find(password), std::string::npos) << arg;
        EXPECT_EQ(arg.find("n3w"), std::string::npos) << arg;
      }
      for (const auto& [name, value] : c.passed_env) {
        if (name != "QZ_MARK") {
          EXPECT_EQ(value, password) << name;
        }
      }
    }
  }
  Args net_run(const std::string& network) const {
    return {"run",   "--rm",        "-e",   "PGPASSWORD", "--network",
            network, "postgres:14", "bash", "-lc",        std::string(POSTGRES_PROBE_COMMAND)};
  }
  // The variables each call matching `prefix` handed on.
  std::vector<Passed> passed_by(const Args& prefix) const {
    std::vector<Passed> found;
    for (test::FakeDockerCall& c : docker.calls_starting(prefix)) found.push_back(std::move(c.passed_env));
    return found;
  }
};

// The scripts the containers run, as the syncs send them, run here with
// stand-ins for psql and rabbitmqctl: the secret arrives from the variable,
// exactly, and a variable that did not arrive never becomes an empty
// password.
TEST(ContainerScripts, TakeThePasswordFromTheVariable) {
  std::string alter, authenticate, change;
  {
    SyncTest t;
    t.docker.answer(t.in_db_probe, {kAuthFailed, kOne});
    t.docker.answer_prefix(t.alter, {FakeReply{"ALTER ROLE\n"}});
    t.docker.add_container(kEngine, "qz-hub-queue", {ContainerStep{.status = "running", .health = "healthy"}});
    t.docker.answer({"inspect", "--type", "container", "--format", "{{.State.Running}}", "qz-hub-queue"},
                    {FakeReply{"true\n"}});
    t.docker.answer_prefix(t.authenticate, {FakeReply{"", "invalid credentials\n", 65}, FakeReply{"Success\n"}});
    t.docker.answer_prefix(launch_prefix("qz-hub-queue", "QZ_RABBITMQ_PASSWORD"), {FakeReply{}});
    t.docker.answer_prefix({"cp"}, {result_files("", "", "0")});
    ASSERT_TRUE(sync_postgres_password(t.env, t.data).ok());
    ASSERT_TRUE(sync_rabbitmq_password(t.compose, t.env, t.data).ok());
    // Each script is the last argument of the last call that sends it.
    const auto script = [&t](const Args& prefix) {
      const std::vector<test::FakeDockerCall> sent = t.docker.calls_starting(prefix);
      return sent.empty() || sent.back().argv.size() == prefix.size() ? std::string() : sent.back().argv.back();
    };
    alter = script(t.alter);
    authenticate = script(t.authenticate);
    change = script(launch_prefix("qz-hub-queue", "QZ_RABBITMQ_PASSWORD"));
  }
  ASSERT_FALSE(alter.empty());
  ASSERT_FALSE(authenticate.empty());
  ASSERT_FALSE(change.empty());

  test::Sandbox sb;
  const fs::path out = sb.root() / "out";
  fs::create_directories(out);
  for (const char* tool : {"psql", "rabbitmqctl"}) {
    sb.add_program(
        tool, fmt::format("#!/bin/sh\nprintf '%s' \"$*\" >'{0}/{1}.args'\ncat >'{0}/{1}.in'\n", out.string(), tool));
  }
  const auto run = [&](const std::string& script, const char* variable, std::optional<std::string> value) {
    for (const auto& f : fs::directory_iterator(out)) fs::remove(f.path());
    Result<ProcessOutput> r = run_process("sh", {"-c", script}, {.env = {{variable, std::move(value)}}});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r->success();
  };
  const auto file = [&](const char* name) {
    return fs::exists(out / name) ? test::read_text(out / name) : std::string("(none)");
  };

  ASSERT_TRUE(run(alter, "PGPASSWORD", kPassword));
  EXPECT_EQ(file("psql.args"), "-v ON_ERROR_STOP=1 -U quorvel -d quorveldb -p 6543");
  const std::string input = file("psql.in");
  // psql sets the variable from the backquoted command's output less one
  // line feed, and quotes it itself where the statement names it.
  const std::size_t open = input.find('`');
  const std::size_t close = input.find('`', open + 1);
  ASSERT_NE(close, std::string::npos) << input;
  EXPECT_EQ(input.substr(0, open), "\\set qz_password ");
  EXPECT_EQ(input.substr(close), "`\nALTER USER quorvel WITH PASSWORD :'qz_password';\n");
  Result<ProcessOutput> value =
      run_process("sh", {"-c", input.substr(open + 1, close - open - 1)}, {.env = {{"PGPASSWORD", kPassword}}});
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value->stdout_bytes, kPassword + "\n");
  EXPECT_FALSE(run(alter, "PGPASSWORD", std::nullopt));
  EXPECT_EQ(file("psql.in"), "(none)") << "psql ran without the password";

  for (const auto& [script, args] :
       {std::pair{authenticate, "-q authenticate_user quorvel"}, std::pair{change, "-q change_password quorvel"}}) {
    SCOPED_TRACE(args);
    // One line, which rabbitmqctl reads and trims.
    ASSERT_TRUE(run(script, "QZ_RABBITMQ_PASSWORD", kPassword));
    EXPECT_EQ(file("rabbitmqctl.args"), args);
    EXPECT_EQ(file("rabbitmqctl.in"), kPassword + "\n");
    // No line at all: rabbitmqctl refuses to go on.
    run(script, "QZ_RABBITMQ_PASSWORD", std::nullopt);
    EXPECT_EQ(file("rabbitmqctl.in"), "");
  }
}

TEST(PostgresCommands, ClassifyProbeError) {
  const struct {
    std::string out, err;
    PostgresProbeFailure want;
  } cases[] = {
      {"", "FATAL:  password authentication failed for user \"quorvel\"", PostgresProbeFailure::authentication},
      {"PASSWORD AUTHENTICATION FAILED", "connection refused", PostgresProbeFailure::authentication},
      {"", "psql: error: could not translate host name \"qz-hub-db\" to address: Name or service not known",
       PostgresProbeFailure::unreachable},
      {"", "Error: network not found", PostgresProbeFailure::unreachable},
      // The engine names the network between the words, which the list
      // does not foresee.
      {"", "docker: Error response from daemon: network qz-hub_internal not found.", PostgresProbeFailure::other},
      {"", "psql: could not connect to server: No such file or directory", PostgresProbeFailure::unreachable},
      {"dial tcp: lookup qz-hub-db: no such host", "", PostgresProbeFailure::unreachable},
      {"", "Connection refused\n\tIs the server running", PostgresProbeFailure::unreachable},
      {"", "Temporary failure in name resolution", PostgresProbeFailure::unreachable},
      {"", "FATAL:  database \"quorveldb\" does not exist", PostgresProbeFailure::other},
      {"password authentication", "failed", PostgresProbeFailure::other},  // joined by a line feed
      {"", "", PostgresProbeFailure::other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_postgres_probe_error(c.out, c.err), c.want) << c.out << c.err;
}

TEST(SyncPostgres, Outcomes) {
  const std::string unreachable_log =
      "hub.start: Postgres TCP probe could not reach qz-hub-db on the selected Docker engine (network/DNS), not an "
      "auth failure. ";
  const struct {
    std::string why;
    std::vector<FakeReply> probes;  // in-container probes, in turn
    std::vector<FakeReply> alter;   // empty: never asked
    FakeReply net;                  // every network probe
    std::string error;              // empty: success
    std::vector<std::string> logged;
    std::size_t want_probes, want_alters, want_net_runs;
  } cases[] = {
      {"in sync", {kOne}, {}, {}, "", {}, 1, 0, 0},
      {"name unresolved inside, network probe works",
       {{"", "psql: error: could not translate host name \"qz-hub-db\" to address\n", 2}},
       {},
       {"1\n"},
       "",
       {},
       1,
       0,
       1},
      {"refused password, changed, accepted",
       {kAuthFailed, kOne},
       {{"ALTER ROLE\n"}},
       {},
       "",
       {"hub.start: Postgres TCP auth failed for configured password; syncing role password.",
        "hub.start: Synced Postgres role password to match env."},
       2,
       1,
       0},
      {"after the change the server stays unreachable",
       {kAuthFailed, kRefused},
       {{"ALTER ROLE\n"}},
       {"", "psql: error: could not connect to server: Connection refused\n", 2},
       "",
       {"hub.start: Postgres TCP auth failed for configured password; syncing role password.",
        "hub.start: Synced Postgres role password to match env.",
        unreachable_log + "psql: error: could not connect to server: Connection refused Starting the Hub anyway."},
       6,
       1,
       1},
      {"after the change the first retry is refused again",
       {kAuthFailed, kRefused, kAuthFailed, kOne},
       {{"ALTER ROLE\n"}},
       {"1\n"},
       "Postgres password sync did not restore TCP authentication for user quorvel. psql: error: connection to "
       "server at \"qz-hub-db\" (172.18.0.2), port 6543 failed: FATAL:  password authentication failed for user "
       "\"quorvel\"",
       {"hub.start: Postgres TCP auth failed for configured password; syncing role password.",
        "hub.start: Synced Postgres role password to match env."},
       3,
       1,
       0},
      {"other failure after the change, silent network probe",
       {kAuthFailed, {"", "psql: error: FATAL:  the database system is starting up\n", 2}},
       {{"ALTER ROLE\n"}},
       {"", "", 1},
       "",
       {"hub.start: Postgres TCP auth failed for configured password; syncing role password.",
        "hub.start: Synced Postgres role password to match env.",
        "hub.start: Postgres TCP probe failed after password sync. psql: error: FATAL:  the database system is "
        "starting up Starting the Hub anyway."},
       6,
       1,
       1},
      {"role change fails and the error echoes the statement as psql quoted it",
       {kAuthFailed},
       {{"",
         "ERROR:  syntax error at or near \"x\"\nLINE 1: ALTER USER quorvel WITH PASSWORD  E'n3w''pa\"ss "
         "$HOME\\\\`x`';\n",
         3}},
       {},
       "Postgres password sync failed. ERROR:  syntax error at or near \"x\"\nLINE 1: ALTER USER quorvel WITH "
       "PASSWORD  E'[redacted]';",
       {"hub.start: Postgres TCP auth failed for configured password; syncing role password."},
       1,
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SyncTest t;
    t.docker.answer(t.in_db_probe, c.probes);
    t.docker.answer_prefix(t.alter,
                           c.alter.empty() ? std::vector<FakeReply>{FakeReply{"", "unexpected", 97}} : c.alter);
    t.docker.answer(t.net_inspect, {FakeReply{"qz-hub_internal\n\n"}});
    t.docker.answer(t.net_run("qz-hub_internal"), {c.net});
    const Status st = sync_postgres_password(t.env, t.data);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error);
    EXPECT_EQ(log_entries(t.data), c.logged);
    EXPECT_EQ(t.docker.count(t.in_db_probe), c.want_probes);
    EXPECT_EQ(t.docker.count(t.alter), c.want_alters);
    // The network probes (the volumes' marks are read by a container of
    // their own, which gets no password).
    const Args net_probe = {"run", "--rm", "-e", "PGPASSWORD"};
    EXPECT_EQ(t.docker.count(net_probe), c.want_net_runs);
    // Every command that needs the password got it.
    for (const Args& prefix : {t.in_db_probe, t.alter, net_probe}) {
      for (const Passed& passed : t.passed_by(prefix)) EXPECT_EQ(passed, (Passed{{"PGPASSWORD", kPassword}}));
    }
  }
}

// The sync sets what Compose hands the containers (and the Hub), never the
// line as the env-file reader keeps it; a line whose reading hangs on more
// than itself leaves the password alone and says so.
TEST(SyncPostgres, SetsThePasswordComposeGivesTheContainers) {
  const std::string skipped =
      "hub.start: Postgres password sync skipped: Docker Compose reads POSTGRES_PASSWORD in "
      ".env.dev in a way Hub cannot follow (";
  const struct {
    std::string line;
    std::optional<std::string> password;  // nothing: left alone
    std::string logged;
  } cases[] = {
      {"\"quoted$pw #x\"", "quoted #x", ""},
      {"plain #note", "plain", ""},
      {"'single $x #y'", "single $x #y", ""},
      {"$OTHER", std::nullopt,
       skipped + "a \"$\" reference to a key of the file itself), so the Postgres password "
                 "was left alone."},
      {"Sekr3t${oops", std::nullopt,
       skipped + "a \"${\" that does not close), so the Postgres password was left "
                 "alone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SyncTest t;
    t.sb.set_env("pw", std::nullopt);
    test::write_text(t.env, "OTHER=v\nPOSTGRES_PASSWORD=" + c.line + "\n");
    t.password = c.password.value_or("none");
    t.docker.answer(t.in_db_probe, {kAuthFailed, kOne});
    t.docker.answer_prefix(t.alter, {FakeReply{"ALTER ROLE\n"}});
    const Status st = sync_postgres_password(t.env, t.data);
    EXPECT_TRUE(st.ok()) << st.error();
    if (c.password) {
      EXPECT_EQ(t.passed_by(t.alter), (std::vector<Passed>{{{"PGPASSWORD", *c.password}}}));
      EXPECT_EQ(t.passed_by(t.in_db_probe).size(), 2u);
    } else {
      EXPECT_TRUE(t.docker.calls().empty());
      EXPECT_EQ(log_entries(t.data), std::vector<std::string>{c.logged});
    }
    EXPECT_EQ(read_text(desktop_log_path(t.data)).find("Sekr3t"), std::string::npos);
  }
}

TEST(SyncPostgres, WithoutPasswordNothingRuns) {
  SyncTest t;
  test::write_text(t.env, "RABBITMQ_PASSWORD=x\n");
  EXPECT_TRUE(sync_postgres_password(t.env, t.data).ok());
  EXPECT_TRUE(t.docker.calls().empty());
}

TEST(SyncPostgres, NetworkProbeTriesEachNetworkAndReportsTheFirstFailure) {
  SyncTest t;
  t.docker.answer(t.net_inspect, {FakeReply{"", "Error: No such container: qz-hub-db\n", 1}});
  t.docker.answer(t.net_run("qz-hub_internal"), {FakeReply{"", "network qz-hub_internal not found\n", 125}});
  t.docker.answer(t.net_run("qz-hub_network"), {FakeReply{"", "other\n", 1}});
  t.docker.answer(t.net_run("qz-os-hub_network"), {FakeReply{"", "third\n", 1}});
  const PostgresProbe failed = probe_postgres_from_network(postgres_runner(kPassword));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.result.stderr_text, "network qz-hub_internal not found");
  EXPECT_EQ(failed.result.code, 125);
  EXPECT_EQ(t.docker.count({"run"}), 3u);

  t.docker.answer(t.net_run("qz-os-hub_network"), {FakeReply{"1\n"}});
  t.docker.edit([](nlohmann::json& s) { s["rules"].erase(s["rules"].size() - 2); });  // drop "third"
  EXPECT_TRUE(probe_postgres_from_network(postgres_runner(kPassword)).ok);
  EXPECT_EQ(t.passed_by({"run"}), std::vector<Passed>(6, Passed{{"PGPASSWORD", kPassword}}));

  const DockerCommandRunner missing = [](const Args&) -> Result<ProcessOutput> { return make_error("gone"); };
  const PostgresProbe none = probe_postgres_from_network(missing);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.result.stderr_text, "Failed to run network Postgres probe: gone");
}

TEST(SyncPostgres, LostOutputMovesTheWholeRunToResultFiles) {
  SyncTest t;
  t.docker.answer(t.in_db_probe, {FakeReply{""}});  // exit 0, output lost
  const Args launch = launch_prefix("qz-hub-db", "PGPASSWORD");
  t.docker.answer_prefix(launch, {FakeReply{}});
  t.docker.answer_prefix({"cp"}, {result_files("", "FATAL:  password authentication failed for user \"quorvel\"", "2"),
                                  result_files("ALTER ROLE\n", "", "0"), result_files(" 1\n", "", "0")});
  ASSERT_TRUE(sync_postgres_password(t.env, t.data).ok());
  EXPECT_EQ(t.docker.count(t.in_db_probe), 1u);
  EXPECT_EQ(t.docker.count(t.alter), 0u);
  std::vector<Args> launched;
  for (const test::FakeDockerCall& c : t.docker.calls_starting(launch)) {
    // After the prefix comes the remote folder, then the command.
    ASSERT_GT(c.argv.size(), launch.size() + 1);
    launched.emplace_back(c.argv.begin() + static_cast<std::ptrdiff_t>(launch.size()) + 1, c.argv.end());
  }
  ASSERT_EQ(launched.size(), 3u);
  EXPECT_EQ(launched[0], Args(t.in_db_probe.begin() + 4, t.in_db_probe.end()));
  EXPECT_EQ(Args(launched[1].begin(), launched[1].begin() + 2), (Args{"sh", "-c"}));
  EXPECT_EQ(launched[2], Args(t.in_db_probe.begin() + 4, t.in_db_probe.end()));
  EXPECT_EQ(t.passed_by(launch), std::vector<Passed>(3, Passed{{"PGPASSWORD", kPassword}}));
}

struct BrokerCase {
  std::string why;
  std::vector<FakeReply> authenticate;  // attached runs, in turn
  std::string change_status;            // empty: never asked
  FakeReply recreate;
  std::vector<ContainerStep> queue_steps;
  std::string error;
  std::vector<std::string> logged;
  std::size_t want_changes, want_recreates;
};

TEST(SyncRabbitmq, Outcomes) {
  const FakeReply ok{"Authenticating user \"quorvel\" ...\nSuccess\n"};
  const FakeReply refused{
      "Authenticating user \"quorvel\" ...\n",
      "Error:\nError: failed to authenticate user \"quorvel\"\nuser 'quorvel' - invalid credentials\n", 65};
  const ContainerStep healthy{.status = "running", .health = "healthy"};
  const std::string failed_log = "hub.start: RabbitMQ auth failed for configured password; syncing broker password.";
  const std::string recreate_log =
      "hub.start: Recreating qz-hub-queue so RABBITMQ_DEFAULT_PASS matches .env (no durable queue volume).";
  const BrokerCase cases[] = {
      {"accepted", {ok}, "", {}, {healthy}, "", {}, 0, 0},
      {"changed with rabbitmqctl",
       {refused, ok},
       "0",
       {},
       {healthy},
       "",
       {failed_log, "hub.start: RabbitMQ password synced via rabbitmqctl change_password."},
       1,
       0},
      {"change fails, recreate restores it",
       {refused, ok},
       "70",
       {},
       {healthy},
       "",
       {failed_log, "hub.start: rabbitmqctl change_password failed: Error: user quorvel does not exist", recreate_log},
       1,
       1},
      {"change works but is refused, recreate does not help",
       {refused},
       "0",
       {},
       {healthy},
       "RabbitMQ password sync/recreate did not restore authentication for user quorvel.",
       {failed_log, "hub.start: RabbitMQ password synced via rabbitmqctl change_password.", recreate_log},
       1,
       1},
      {"recreate fails",
       {refused},
       "70",
       {"", "Error response from daemon: conflict\n", 1},
       {healthy},
       "Failed to recreate qz-hub-queue: Error response from daemon: conflict",
       {failed_log, "hub.start: rabbitmqctl change_password failed: Error: user quorvel does not exist", recreate_log},
       1,
       1},
      {"broker exits after the recreate",
       {refused},
       "70",
       {},
       {healthy, ContainerStep{.status = "exited", .exit_code = 1}},
       "Message queue container exited during startup (status: exited:none).",
       {failed_log, "hub.start: rabbitmqctl change_password failed: Error: user quorvel does not exist", recreate_log},
       1,
       1},
  };
  for (const BrokerCase& c : cases) {
    SCOPED_TRACE(c.why);
    SyncTest t;
    t.docker.add_container(kEngine, "qz-hub-queue", c.queue_steps);
    t.docker.answer({"inspect", "--type", "container", "--format", "{{.State.Running}}", "qz-hub-queue"},
                    {FakeReply{"true\n"}});
    t.docker.answer_prefix(t.authenticate, c.authenticate);
    t.docker.answer_prefix(launch_prefix("qz-hub-queue", "QZ_RABBITMQ_PASSWORD"), {FakeReply{}});
    t.docker.answer_prefix(
        {"cp"}, {result_files("Changing password for user \"quorvel\" ...\n",
                              c.change_status == "0" ? "" : "Error: user quorvel does not exist\n", c.change_status)});
    t.docker.set_compose_reply("up", c.recreate);
    const Status st = sync_rabbitmq_password(t.compose, t.env, t.data);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error);
    EXPECT_EQ(log_entries(t.data), c.logged);
    EXPECT_EQ(t.docker.count(launch_prefix("qz-hub-queue", "QZ_RABBITMQ_PASSWORD")), c.want_changes);
    std::size_t recreates = 0;
    for (const test::FakeDockerCall& call : t.docker.calls()) {
      const Args tail = {"up", "-d", "--force-recreate", "qz-hub-queue"};
      if (call.argv.size() > 4 && call.argv[0] == "compose" && Args(call.argv.end() - 4, call.argv.end()) == tail) {
        ++recreates;
      }
    }
    EXPECT_EQ(recreates, c.want_recreates);
    for (const Args& prefix : {t.authenticate, launch_prefix("qz-hub-queue", "QZ_RABBITMQ_PASSWORD")}) {
      for (const Passed& passed : t.passed_by(prefix)) {
        EXPECT_EQ(passed, (Passed{{"QZ_RABBITMQ_PASSWORD", kPassword}}));
      }
    }
  }
}

// rabbitmqctl may echo the password it was given in its error; the line
// that logs the failure carries none of it.
TEST(SyncRabbitmq, ChangePasswordFailureIsLoggedRedacted) {
  SyncTest t;
  t.docker.add_container(kEngine, "qz-hub-queue", {ContainerStep{.status = "running", .health = "healthy"}});
  t.docker.answer({"inspect", "--type", "container", "--format", "{{.State.Running}}", "qz-hub-queue"},
                  {FakeReply{"true\n"}});
  t.docker.answer_prefix(t.authenticate, {FakeReply{"", "invalid credentials\n", 65}, FakeReply{"Success\n"}});
  t.docker.answer_prefix(launch_prefix("qz-hub-queue", "QZ_RABBITMQ_PASSWORD"), {FakeReply{}});
  t.docker.answer_prefix({"cp"},
                         {result_files("", "Error: change_password quorvel " + kPassword + " refused\n", "70")});
  t.docker.set_compose_reply("up", FakeReply{});
  ASSERT_TRUE(sync_rabbitmq_password(t.compose, t.env, t.data).ok());
  const std::vector<std::string> log = log_entries(t.data);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "hub.start: rabbitmqctl change_password failed: Error: change_password quorvel [redacted] "
                      "refused"),
            log.end());
}

TEST(SyncRabbitmq, PasswordsRabbitmqctlCannotReadFromItsInput) {
  const struct {
    std::string password;
    bool readable;
  } cases[] = {
      {kPassword, true},          {"in side", true},     {"tab\tinside", true}, {"cr\rinside", true},
      {"p\u00e4ss\u00a0x", true}, {" lead", false},      {"trail ", false},     {"\ttab", false},
      {"two\nlines", false},      {"nbsp\u00a0", false}, {"\u3000ideo", false}, {"cr\r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rabbitmqctl_reads_password(c.password), c.readable) << c.password;

  // Such a password is left alone, and nothing runs: it would have to go on
  // a command line.
  SyncTest t;
  test::write_text(t.env, "RABBITMQ_PASSWORD=\" Sekr3t \"\n");
  EXPECT_TRUE(sync_rabbitmq_password(t.compose, t.env, t.data).ok());
  EXPECT_TRUE(t.docker.calls().empty());
  EXPECT_EQ(log_entries(t.data),
            std::vector<std::string>{
                "hub.start: RabbitMQ password sync skipped: RABBITMQ_PASSWORD in .env.dev begins or ends with white "
                "space or holds a line break, which rabbitmqctl cannot read from its standard input, and Hub never "
                "puts a password on a command line; so the RabbitMQ password was left alone."});
  EXPECT_EQ(read_text(desktop_log_path(t.data)).find("Sekr3t"), std::string::npos);
}

TEST(SyncRabbitmq, BrokerNotRunningOrNoPassword) {
  for (const FakeReply& running : {FakeReply{"false\n"}, FakeReply{"", "Error: No such object\n", 1}}) {
    SyncTest t;
    t.docker.answer({"inspect", "--type", "container", "--format", "{{.State.Running}}", "qz-hub-queue"}, {running});
    EXPECT_TRUE(sync_rabbitmq_password(t.compose, t.env, t.data).ok());
    EXPECT_EQ(t.docker.count({"exec"}), 0u);
  }
  SyncTest t;
  test::write_text(t.env, "POSTGRES_PASSWORD=x\n");
  EXPECT_TRUE(sync_rabbitmq_password(t.compose, t.env, t.data).ok());
  EXPECT_TRUE(t.docker.calls().empty());
}

}  // namespace
}  // namespace qz
