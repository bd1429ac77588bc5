// The stand-in's own contract: later tests rely on it failing loudly and on
// its sequences, filters and engines behaving like Docker's.
#include "tests/support/fake_docker/fake_docker.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/util/process.h"
#include "tests/support/sandbox.h"

namespace qz::test {
namespace {

// An exit of -1 means the program could not be run or left no exit code. No test here expects -1,
// so such a run fails its exit check instead of passing by accident.
struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// Folds both layers of failure into one value: a run that could not happen puts its error text in
// err, where the tests' failure messages print it. The limit of 20 s only stops a stuck child from
// blocking the suite. Callers that need to tell a timeout from an ordinary failure must use
// run_process directly, since timed_out is dropped here.
Outcome docker(const std::vector<std::string>& args, EnvEdits env = {}, const std::string& program = "docker") {
  Result<ProcessOutput> r = run_process(program, args, {.env = std::move(env), .time_limit = Millis{20000}});
  if (!r.ok()) return Outcome{.exit = -1, .out = "", .err = r.error()};
  return Outcome{.exit = r->exit_code.value_or(-1), .out = r->stdout_text(), .err = r->stderr_text()};
}

// The order of the members matters: fake is built from the folders of sb, so sb has to be declared
// first, and it is then also destroyed last. GoogleTest builds a new fixture for each test, so
// logs, rules and engines do not carry over between tests.
class FakeDockerTest : public ::testing::Test {
 protected:
  Sandbox sb;
  FakeDocker fake{sb.bin(), sb.root() / "fake"};
  const std::string host = "unix:///fake/engine.sock";
};

TEST_F(FakeDockerTest, UnknownCallsFailWith97AndAreStillLogged) {
  // The engine is reachable on purpose. Otherwise a failure could stem from the missing engine and
  // not from the unknown call.
  fake.add_engine(host);
  const std::vector<std::vector<std::string>> unknown = {
      {},
      {"frobnicate"},
      {"info", "--format", "{{.Unknown}}"},
      {"ps"},                               // table output is not modelled
      {"ps", "-q", "--filter", "label=x"},  // unknown filter
      {"inspect", "--format", "{{.Name}}", "qz-hub"},
      {"compose", "up", "-d"},
      {"-H", "tcp://x", "info"},
  };
  for (const auto& args : unknown) {
    const Outcome r = docker(args, {{"DOCKER_HOST", host}});
    EXPECT_EQ(r.exit, 97) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("no scripted answer"), std::string::npos) << r.err;
  }
  // One record per call, the one with no arguments at all included.
  EXPECT_EQ(fake.calls().size(), unknown.size());
  // Unknown even when the engine is down: the call is judged first.
  fake.set_engine(host, {{"down", true}});
  EXPECT_EQ(docker({"frobnicate"}, {{"DOCKER_HOST", host}}).exit, 97);
}

TEST_F(FakeDockerTest, LogsArgvEnvironmentAndFolder) {
  fake.set_compose_version("2.40.3");
  const Outcome r = docker({"compose", "version", "--short"}, {{"DOCKER_HOST", "tcp://h:1"}, {"ENV_FILE", "/e/.env"}});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "2.40.3\n");
  // The variables are removed explicitly because the child would otherwise take over whatever the
  // test process has in its own environment. The log must then show nullopt, which differs from a
  // variable set to an empty string.
  docker({"compose", "version", "--short"}, {{"DOCKER_HOST", std::nullopt}, {"ENV_FILE", std::nullopt}});
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"compose", "version", "--short"}));
  EXPECT_EQ(calls[0].docker_host, "tcp://h:1");
  EXPECT_EQ(calls[0].env_file, "/e/.env");
  // No folder is passed to run_process, so the child is expected to run in the test's own current
  // folder.
  EXPECT_EQ(calls[0].cwd, fs::current_path().string());
  EXPECT_EQ(calls[1].docker_host, std::nullopt);
  EXPECT_EQ(calls[1].env_file, std::nullopt);
  // The prefix is compared by whole arguments, so one word is enough to match both logged calls.
  EXPECT_EQ(fake.count({"compose"}), 2u);
  // A prefix as long as the arguments matches them; a longer one does not.
  EXPECT_EQ(fake.calls_starting({"compose", "version", "--short"}).size(), 2u);
  EXPECT_TRUE(fake.calls_starting({"compose", "version", "--short", "x"}).empty());
  EXPECT_TRUE(fake.calls_starting({"compose"}, "getent").empty());
  fake.clear_calls();
  EXPECT_TRUE(fake.calls().empty());
}

