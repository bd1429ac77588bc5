#include "core/docker/docker_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/util/files.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using State = DockerAccessState;

const std::string kEngine = "unix:///fake/docker.sock";

// A sandbox whose stack engine is forced to kEngine, so that the access
// check runs exactly one docker process per check.
struct AccessTest : DockerSandbox {
  AccessTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
  }
};

// Signal and time-out keep their defaults, so the result reads as a run that ended by itself.
ProcessOutput exited(int code, std::string out, std::string err) {
  ProcessOutput p;
  p.exit_code = code;
  p.stdout_bytes = std::move(out);
  p.stderr_bytes = std::move(err);
  return p;
}

TEST(ClassifyDockerAccess, KeywordsDecideTheStateAndTextIsKeptAsIs) {
  // Matching ignores case, while the detail keeps the text's own case. A pipe address alone is not
  // enough: `docker_engine: something else happened` stays an error, and the same address with a
  // missing file or an expired semaphore means the daemon is unavailable. The row holding both
  // "connection refused" and "permission denied" fixes the order of the tests, daemon first. Empty
  // text gets a detail made from the exit code, with "None" where there is no code.
  const struct {
    std::string text;
    std::optional<int> code;
    State state;
    std::string detail;
  } cases[] = {
      {"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?", 1,
       State::daemon_unavailable,
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"},
      {"CANNOT CONNECT TO THE DOCKER DAEMON", 1, State::daemon_unavailable, "CANNOT CONNECT TO THE DOCKER DAEMON"},
      {"error during connect: open //./pipe/docker_engine: The System Cannot Find The File Specified.", 1,
       State::daemon_unavailable,
       "error during connect: open //./pipe/docker_engine: The System Cannot Find The File Specified."},
      {"open //./pipe/dockerDesktopLinuxEngine: The system cannot find the file specified.", 1,
       State::daemon_unavailable, "open //./pipe/dockerDesktopLinuxEngine: The system cannot find the file specified."},
      {R"(open \\.\pipe\docker_engine: the pipe has been ended)", 1, State::daemon_unavailable,
       R"(open \\.\pipe\docker_engine: the pipe has been ended)"},
      {"npipe:%2F%2F.%2Fpipe%2Fdocker_engine: the semaphore timeout period has expired", 1, State::daemon_unavailable,
       "npipe:%2F%2F.%2Fpipe%2Fdocker_engine: the semaphore timeout period has expired"},
      {"open //./pipe/docker_engine: something else happened", 1, State::error,
       "open //./pipe/docker_engine: something else happened"},
      {"dial tcp: connection refused; also permission denied", 1, State::daemon_unavailable,
       "dial tcp: connection refused; also permission denied"},
      {"Got permission denied while trying to connect to the Docker daemon socket", 1, State::permission_denied,
       "Got permission denied while trying to connect to the Docker daemon socket"},
      {"Access is denied.", 1, State::permission_denied, "Access is denied."},
      {"requested operation requires elevation", 1, State::permission_denied, "requested operation requires elevation"},
      {"", 1, State::error, "docker info failed with exit code 1"},
      {"", std::nullopt, State::error, "docker info failed with exit code None"},
      {"unknown flag: --bogus", 125, State::error, "unknown flag: --bogus"},
  };
  for (const auto& c : cases) {
    // Compares whole values, so a warning set on a failed outcome would also fail the case.
    EXPECT_EQ(classify_docker_access_error(c.text, c.code), (DockerAccess{c.state, c.detail})) << c.text;
  }
}

TEST(ClassifyDockerAccess, OneRunToOneState) {
  // No exit code is set here, which is why the expected detail ends in "None".
  ProcessOutput signalled;
  signalled.signal = 9;
  // A run cut off at its limit carries a signal as well. The signal alone gives error, so the
  // time-out has to be looked at first for this one to become daemon_unavailable. The 30 s in the
  // expected text is the limit in force, which this test leaves unchanged.
  ProcessOutput hung;
  hung.timed_out = true;
  hung.signal = 9;
  // Standard error comes before standard output and both lose their outer blanks: "\n first " and
  // "  second \n" become "first\nsecond", while the blank inside "Server:\n ERROR" stays. Among
  // runs that exit 0, a printed server version outweighs "permission denied" in a plugin warning.
  // Without a version the same words refuse access, and a harmless warning alone still counts as
  // available. Only ENOENT means not installed; EACCES is an error of its own.
  const struct {
    Result<ProcessOutput> run;
    DockerAccess expected;
  } cases[] = {
      {make_error(errno_text(ENOENT)), {State::not_installed, "Docker CLI was not found on PATH."}},
      {make_error(errno_text(EACCES)), {State::error, "Failed to run docker info: Permission denied (os error 13)"}},
      {exited(0, "Client:\n Context: default\nServer:\n Server Version: 28.1.1\n", ""),
       {State::available, std::nullopt}},
      {exited(0, "", "WARNING: No swap limit support"),
       {State::available, std::nullopt, "WARNING: No swap limit support"}},
      // A working engine beside a plugin the client cannot run.
      {exited(0, "Client:\n Plugins:\nServer:\n Containers: 3\n Server Version: 24.0.7\n",
              "WARNING: Plugin \"/usr/libexec/docker/cli-plugins/docker-x\" is not valid: failed to fetch metadata: "
              "fork/exec /usr/libexec/docker/cli-plugins/docker-x: permission denied"),
       {State::available, std::nullopt,
        "WARNING: Plugin \"/usr/libexec/docker/cli-plugins/docker-x\" is not valid: failed to fetch metadata: "
        "fork/exec /usr/libexec/docker/cli-plugins/docker-x: permission denied"}},
      {exited(0, "Client:\n", "permission denied while trying to connect to the Docker daemon socket"),
       {State::permission_denied, "permission denied while trying to connect to the Docker daemon socket\nClient:"}},
      {exited(0, "  Server:\n ERROR: Cannot connect to the Docker daemon\n", ""),
       {State::daemon_unavailable, "Server:\n ERROR: Cannot connect to the Docker daemon"}},
      {exited(1, "  second \n", "\n first "), {State::error, "first\nsecond"}},
      {exited(1, "", ""), {State::error, "docker info failed with exit code 1"}},
      {std::move(signalled), {State::error, "docker info failed with exit code None"}},
      {std::move(hung),
       {State::daemon_unavailable, "docker info did not finish within 30 s; the Docker daemon is not responding."}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_docker_info_run(c.run), c.expected) << c.expected.detail.value_or("-");
}

TEST(ClassifyDockerAccess, JsonForm) {
  // Comparing the dumped text checks the key order too, and that a missing detail is written as
  // null instead of being left out.
  EXPECT_EQ(docker_access_json({State::available, std::nullopt}).dump(), R"({"state":"available","detail":null})");
  EXPECT_EQ(docker_access_json({State::not_installed, "x"}).dump(), R"({"state":"not_installed","detail":"x"})");
  const std::pair<State, const char*> names[] = {{State::available, "available"},
                                                 {State::permission_denied, "permission_denied"},
                                                 {State::daemon_unavailable, "daemon_unavailable"},
                                                 {State::not_installed, "not_installed"},
                                                 {State::error, "error"}};
  for (const auto& [state, name] : names) EXPECT_EQ(docker_access_state_name(state), name);
}

TEST(DockerInfoCheck, EngineStatesThroughTheStandIn) {
  const struct {
    nlohmann::json engine;  // merged into the engine
    State state;
  } cases[] = {
      {nlohmann::json::object(), State::available},
      {{{"down", true}}, State::daemon_unavailable},
      {{{"permission_denied", true}}, State::permission_denied},
      {{{"info", {{"stdout", "Client:\n"}, {"stderr", "some other failure"}, {"exit", 1}}}}, State::error},
  };
  // The count of one below holds only if each row begins with an empty cache, hence a new sandbox
  // per row.
  for (const auto& c : cases) {
    AccessTest t;
    // The empty object changes nothing, so the first row asks a healthy engine. The last row
    // replaces the reply to `info` with a text that has no known keyword.
    t.docker.set_engine(kEngine, c.engine);
    const DockerAccess got = docker_info_check();
    EXPECT_EQ(got.state, c.state) << c.engine.dump() << " " << got.detail.value_or("");
    EXPECT_EQ(docker_available(), c.state == State::available);
    ASSERT_EQ(t.docker.count({"info"}), 1u);  // docker_available reused the outcome
    EXPECT_EQ(t.docker.calls()[0].docker_host, kEngine);
  }
}

TEST(DockerInfoCheck, OutcomeIsReusedForFiveSeconds) {
  AccessTest t;
  t.use_fake_clock();
  // The replies are used in order, so the second run of the client, whenever it comes, reports the
  // daemon as unreachable.
  t.docker.answer({"info"}, {{.stdout_text = "Server Version: 28\n"},
                             {.stderr_text = "Cannot connect to the Docker daemon", .exit = 1}});
  EXPECT_TRUE(docker_available());
  // At 4999 ms the outcome is still reused. One more millisecond makes its age exactly 5000 ms,
  // which already counts as expired.
  t.advance(Millis{4999});
  EXPECT_TRUE(docker_available());
  EXPECT_EQ(t.docker.count({"info"}), 1u);
  t.advance(Millis{1});
  EXPECT_EQ(docker_info_check().state, State::daemon_unavailable);
  EXPECT_EQ(t.docker.count({"info"}), 2u);
  // The failure is cached just the same.
  t.advance(Millis{4000});
  // The failure was stored at 5000 ms and the clock now stands at 9000 ms, so its age is 4000 ms.
  // Counting from the first run instead would have started a third one.
  EXPECT_FALSE(docker_available());
  EXPECT_EQ(t.docker.count({"info"}), 2u);
}

// A kept outcome vouches for the engine it came from: once the stack's
// Docker command asks another (a start chooses the engine afresh), the next
// question asks that one, and the other's kept outcome is no answer for it.
TEST(DockerInfoCheck, AnOutcomeIsReusedOnlyForTheEngineItAsked) {
  AccessTest t;
  t.use_fake_clock();
  const std::string other = "unix:///fake/other.sock";
  t.docker.add_engine(other);
  t.docker.set_engine(kEngine, {{"down", true}});
  EXPECT_EQ(docker_info_check().state, State::daemon_unavailable);
  t.sb.set_env("QZ_HUB_DOCKER_HOST", other);
  // One second is well within the reuse time, so only the changed address can explain the second
  // run.
  t.advance(Millis{1000});
  EXPECT_EQ(docker_info_check().state, State::available);
  // Answered from the outcome just stored for the new engine, which is why two runs are expected
  // in total and not three.
  EXPECT_TRUE(docker_available());
  const auto infos = t.docker.calls_starting({"info"});
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].docker_host, kEngine);
  EXPECT_EQ(infos[1].docker_host, other);
}

