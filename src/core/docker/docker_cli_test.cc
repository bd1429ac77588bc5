#include "core/docker/docker_cli.h"

#include <gtest/gtest.h>

#include "core/docker/docker_engine.h"
#include "core/platform/paths.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;

PinnedDockerEngine pinned(const std::string& host) {
  return PinnedDockerEngine{.docker_host = host,
                            .kind = DockerEngineKind::other,
                            .context_name = std::nullopt,
                            .reason = "earlier run",
                            .selected_at = 1700000000,
                            .path_style = std::nullopt};
}

// Writes the pin file directly, as if left by an earlier process, so nothing enters this process's
// selection.
void write_pin(const DockerSandbox& t, const std::string& host) {
  test::write_text(pinned_engine_path(t.sb.data_dir()), pinned_engine_json(pinned(host)));
}

TEST(ResolveDockerHost, TakesSelectionThenOverrideThenFreshChoiceThenPin) {
  enum Source { selection = 1, override_var = 2, live_engine = 4, pin = 8 };
  // Each row drops the strongest source of the row above, so the next one in line has to win.
  const struct {
    int sources;
    std::optional<std::string> expected;
    bool discovers;  // the engine choice ran
  } cases[] = {
      {selection | override_var | live_engine | pin, "unix:///selected.sock", false},
      {override_var | live_engine | pin, "tcp://forced:2375", false},
      {live_engine | pin, "desktop", true},
      {pin, "unix:///pinned.sock", true},
      {0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    DockerSandbox t;
    const std::string desktop = t.desktop_socket();
    if (c.sources & live_engine) t.docker.add_engine(desktop);
    if (c.sources & pin) write_pin(t, "unix:///pinned.sock");
    if (c.sources & override_var) t.sb.set_env("QZ_HUB_DOCKER_HOST", "tcp://forced:2375");
    if (c.sources & selection) {
      write_pin(t, "unix:///ignored.sock");
      // Selecting under a forced address caches that address. The override is then changed, so
      // that selection, override and pin all differ and the result tells which was used.
      t.sb.set_env("QZ_HUB_DOCKER_HOST", "unix:///selected.sock");
      ASSERT_TRUE(select_docker_engine(t.sb.data_dir()).ok());
      t.sb.set_env("QZ_HUB_DOCKER_HOST", "tcp://forced:2375");
      // Drops whatever the selection above ran, leaving only calls made by resolve_docker_host().
      t.docker.clear_calls();
    }
    // The table can't know the sandbox's socket path, so "desktop" stands for it.
    const std::optional<std::string> expected = c.expected == "desktop" ? std::optional(desktop) : c.expected;
    EXPECT_EQ(resolve_docker_host(), expected) << c.sources;
    // Listing the contexts is the sign that an engine was searched for; a selection or an override
    // must avoid it.
    EXPECT_EQ(t.docker.count({"context", "ls"}) > 0, c.discovers) << c.sources;
    if (c.sources == override_var + live_engine + pin) {
      // An override is used as it stands; nothing is chosen or cached.
      EXPECT_EQ(cached_engine_selection(), std::nullopt);
    }
    if (c.sources == (live_engine | pin)) {
      EXPECT_EQ(read_pinned_engine(t.sb.data_dir())->docker_host, desktop);  // the fresh choice re-pinned
      t.docker.clear_calls();
      EXPECT_EQ(resolve_docker_host(), desktop);
      EXPECT_EQ(t.docker.calls().size(), 0u);  // chosen once per process
    }
  }
}

TEST(DockerSocketPath, ReadsUnixAddressesOnly) {
  const struct {
    std::optional<std::string> host;
    std::string expected;
  } cases[] = {
      {"unix:///Users/a/.docker/run/docker.sock", "/Users/a/.docker/run/docker.sock"},
      {"unix://  /var/run/x.sock  ", "/var/run/x.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"unix://", "/var/run/docker.sock"},
      {"unix://   ", "/var/run/docker.sock"},
      {"npipe:////./pipe/docker_engine", "/var/run/docker.sock"},
      {std::nullopt, "/var/run/docker.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_path_of_host(c.host), c.expected) << c.host.value_or("<none>");

  DockerSandbox t;
  t.sb.set_env("QZ_HUB_DOCKER_HOST", "unix:///run/forced.sock");
  EXPECT_EQ(docker_socket_path(), "/run/forced.sock");
}

TEST(DockerCli, RunsLocatedProgramWithWidenedPathAndChosenEngine) {
  DockerSandbox t;
  const std::string desktop = t.desktop_socket();
  t.docker.add_engine(desktop, "28.3.0");
  const std::string inherited = t.sb.bin().string() + ":/usr/bin:/bin";
  t.sb.set_env("PATH", inherited);
  // Without an inherited address, the one the client receives must come from the engine choice.
  t.sb.set_env("DOCKER_HOST", std::nullopt);

  const DockerCommand cmd = docker_cli();
  EXPECT_EQ(cmd.program, (t.sb.bin() / "docker").string());
  Result<ProcessOutput> out = run_docker({"version", "--format", "{{.Server.Version}}"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text(), "28.3.0\n");
  // The last call is the version query; choosing the engine may have run the client before it.
  const test::FakeDockerCall last = t.docker.calls().back();
  EXPECT_EQ(last.docker_host, desktop);
  // The install folders go in front of the inherited PATH, which follows unchanged.
  std::string prefix;
  for (const fs::path& d : t.docker.install_dirs()) prefix += d.string() + ":";
  EXPECT_EQ(last.path, prefix + inherited);
}

TEST(DockerCli, MissingProgramIsAStartError) {
  DockerSandbox t;
  fs::remove(t.sb.bin() / "docker");
  t.sb.set_env("PATH", t.sb.bin().string());
  // The override spares the engine choice, which would need the client removed above.
  t.sb.set_env("QZ_HUB_DOCKER_HOST", "unix:///x.sock");
  // A failed lookup still yields the bare name, so the missing program shows only when the run is
  // started.
  EXPECT_EQ(docker_cli().program, "docker");
  Result<ProcessOutput> out = run_docker({"info"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qz