// A secret handed to a container by name (`-e NAME`) is logged with the
// value the client holds, which the engine would pass on; only the options
// before the container or image count.
TEST_F(FakeDockerTest, LogsTheVariablesHandedOnByName) {
  // One default reply per command is all the scripting needed, as the test reads only the log and
  // ignores the exit codes.
  fake.answer_prefix({"exec"}, {FakeReply{}});
  fake.answer_prefix({"run"}, {FakeReply{}});
  const EnvEdits env = {{"PW", "s3cret"}, {"GONE", std::nullopt}};
  // PW is logged with its value and GONE as nullopt, because the client has no value for it. SET=v
  // carries its value inline and is not handed on by name, and LATE comes after the container db,
  // so it belongs to the command run inside.
  docker({"exec", "-d", "-e", "PW", "--env", "GONE", "-e", "SET=v", "db", "sh", "-c", "x", "-e", "LATE"}, env);
  docker({"run", "--rm", "-v", "a:/b", "-e", "PW", "--network", "n", "img", "-e", "PW"}, env);
  // The container name comes first here, so the -e after it is an argument of the command and
  // nothing is logged as handed on.
  docker({"exec", "db", "-e", "PW"}, env);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  using Passed = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(calls[0].passed_env, (Passed{{"PW", "s3cret"}, {"GONE", std::nullopt}}));
  EXPECT_EQ(calls[1].passed_env, (Passed{{"PW", "s3cret"}}));
  EXPECT_EQ(calls[2].passed_env, Passed{});
}

TEST_F(FakeDockerTest, EnginesAreChosenByDockerHost) {
  fake.add_engine(host, "27.3.1");
  // Names the engine that answers when DOCKER_HOST is unset, which the second case below relies
  // on.
  fake.edit([](nlohmann::json& s) { s["default_host"] = "unix:///default.sock"; });
  fake.add_engine("unix:///default.sock", "26.0.0");
  fake.add_engine("unix:///refused.sock");
  fake.set_engine("unix:///refused.sock", {{"permission_denied", true}});
  const struct {
    std::optional<std::string> docker_host;
    int exit;
    std::string out_or_err;
  } cases[] = {
      {host, 0, "27.3.1\n"},
      {std::nullopt, 0, "26.0.0\n"},
      {"unix:///nobody.sock", 1,
       "Cannot connect to the Docker daemon at unix:///nobody.sock. Is the docker daemon running?\n"},
      {"unix:///refused.sock", 1, "permission denied while trying to connect"},
  };
  for (const auto& c : cases) {
    const Outcome r = docker({"version", "--format", "{{.Server.Version}}"}, {{"DOCKER_HOST", c.docker_host}});
    EXPECT_EQ(r.exit, c.exit) << c.docker_host.value_or("<unset>");
    // Only part of the text is compared, since the permission message is longer than the piece
    // given in the table. Successful calls are checked on stdout and failed ones on stderr.
    EXPECT_NE((c.exit == 0 ? r.out : r.err).find(c.out_or_err), std::string::npos) << r.out << r.err;
  }
}

TEST_F(FakeDockerTest, RulesComeFirstAndStepThroughTheirReplies) {
  fake.add_engine(host);
  // Two replies form a sequence, and the last one repeats once it is reached: three calls give
  // exit 0, 3 and 3. The second reply sets only stderr, hence the empty stdout expected for it.
  fake.answer({"info"}, {{.stdout_text = "first"}, {.stderr_text = "second", .exit = 3}});
  // No engine is added for this host, yet the call is answered below, which shows that rules are
  // consulted before an engine is looked up.
  fake.answer_prefix({"info"}, {{.stdout_text = "other host"}}, {.docker_host = "tcp://elsewhere:2375"});
  const std::vector<std::pair<int, std::string>> expected = {{0, "first"}, {3, ""}, {3, ""}};
  for (const auto& [exit, out] : expected) {
    const Outcome r = docker({"info"}, {{"DOCKER_HOST", host}});
    EXPECT_EQ(r.exit, exit);
    EXPECT_EQ(r.out, out);
  }
  // The extra arguments rule out the exact rule for info, so only the prefix rule tied to this
  // host can give the answer.
  EXPECT_EQ(docker({"info", "-f", "x"}, {{"DOCKER_HOST", "tcp://elsewhere:2375"}}).out, "other host");
  // Rewinds the sequences but keeps the rules: the exact rule had been stuck on its second reply
  // and now starts again with its first.
  fake.reset_sequences();
  EXPECT_EQ(docker({"info"}, {{"DOCKER_HOST", host}}).out, "first");
  // A rule placed before the earlier ones answers in their stead.
  fake.answer_prefix({"info"}, {{.stdout_text = "placed first"}}, {.before_earlier = true});
  EXPECT_EQ(docker({"info"}, {{"DOCKER_HOST", host}}).out, "placed first");
}

