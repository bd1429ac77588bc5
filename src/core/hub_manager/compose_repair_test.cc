/*
 * Exercises the repair of a Hub stack that fails to start: first the functions that read meaning
 * out of Docker's error text, then those that remove leftover containers, free host ports and
 * choose new ones. The text tests are tables of input and expected result. The others script the
 * replies of a fake docker client, run a repair function, then compare the recorded calls, the
 * returned status or the desktop log. Replies must be scripted before the function runs, and table
 * rows get a fresh sandbox because calls and log entries accumulate.
 */
#include "core/hub_manager/compose_repair.h"

#include <gtest/gtest.h>

#include "core/util/text.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using test::FakeReply;
using test::log_entries;
using Args = std::vector<std::string>;

const std::string kEngine = "unix:///fake/repair.sock";
// Three tab-separated columns; the listings in the tests below follow this layout. It has to equal
// the format the code under test passes, since the fake's answers are registered by argument list.
const std::string kPsFormat = "{{.ID}}\t{{.Names}}\t{{.Status}}";

Args ps_publish(int port) { return {"ps", "-a", "--format", kPsFormat, "--filter", "publish=" + std::to_string(port)}; }

// Created as a local variable under TEST, not through TEST_F, so that a test can build one per
// table row. The base class is built first, which lets the paths below come from its sb.
struct RepairTest : DockerSandbox {
  fs::path data = sb.data_dir();
  fs::path compose = sb.root() / "docker-compose.yml";
  fs::path env = sb.root() / ".env.dev";
  RepairTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    docker.set_compose_version("2.40.3");
    test::write_text(compose, "services: {}\n");
    // HTTPS_PORT is left out, so the HTTPS_PORT=443 expected after a port conflict does not come
    // from this file.
    test::write_text(env, "HTTP_PORT=80\n");
  }
  // Plain docker rm calls only. The take-down's compose rm starts with other arguments and stays
  // out, which the port-conflict test relies on.
  std::vector<Args> removals() const {
    std::vector<Args> found;
    for (test::FakeDockerCall& c : docker.calls_starting({"rm"})) found.push_back(std::move(c.argv));
    return found;
  }
};

// Every row goes through all four matchers, so a text that also falls into a second class fails.
// Matching ignores case but needs a full phrase: "already in use" alone is no conflict, it takes
// "by container" or "address". A config mount error needs both docker-config.json and a
// file-or-folder mismatch.
TEST(ComposeOutput, Classification) {
  const struct {
    std::string text;
    bool name, port, oci, config;
  } cases[] = {
      {"Error response from daemon: Conflict. The container name \"/qz-hub-db\" is already in use by container "
       "\"4f2\".",
       true, false, false, false},
      {"Conflict. The name Is Already In Use By Container abc", true, false, false, false},
      {"Bind for 0.0.0.0:443 failed: port is already allocated", false, true, false, false},
      {"listen tcp [::]:8443: bind: address already in use", false, true, false, false},
      {"Ports are not available: exposing port TCP 0.0.0.0:80", false, true, false, false},
      {"Error: ADDRESS ALREADY IN USE", false, true, false, false},
      {"OCI runtime create failed: runc create failed: unable to start container process", false, false, true, false},
      {"Error response from daemon: failed to create shim task: OCI runtime create failed", false, false, true, false},
      {"error mounting \"/data/.docker/docker-config.json\" to rootfs: not a directory", false, false, false, true},
      {"mount docker-config.json: Are you trying to mount a directory onto a file (or vice-versa)?", false, false,
       false, true},
      {"docker-config.json: Is A Directory", false, false, false, true},
      {"not a directory", false, false, false, false},
      {"docker-config.json: permission denied", false, false, false, false},
      {"port 80 is fine; already in use elsewhere", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_name_conflict_error(c.text), c.name) << c.text;
    EXPECT_EQ(is_port_conflict_error(c.text), c.port) << c.text;
    EXPECT_EQ(is_oci_runtime_error(c.text), c.oci) << c.text;
    EXPECT_EQ(is_docker_config_mount_error(c.text), c.config) << c.text;
  }
}

