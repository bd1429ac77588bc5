/*
 * Checks the status readers against a fake Docker client and engine: first the pure text functions
 * by table, then the inspect call and its exact arguments, then the choice between two container
 * names. Tests that run commands build their own ReaderTest, so containers, canned answers and
 * recorded calls never carry over from one to the next.
 */
#include "core/docker/container_readers.h"

#include <gtest/gtest.h>

#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

const std::string kEngine = "unix:///fake/docker.sock";

// A plain object rather than a gtest fixture, so that a table test can make a new one for each
// row. The same address goes into the environment and the fake, which ties the two together.
struct ReaderTest : test::DockerSandbox {
  ReaderTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
  }
};

TEST(StatusText, UsableAndState) {
  const struct {
    const char* text;
    bool usable;
    std::optional<std::string> state;
  } cases[] = {
      {"running:healthy", true, "running"},
      {"exited:none", true, "exited"},
      {"restarting", true, "restarting"},
      {":healthy", true, std::nullopt},
      {"", false, std::nullopt},
      {"Error: No such object: qz-hub", false, std::nullopt},
      {"running:Error", false, std::nullopt},
      {"no such object", true, "no such object"},  // exact case only
  };
  // The table holds usable texts that still have no state: ":healthy" passes the first check and
  // fails the second.
  for (const auto& c : cases) {
    EXPECT_EQ(status_text_usable(c.text), c.usable) << c.text;
    EXPECT_EQ(container_state_of(c.text), c.state) << c.text;
  }
}

TEST(InspectStatusHealth, ReadsTemplateOutputWhateverTheExit) {
  ReaderTest t;
  // Two states are queued for one container, and the two inspects below see them in that order,
  // "starting" and then "healthy".
  t.docker.add_container(kEngine, "qz-hub",
                         {{.status = "running", .health = "starting"}, {.status = "running", .health = "healthy"}});
  t.docker.add_container(kEngine, "qz-hub-db", {{.status = "exited"}});
  EXPECT_EQ(inspect_status_health("qz-hub"), "running:starting");
  EXPECT_EQ(inspect_status_health("qz-hub"), "running:healthy");
  EXPECT_EQ(inspect_status_health("qz-hub-db"), "exited:none");
  EXPECT_EQ(inspect_status_health("missing"), "");
  // From here the canned answer stands in for the container added above; its padding shows the
  // trimming, and exit 1 shows that the status is not consulted.
  t.docker.answer_prefix({"inspect"}, {{.stdout_text = "  Error response from daemon: boom \n", .exit = 1}});
  EXPECT_EQ(inspect_status_health("qz-hub"), "Error response from daemon: boom");
  EXPECT_EQ(t.docker.calls()[0].argv,
            (std::vector<std::string>{
                "inspect", "--type", "container", "--format",
                "{{.State.Status}}:{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}", "qz-hub"}));
}

TEST(ResolveContainerName, RunningFirstThenAnyExisting) {
  const struct {
    std::optional<std::string> current;  // status of qz-hub, none: absent
    std::optional<std::string> legacy;
    std::optional<std::string> expected;
    // One when the current name is running, since the legacy name is then not asked; two
    // otherwise.
    std::size_t inspects;
  } cases[] = {
      {"running", "running", "qz-hub", 1},
      {"exited", "running", "qz-os-hub", 2},
      {"exited", "created", "qz-hub", 2},
      {std::nullopt, "exited", "qz-os-hub", 2},
      {std::nullopt, std::nullopt, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that the counts below cover this row alone.
    ReaderTest t;
    if (c.current) t.docker.add_container(kEngine, "qz-hub", {{.status = *c.current}});
    if (c.legacy) t.docker.add_container(kEngine, "qz-os-hub", {{.status = *c.legacy}});
    EXPECT_EQ(resolve_container_name(HUB_CONTAINER_NAMES), c.expected);
    EXPECT_EQ(t.docker.count({"inspect"}), c.inspects);
    // The health poller asks this every cycle, and the legacy name is
    // missing nearly always: each read is one request of the engine, not a
    // search of its images, networks, volumes and plugins besides.
    std::size_t requests = 0;
    for (const test::FakeDockerCall& call : t.docker.calls()) requests += call.engine_requests.size();
    EXPECT_EQ(requests, c.inspects);
  }
}

}  // namespace
}  // namespace qz