TEST_F(FakeDockerTest, ContainerStatesAdvanceOnInspectOnly) {
  fake.add_engine(host);
  fake.add_container(host, "qz-hub",
                     {{.status = "running", .health = "starting"}, {.status = "running", .health = "healthy"}},
                     "0.0.0.0:5002->5002/tcp");
  // This container has a status but no health, so the template below has to take its else branch
  // and print none.
  fake.add_container(host, "qz-hub-db", {{.status = "exited", .exit_code = 1}});
  const std::string tmpl = "{{.State.Status}}:{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}";
  const EnvEdits env = {{"DOCKER_HOST", host}};
  // Listings do not move the sequence.
  EXPECT_EQ(docker({"ps", "--format", "{{.Ports}}", "--filter", "status=running"}, env).out,
            "0.0.0.0:5002->5002/tcp\n");
  // The first inspect still sees the first step, although a listing ran before it; had ps moved
  // the sequence, this would already print healthy. The second inspect reaches the last step and
  // the third stays on it.
  EXPECT_EQ(docker({"inspect", "--format", tmpl, "qz-hub"}, env).out, "running:starting\n");
  EXPECT_EQ(docker({"inspect", "--format", tmpl, "qz-hub"}, env).out, "running:healthy\n");
  EXPECT_EQ(docker({"inspect", "--format", tmpl, "qz-hub"}, env).out, "running:healthy\n");
  EXPECT_EQ(docker({"inspect", "--format", tmpl, "qz-hub-db"}, env).out, "exited:none\n");
  // An unknown name is a scripted outcome with Docker's own message and exit 1, not the 97 of an
  // unmodelled call.
  const Outcome missing = docker({"inspect", "--format", tmpl, "nope"}, env);
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.err, "Error: No such object: nope\n");
}

TEST_F(FakeDockerTest, ListingFiltersAreAnchoredRegularExpressions) {
  fake.add_engine(host);
  fake.add_container(host, "qz-hub-db", {{.status = "exited"}});
  fake.add_container(host, "qz-hub", {{}});
  fake.add_network(host, "qz-hub_network");
  fake.add_volume(host, "qz_hub_pgdata");
  const EnvEdits env = {{"DOCKER_HOST", host}};
  // Without anchors the pattern qz-hub also finds qz-hub-db, which gives 2 lines; with ^ and $ it
  // finds 1. A filter that matches nothing prints no line and still exits with 0.
  const struct {
    std::vector<std::string> args;
    std::size_t lines;
  } cases[] = {
      {{"ps", "-aq", "--filter", "name=^qz-hub$"}, 1},
      {{"ps", "-aq", "--filter", "name=qz-hub"}, 2},
      {{"ps", "-q", "--filter", "name=^qz-hub-db$"}, 0},  // stopped, no -a
      {{"ps", "-aq", "--filter", "name=^qz-os-hub$"}, 0},
      {{"network", "ls", "-q", "--filter", "name=^qz-hub_network$"}, 1},
      {{"network", "ls", "-q", "--filter", "name=^qz-os-hub_network$"}, 0},
      {{"volume", "ls", "-q", "--filter", "name=^qz_hub_pgdata$"}, 1},
  };
  for (const auto& c : cases) {
    const Outcome r = docker(c.args, env);
    EXPECT_EQ(r.exit, 0) << r.err;
    // With -q each match is one line, so counting the line ends gives the number of matches, and
    // empty output counts as 0.
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines)
        << testing::PrintToString(c.args);
  }
}