TEST(ComposeOutput, PortsToRelease) {
  const struct {
    std::string text;
    std::vector<std::uint16_t> ports;
  } cases[] = {
      {"Bind for 0.0.0.0:443 failed: port is already allocated", {443}},
      {"listen tcp [::]:8443: bind: address already in use", {8443}},
      {"driver failed programming external connectivity: 0.0.0.0:80->80/tcp", {80}},
      {"Error starting userland proxy: 0.0.0.0:8080->80/tcp port 443 busy", {80}},  // ":80" inside ":8080"
      {"something failed", {80, 443}},
      {"Bind for 0.0.0.0:+5001 failed", {5001}},
      {"Bind for 0.0.0.0:99999 failed and [::]:6543: in use", {6543}},
      {"0.0.0.0: [::]:abc 0.0.0.0:-80 then :443", {443}},
      {"bind\t0.0.0.0:5002\tfailed", {5002}},
      {"port 80 busy, 0.0.0.0:443x", {443}},
      {"PORT 80 in use", {80}},
  };
  for (const auto& c : cases) EXPECT_EQ(ports_to_release(c.text), c.ports) << c.text;
}

// The first line that, once trimmed, is exactly a known name wins, so warnings ahead of it are
// skipped. Case counts, and aarch64 is refused because the accepted spelling is arm64.
TEST(ComposeOutput, NodeArchLine) {
  const struct {
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"warning: slow start\narm64\n", "arm64"},
      {"aarch64", std::nullopt},
      {"  x64  ", "x64"},
      {"mips64el\nx64", "mips64el"},
      {"", std::nullopt},
      {"X64", std::nullopt},
      {"x64 arm64", std::nullopt},
      {"\r\ns390x\r\n", "s390x"},
      {"loong64", "loong64"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_arch_line(c.output), c.want) << c.output;
}

// Case is ignored, but the whole name must match and spaces are not trimmed.
TEST(ComposeOutput, StackContainerNamesAreExact) {
  for (const char* name : {"qz-hub", "QZ-HUB-DB", "traefik", "Traefik", "hub-tailscale", "qz-os-hub-queue"}) {
    EXPECT_TRUE(is_stack_container_name(name)) << name;
  }
  for (const char* name : {"web", "my-traefik", "traefik2", "qz-hub-db-old", " qz-hub", ""}) {
    EXPECT_FALSE(is_stack_container_name(name)) << name;
  }
}

// A failing compose down is logged and still counts as success. The command's output is appended
// to the log line, and an empty output leaves no trailing space.
TEST(ComposeRepair, CleanupStaleContainers) {
  const struct {
    FakeReply down;
    std::string logged;
  } cases[] = {
      {{"", "Container qz-hub Removed\n", 0},
       "hub.cleanup: Stale container cleanup succeeded. Container qz-hub Removed"},
      {{"", "", 0}, "hub.cleanup: Stale container cleanup succeeded."},
      {{"", "network in use\n", 1},
       "hub.cleanup: Stale container cleanup returned non-zero (non-fatal). network in use"},
  };
  for (const auto& c : cases) {
    RepairTest t;
    t.docker.set_compose_reply("down", c.down);
    EXPECT_TRUE(cleanup_stale_containers(t.compose, t.env, t.data).ok());
    EXPECT_EQ(log_entries(t.data),
              (std::vector<std::string>{"hub.cleanup: Cleaning up stale containers before start.", c.logged}));
    const std::vector<test::FakeDockerCall> calls = t.docker.calls();
    // Which data folder made the stack is asked; which containers hold each
    // named volume (this folder's mark them before they go); the stack's
    // volumes are looked at; the containers go with their anonymous volumes
    // first, then down.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_TRUE(calls[0].argv.back().starts_with("[{{json .Names}},{{json (.Label ")) << calls[0].argv.back();
    EXPECT_EQ(Args(calls[1].argv.begin(), calls[1].argv.begin() + 4),
              (Args{"ps", "-a", "--filter", "volume=qz_hub_pgdata"}));
    EXPECT_EQ(Args(calls[2].argv.begin(), calls[2].argv.begin() + 4),
              (Args{"ps", "-a", "--filter", "volume=hub_tailscale_state"}));
    EXPECT_EQ(Args(calls[3].argv.end() - 2, calls[3].argv.end()), (Args{"--format", "{{.Mounts}}"}));
    // Compared from the end, because the options of compose itself come first. Here --volumes
    // takes anonymous volumes only, and down carries no such flag, so the named database volume
    // survives.
    EXPECT_EQ(Args(calls[4].argv.end() - 4, calls[4].argv.end()), (Args{"rm", "--stop", "--force", "--volumes"}));
    EXPECT_EQ(Args(calls[5].argv.end() - 2, calls[5].argv.end()), (Args{"down", "--remove-orphans"}));
  }
}