TEST(DockerInfoCheck, MissingClientIsNotInstalled) {
  AccessTest t;
  // With the program gone the run fails to start with ENOENT, the one start error that reads as
  // not installed.
  fs::remove(t.sb.bin() / "docker");
  t.sb.set_env("PATH", t.sb.bin().string());  // no system folders, no `which`
  EXPECT_EQ(docker_info_check(), (DockerAccess{State::not_installed, "Docker CLI was not found on PATH."}));
}

TEST(DockerInfoCheck, HangingClientIsCutOffByTheBound) {
  AccessTest t;
  waits().docker_access_check_limit = Millis{300};
  t.docker.set_engine(kEngine, {{"hang_seconds", 60}});
  const auto start = std::chrono::steady_clock::now();
  const DockerAccess got = docker_info_check();
  // Any time below 60 s proves that the client was stopped early; 45 s leaves ample room above the
  // 300 ms limit on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));  // the client hangs 60 s
  EXPECT_EQ(got.state, State::daemon_unavailable);
  // The limit is given in whole seconds, and 300 ms shows as 1 s, not as 0 s.
  EXPECT_EQ(got.detail, "docker info did not finish within 1 s; the Docker daemon is not responding.");
}

TEST(DockerGroupGid, GetentThenSocketGroupThenFixed) {
  enum class Getent { missing, answers, fails, garbage };
  // The group id may have blanks and a plus sign around it, so " +42 " gives 42. A value outside
  // 32 bits is no answer: -1 is below the range and 4294967296 is one above its maximum of
  // 4294967295. Such a line, like one without fields, moves on to the socket's group, and to 973
  // when there is no socket.
  const struct {
    Getent getent;
    std::string line;
    bool socket_exists;
    std::optional<std::uint32_t> expected;  // none: the socket file's group
  } cases[] = {
      {Getent::answers, "docker:x:998:alice,bob", true, 998},
      {Getent::answers, "docker:x: +42 :", false, 42},
      {Getent::answers, "docker:x:-1:", true, std::nullopt},
      {Getent::answers, "docker:x:4294967296:", false, 973},
      {Getent::garbage, "docker", true, std::nullopt},
      {Getent::fails, "", true, std::nullopt},
      {Getent::missing, "", true, std::nullopt},
      {Getent::missing, "", false, 973},
  };
  for (const auto& c : cases) {
    AccessTest t;
    const fs::path socket = t.sb.root() / "docker.sock";
    // Points docker_socket_path() into the sandbox, so the group read is that of a file this test
    // controls.
    t.sb.set_env("QZ_HUB_DOCKER_HOST", "unix://" + socket.string());
    // An ordinary empty file will do, because only its group matters here.
    if (c.socket_exists) test::write_text(socket, "");
    t.sb.set_env("PATH", t.sb.bin().string());  // the system's getent is out of reach
    // For the `fails` row the program is installed but no group is registered, unlike `missing`,
    // where it cannot be started at all.
    if (c.getent != Getent::missing) t.docker.install_getent();
    if (c.getent == Getent::answers || c.getent == Getent::garbage) t.docker.set_group("docker", c.line);
    struct stat st {};
    // The 0 is never compared: both rows expecting the socket's group create the file, as does the
    // garbage row, and the rows without a socket name a fixed id.
    const std::uint32_t socket_gid = ::stat(socket.c_str(), &st) == 0 ? st.st_gid : 0;
    EXPECT_EQ(docker_group_gid(), c.expected.value_or(socket_gid)) << c.line;
  }
}