// A label filter matches the key, and its value when one is given, never
// text inside another label's value.
TEST_F(FakeDockerTest, VolumeLabelFiltersMatchWholeLabels) {
  fake.add_engine(host);
  fake.add_volume(host, "anon", {{"com.docker.volume.anonymous", ""}});
  // The value contains another label's key after a comma. A search through the joined label text
  // would list this volume for that key, while a comparison of whole labels does not.
  fake.add_volume(host, "named", {{"note", "x,com.docker.volume.anonymous"}});
  fake.add_volume(host, "bare");
  const EnvEdits env = {{"DOCKER_HOST", host}};
  // The filter note=x finds nothing because the full value is longer, and only the complete value
  // finds named. In the listing, a label with an empty value keeps its equals sign, and a volume
  // without labels ends right after the tab.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"volume", "ls", "--filter", "label=com.docker.volume.anonymous", "--format", "{{.Name}}"}, "anon\n"},
      {{"volume", "ls", "--filter", "label=note=x", "--format", "{{.Name}}"}, ""},
      {{"volume", "ls", "--filter", "label=note=x,com.docker.volume.anonymous", "--format", "{{.Name}}"}, "named\n"},
      {{"volume", "ls", "--format", "{{.Name}}\t{{.Labels}}"},
       "anon\tcom.docker.volume.anonymous=\nnamed\tnote=x,com.docker.volume.anonymous\nbare\t\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = docker(c.args, env);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
}

TEST_F(FakeDockerTest, ContextsListAndInspectLikeTheClient) {
  fake.add_context("colima", "unix:///colima.sock");
  // The default context is listed first without having been added.
  EXPECT_EQ(docker({"context", "ls", "--format", "{{.Name}}"}).out, "default\ncolima\n");
  const Outcome found = docker({"context", "inspect", "colima"});
  // The client prints an array even for a single context, hence the index 0 below.
  const auto doc = nlohmann::json::parse(found.out);
  EXPECT_EQ(doc[0]["Endpoints"]["docker"]["Host"], "unix:///colima.sock");
  const Outcome missing = docker({"context", "inspect", "nope"});
  EXPECT_EQ(missing.exit, 1);
  // A failed inspect still prints an empty array, so callers must go by the exit code and not by
  // whether the output parses.
  EXPECT_EQ(missing.out, "[]\n");
}

TEST_F(FakeDockerTest, HangingCallIsKilledByTheCallersBound) {
  fake.add_engine(host);
  fake.set_engine(host, {{"hang_seconds", 60}});
  const auto start = std::chrono::steady_clock::now();
  // Calls run_process directly because the docker helper has a fixed limit of 20 s and drops the
  // timed_out flag. A timeout counts as a completed run, so ok() holds and the flag tells what
  // happened.
  Result<ProcessOutput> r =
      run_process("docker", {"info"}, {.env = {{"DOCKER_HOST", host}}, .time_limit = Millis{300}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  // The margin over the 300 ms limit is wide so that a slow machine does not fail the test, yet 45
  // s stays below the 60 s hang, so waiting for the hang to end would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));  // it hangs 60 s
}

TEST_F(FakeDockerTest, GetentAnswersScriptedGroups) {
  fake.install_getent();
  fake.set_group("docker", "docker:x:998:alice");
  const Outcome found = docker({"group", "docker"}, {}, "getent");
  EXPECT_EQ(found.exit, 0);
  EXPECT_EQ(found.out, "docker:x:998:alice\n");
  // A group that was not scripted gives exit 2, as getent does for a missing key. Asking for
  // another database is an unmodelled call and gives 97.
  EXPECT_EQ(docker({"group", "wheel"}, {}, "getent").exit, 2);
  EXPECT_EQ(docker({"passwd", "root"}, {}, "getent").exit, 97);
  // The passwd call does not begin with group, so only two of the three calls are counted.
  EXPECT_EQ(fake.count({"group"}, "getent"), 2u);
}

TEST_F(FakeDockerTest, PsFilterValuesOfOneKeyAreAlternatives) {
  fake.add_engine(host);
  fake.add_container(host, "traefik", {{.status = "running"}}, "0.0.0.0:80->80/tcp");
  fake.add_container(host, "qz-hub", {{.status = "restarting"}}, "0.0.0.0:5002->5002/tcp");
  fake.add_container(host, "qz-hub-db", {{.status = "exited"}}, "0.0.0.0:6543->5432/tcp");
  fake.add_container(host, "my-traefik", {{.status = "running"}}, "0.0.0.0:81->80/tcp");
  // Values of one key are alternatives, but different keys must all hold. The names admit traefik,
  // qz-hub and qz-hub-db; the status then drops qz-hub-db, which has exited, and the anchors keep
  // out my-traefik, which is running.
  const Outcome r =
      docker({"ps", "--format", "{{.Names}}", "--filter", "name=^traefik$", "--filter", "name=^qz-hub$", "--filter",
              "name=^qz-hub-db$", "--filter", "status=running", "--filter", "status=restarting"},
             {{"DOCKER_HOST", host}});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "traefik\nqz-hub\n");
}

TEST_F(FakeDockerTest, DesktopRestart) {
  // Succeeds without any scripting.
  EXPECT_EQ(docker({"desktop", "restart"}).exit, 0);
  fake.edit([](nlohmann::json& s) { s["desktop"] = {{"exit", 3}}; });
  EXPECT_EQ(docker({"desktop", "restart"}).exit, 3);
  // Replaces the whole desktop entry, so the exit code 3 set before is gone and does not mix with
  // this state.
  fake.edit([](nlohmann::json& s) { s["desktop"] = {{"missing", true}}; });
  const Outcome missing = docker({"desktop", "restart"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_NE(missing.err.find("'desktop' is not a docker command"), std::string::npos);
  EXPECT_EQ(docker({"desktop", "start"}).exit, 97);
  // All four calls are counted, the failed and the unknown one included.
  EXPECT_EQ(fake.count({"desktop"}), 4u);
}

}  // namespace
}  // namespace qz::test