// Unlike a non-zero exit, a client that cannot be started at all is an error, and the same text is
// both returned and logged.
TEST(ComposeRepair, CleanupWithoutDocker) {
  RepairTest t;
  fs::remove(t.sb.bin() / "docker");
  t.sb.set_env("PATH", t.sb.bin().string());  // never the machine's own client
  const Status st = cleanup_stale_containers(t.compose, t.env, t.data);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("Failed to run cleanup compose down: ")) << st.error();
  EXPECT_EQ(log_entries(t.data).back(), "hub.cleanup: " + st.error());
}

TEST(ComposeRepair, PortPublishersOnlyTheStacksOwn) {
  // b2 and e5 are not stack names, c3 is running, and the last two qz-hub-queue rows lack an id or
  // a status. d4 is running too, but as the router it goes when the flag is true. f6 matches
  // through the second of its comma-separated names, and h8 shows that extra columns are ignored.
  const std::string listing =
      "a1\ttraefik\tExited (0) 2 hours ago\n"
      "b2\tweb\tExited (1) 3 days ago\n"
      "c3\tqz-hub-db\tUp 5 minutes (healthy)\n"
      "d4\tTraefik\tUp 2 minutes\n"
      "e5\tmy-traefik\tCreated\n"
      "f6\tproxy, QZ-HUB\tcreated\n"
      "\tqz-hub-queue\tExited (0)\n"
      "g7\tqz-hub-queue\n"
      "h8\tqz-os-hub-queue\tExited (137)\textra\tfields\n";
  const struct {
    bool include_running_traefik;
    std::vector<std::string> removed;
  } cases[] = {{false, {"a1", "f6", "h8"}}, {true, {"a1", "d4", "f6", "h8"}}};
  for (const auto& c : cases) {
    RepairTest t;
    t.docker.answer(ps_publish(80), {FakeReply{listing}});
    t.docker.answer_prefix({"rm", "-f"}, {FakeReply{}});
    EXPECT_TRUE(remove_port_publishers(80, t.data, c.include_running_traefik).ok());
    std::vector<Args> want;
    for (const std::string& id : c.removed) want.push_back({"rm", "-f", "-v", id});
    EXPECT_EQ(t.removals(), want);
  }
  RepairTest t;
  t.docker.answer(ps_publish(443), {FakeReply{"a1\ttraefik\tExited (0) 2 hours ago\n"}});
  // A container that cannot be removed is logged and passed over; the call still succeeds.
  t.docker.answer({"rm", "-f", "-v", "a1"}, {FakeReply{"", "conflict: busy\n", 1}});
  EXPECT_TRUE(remove_port_publishers(443, t.data, false).ok());
  EXPECT_EQ(log_entries(t.data),
            (std::vector<std::string>{
                "hub.start: Removing container a1 (traefik, Exited (0) 2 hours ago) to release host port 443.",
                "hub.start: Failed to remove container a1 publishing port 443 (non-fatal). conflict: busy"}));
}

// A listing that exits non-zero is absorbed and removes nothing, while a docker client that cannot
// be run gives an error.
TEST(ComposeRepair, PortPublishersListingFailures) {
  RepairTest failing;
  failing.docker.answer(ps_publish(80), {FakeReply{"", "Cannot connect to the Docker daemon\n", 1}});
  EXPECT_TRUE(remove_port_publishers(80, failing.data, true).ok());
  EXPECT_TRUE(failing.removals().empty());

  RepairTest missing;
  fs::remove(missing.sb.bin() / "docker");
  missing.sb.set_env("PATH", missing.sb.bin().string());
  const Status st = remove_port_publishers(80, missing.data, true);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("Failed to list containers publishing host port 80: ")) << st.error();
}

// A running or restarting container is left alone, and a missing one is already the wanted result.
// Other inspect failures are returned, and so is a failed removal, which remove_port_publishers
// would only log.
TEST(ComposeRepair, RemoveNonRunningContainer) {
  const Args inspect = {"inspect", "--type", "container", "--format", "{{.State.Status}}", "qz-hub-queue"};
  const struct {
    FakeReply inspect;
    FakeReply rm;
    bool removed;
    std::string error;  // empty: success
  } cases[] = {
      {{"running\n"}, {}, false, ""},
      {{"Restarting\n"}, {}, false, ""},
      {{"", "Error: No such container: qz-hub-queue\n", 1}, {}, false, ""},
      {{"", "Error response from daemon: No such container: qz-hub-queue\n", 1}, {}, false, ""},
      {{"", "permission denied\n", 1}, {}, false, "Failed to inspect qz-hub-queue container state. permission denied"},
      {{"exited\n"}, {"qz-hub-queue\n"}, true, ""},
      {{"created\n"},
       {"", "removal in progress\n", 1},
       true,
       "Failed to remove non-running qz-hub-queue container. removal in progress"},
  };
  for (const auto& c : cases) {
    RepairTest t;
    t.docker.answer(inspect, {c.inspect});
    // Scripted for the rows that expect no removal as well; the count of removals below is what
    // proves that none was tried.
    t.docker.answer({"rm", "-f", "-v", "qz-hub-queue"}, {c.rm});
    const Status st = remove_non_running_container(t.data, "qz-hub-queue", "5001");
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << c.inspect.stdout_text << c.inspect.stderr_text;
    EXPECT_EQ(t.removals().size(), c.removed ? 1u : 0u);
    if (c.removed) {
      EXPECT_EQ(log_entries(t.data).at(0), "hub.start: Removing non-running qz-hub-queue container (state=" +
                                               std::string(trim(c.inspect.stdout_text)) +
                                               ") to release host ports 5001.");
    }
  }
}

