/*
 * Runs the two router removal functions against a fake docker engine with prepared replies, and
 * checks the returned error, the log text and whether `rm` was called. Both tests walk a table and
 * build a new RouterTest for each row, so that no reply, call count or log line carries over from
 * the row before.
 */
#include <gtest/gtest.h>

#include "core/hub_manager/traefik_files.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using test::FakeReply;
using test::read_text;

const std::string kEngine = "unix:///fake/docker.sock";

// Built by hand inside the loops rather than used as a TEST_F fixture, which would give one
// sandbox to the whole table.
struct RouterTest : DockerSandbox {
  fs::path data = sb.root() / "data";
  RouterTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
  }
  std::string log() const { return read_text(data / "logs/desktop.log"); }
};

TEST(RouterContainer, RemovalForRecreate) {
  const struct {
    FakeReply rm;
    std::string error;  // empty: success
    std::string logged;
  } cases[] = {
      {{"traefik\n", "", 0}, "", "hub.start: Removed existing Traefik container before recreate. traefik\n"},
      {{"", "", 0}, "", "hub.start: Removed existing Traefik container before recreate.\n"},
      {{"", "Error response from daemon: No such container: traefik", 1},
       "",
       "hub.start: Traefik recreate was requested, but no existing Traefik container was present.\n"},
      {{"", "", 3}, "Failed to remove the existing Traefik container before recreate (exit code 3).", ""},
      {{"", "conflict\n", 1}, "Failed to remove the existing Traefik container before recreate. conflict", ""},
  };
  for (const auto& c : cases) {
    RouterTest t;
    t.docker.answer({"rm", "-f", "-v", "traefik"}, {c.rm});
    const Status st = remove_traefik_for_recreate(t.data);
    // Success is mapped to an empty string, so one comparison checks both the outcome and the
    // exact wording.
    EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error);
    // The failing rows leave `logged` empty, which skips the log check.
    if (!c.logged.empty()) {
      EXPECT_NE(t.log().find(c.logged), std::string::npos) << t.log();
    }
  }
}

TEST(RouterContainer, OnlyAStoppedContainerIsRemoved) {
  // Written out in full, so the test also pins the command line that container_inspect_args
  // builds.
  const std::vector<std::string> inspect = {"inspect",           "--type", "container", "--format",
                                            "{{.State.Status}}", "traefik"};
  const struct {
    FakeReply inspect;
    bool removed;
    std::string error;
  } cases[] = {
      {{"running\n"}, false, ""},
      {{"restarting\n"}, false, ""},
      {{"exited\n"}, true, ""},
      {{"created\n"}, true, ""},
      {{"", "Error: NO SUCH OBJECT: traefik", 1}, false, ""},
      {{"", "permission denied", 1}, false, "Failed to inspect Traefik container state. permission denied"},
  };
  for (const auto& c : cases) {
    RouterTest t;
    t.docker.answer(inspect, {c.inspect});
    // Prepared for the rows that expect no removal too: a wrong call would then show in the count
    // below.
    t.docker.answer({"rm", "-f", "-v", "traefik"}, {FakeReply{"traefik\n"}});
    const Status st = remove_stopped_traefik(t.data);
    EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error) << c.inspect.stdout_text;
    EXPECT_EQ(t.docker.count({"rm", "-f", "-v", "traefik"}), c.removed ? 1u : 0u) << c.inspect.stdout_text;
    if (c.removed) {
      // Cuts the final line feed from the reply, as the code under test trims it: "exited\n" is
      // logged as state=exited.
      EXPECT_NE(t.log().find("Removing non-running Traefik container (state=" +
                             c.inspect.stdout_text.substr(0, c.inspect.stdout_text.size() - 1) +
                             ") to release host ports 80/443."),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qz