TEST(ProbeDockerSocketIds, ContainerAnswerThenDesktopHints) {
  const std::uint32_t uid = ::getuid();
  const std::uint32_t gid = ::getgid();
  // An owner of 0 gives root with the group 998 from getent; owner 501 gives our own ids with the
  // socket's group 20, even where a Desktop folder exists, since hints count only after a failed
  // probe. One number, names or three fields are failed probes, and so is "0:0" with exit code 1.
  // That last row also shows that the host hint is case-sensitive: "Docker-Desktop" does not
  // match.
  const struct {
    test::FakeReply probe;
    std::optional<std::string> docker_host_env;  // the process's own DOCKER_HOST
    bool desktop_folder;
    DockerSocketIds expected;
  } cases[] = {
      {{.stdout_text = "0:0\n"}, std::nullopt, false, {0, 0, 998}},
      {{.stdout_text = " 501:20 \n"}, std::nullopt, true, {uid, gid, 20}},
      {{.stdout_text = "+501:+20"}, std::nullopt, false, {uid, gid, 20}},
      {{.stdout_text = "501\n"}, std::nullopt, false, {uid, gid, 998}},
      {{.stdout_text = "root:docker\n"}, std::nullopt, true, {0, 0, 998}},
      {{.stdout_text = "501:20:1\n"}, "unix:///Users/a/.docker/run/docker-desktop.sock", false, {0, 0, 998}},
      {{.stderr_text = "Unable to find image 'alpine:latest' locally", .exit = 125},
       std::nullopt,
       false,
       {uid, gid, 998}},
      {{.stdout_text = "0:0\n", .exit = 1}, "unix:///Users/a/.docker/run/Docker-Desktop.sock", false, {uid, gid, 998}},
  };
  for (const auto& c : cases) {
    AccessTest t;
    t.docker.install_getent();
    t.docker.set_group("docker", "docker:x:998:");
    t.docker.answer_prefix({"run"}, {c.probe});
    // This is only a hint for the fallback. The engine asked is still the forced one, as the
    // mounted path below shows.
    if (c.docker_host_env) t.sb.set_env("DOCKER_HOST", c.docker_host_env);
    if (c.desktop_folder) fs::create_directories(t.sb.home() / ".docker/desktop");
    EXPECT_EQ(probe_docker_socket_ids(), c.expected) << c.probe.stdout_text;
    const auto calls = t.docker.calls();
    ASSERT_FALSE(calls.empty());
    // The left side of the mount is the path from kEngine, while the path inside the container is
    // fixed. The mount is read-only because the container only reads the owner.
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"run", "--rm", "-v", "/fake/docker.sock:/var/run/docker.sock:ro",
                                                       "alpine", "stat", "-c", "%u:%g", "/var/run/docker.sock"}));
  }
}

// Both names of the backend and of the queue count in whatever status, but the database and tunnel
// containers do not.
TEST(AnyHubContainer, ExistsUnderEitherNameRunningOrNot) {
  const struct {
    std::vector<std::pair<std::string, std::string>> containers;  // name, status
    bool expected;
  } cases[] = {
      {{{"qz-hub", "exited"}}, true},
      {{{"qz-os-hub", "created"}}, true},
      {{{"qz-hub-queue", "running"}}, true},
      {{{"qz-os-hub-queue", "dead"}}, true},
      {{{"qz-hub-db", "running"}, {"qz-hub-tunnel", "running"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    AccessTest t;
    for (const auto& [name, status] : c.containers) t.docker.add_container(kEngine, name, {{.status = status}});
    EXPECT_EQ(any_hub_container_running(), c.expected) << testing::PrintToString(c.containers);
  }
  // An engine that cannot be asked reads as having no Hub container, so false does not prove that
  // none exists.
  AccessTest down;
  down.docker.set_engine(kEngine, {{"down", true}});
  EXPECT_FALSE(any_hub_container_running());
}

}  // namespace
}  // namespace qz