// Follows the whole chain: the error names 443, its running router a1 is removed while the foreign
// b2 stays, the service states are checked, the clean-up runs, and only then are the ports
// resolved again.
TEST(ComposeRepair, HandlePortConflictReleasesAndReResolves) {
  RepairTest t;
  t.docker.answer(ps_publish(443), {FakeReply{"a1\ttraefik\tUp 3 hours\nb2\tweb\tExited (0)\n"}});
  t.docker.answer({"rm", "-f", "-v", "a1"}, {FakeReply{"a1\n"}});
  // By now the router has been removed by id, so a missing container must not stop the chain.
  t.docker.answer({"inspect", "--type", "container", "--format", "{{.State.Status}}", "traefik"},
                  {FakeReply{"", "Error: No such container: traefik\n", 1}});
  for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-os-hub-queue"}) {
    t.docker.answer({"inspect", "--type", "container", "--format", "{{.State.Status}}", name},
                    {FakeReply{"running\n"}});
  }
  t.docker.answer_prefix({"ps", "--format", "{{.Ports}}"}, {FakeReply{""}});
  // Port 80 is taken on the host: the resolver moves it.
  const PortProbe probe = [](std::uint16_t port) -> std::optional<std::string> {
    if (port == 80) return "Address already in use (os error 98)";
    return std::nullopt;
  };
  handle_port_conflict(t.compose, t.env, t.data, "Bind for 0.0.0.0:443 failed: port is already allocated", probe);

  // The publishers' search, the clean-up's question of which data folder
  // made the stack, its look at which containers hold the two named
  // volumes, and the take-down's look at the stack's volumes.
  EXPECT_EQ(t.docker.count({"ps", "-a"}), 5u);
  EXPECT_EQ(t.docker.count({"ps", "-a", "--no-trunc"}), 1u);
  EXPECT_EQ(t.removals(), (std::vector<Args>{{"rm", "-f", "-v", "a1"}}));
  // The router's state, then the three services' above.
  EXPECT_EQ(t.docker.count({"inspect", "--type", "container", "--format", "{{.State.Status}}"}), 4u);
  const std::vector<std::string> entries = log_entries(t.data);
  ASSERT_FALSE(entries.empty());
  const std::string& last = entries.back();
  EXPECT_TRUE(last.starts_with("hub.start: Port re-resolution after bind conflict:\n  INFO: Port 80 (HTTP_PORT)"))
      << last;
  // The probe refuses only port 80, so HTTP_PORT moves to 8880 and HTTPS_PORT keeps 443.
  EXPECT_NE(last.find("\n  HTTP_PORT=8880"), std::string::npos) << last;
  EXPECT_NE(last.find("\n  HTTPS_PORT=443"), std::string::npos) << last;
  EXPECT_EQ(last.find("API_PORT"), std::string::npos) << last;
  EXPECT_NE(std::find(entries.begin(), entries.end(), "hub.cleanup: Cleaning up stale containers before start."),
            entries.end());
}

// Without docker, both the publisher search and the clean-up return errors, as tested above. The
// function returns nothing, so the last log entry is the proof that it still reached the port
// resolution. The text names no port, which makes 80 and 443 the ones to release.
TEST(ComposeRepair, HandlePortConflictAbsorbsEveryFailure) {
  RepairTest t;
  fs::remove(t.sb.bin() / "docker");
  t.sb.set_env("PATH", t.sb.bin().string());
  handle_port_conflict(t.compose, t.env, t.data, "no port named", [](std::uint16_t) { return std::nullopt; });
  const std::vector<std::string> entries = log_entries(t.data);
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().starts_with("hub.start: Port re-resolution after bind conflict")) << entries.back();
}

}  // namespace
}  // namespace qz
