// This layer against a real engine: the tests' own (QZ_TEST_DOCKER_HOST,
// scripts/docker-engine.sh), never the machine's. Runs when it answers
// `docker info`; skips otherwise, except under CI (CI=true), where an engine that
// cannot be reached fails the run instead of passing silently.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_engine.h"
#include "core/docker/docker_versions.h"
#include "core/docker/version_probe.h"
#include "core/util/process.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

constexpr const char* kClient = "/usr/bin/docker";
// The tests' engine's socket.
const std::string kSocket = test::test_engine_socket();

#define REQUIRE_REAL_ENGINE() QZ_REQUIRE_REAL(test::real_engine_answers(), test::NO_TEST_ENGINE)

// The sandbox resets the process-wide Docker state around each test.
class RealDocker : public ::testing::Test {
 protected:
  test::Sandbox sb;
};

using RealDockerEngine = RealDocker;
using RealDockerAccess = RealDocker;
using RealDockerVersions = RealDocker;

TEST_F(RealDockerEngine, DiscoveryFindsAndPinsTheRealSocket) {
  REQUIRE_REAL_ENGINE();
  enum class Via { desktop_location, context };
  for (Via via : {Via::desktop_location, Via::context}) {
    test::Sandbox s;
    std::string host;
    DockerEngineKind kind;
    std::optional<std::string> context;
    if (via == Via::desktop_location) {
      // Docker Desktop's socket location, answered by this machine's engine.
      const fs::path link = s.home() / ".docker/run/docker.sock";
      fs::create_directories(link.parent_path());
      fs::create_symlink(kSocket, link);
      host = "unix://" + link.string();
      kind = DockerEngineKind::desktop;
      context = "desktop-linux";
    } else {
      Result<ProcessOutput> made =
          run_process(kClient, {"context", "create", "qz-real", "--docker", "host=unix://" + kSocket});
      ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->stderr_text() : made.error());
      host = "unix://" + kSocket;
      kind = DockerEngineKind::other;
      context = "qz-real";
    }
    const std::vector<ProbedEngine> probed = probe_engine(discover_engine_candidates());
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0].host, host);

    Result<PinnedDockerEngine> chosen = select_docker_engine(s.data_dir());
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(chosen->docker_host, host);
    EXPECT_EQ(chosen->kind, kind);
    EXPECT_EQ(chosen->context_name, context);
    const std::string label = engine_label(kind, context, host);
    const std::string fresh = kind == DockerEngineKind::desktop
                                  ? "fresh install: prefer Docker Desktop at " + host
                                  : "fresh install: platform fallback " + label + " (" + host + ")";
    // The engine may already carry a Hub stack from another test run.
    EXPECT_EQ(chosen->reason,
              probed[0].hub_identity ? "affinity: Hub stack already on " + label + " (" + host + ")" : fresh);
    EXPECT_EQ(read_pinned_engine(s.data_dir()), *chosen);
    EXPECT_EQ(cached_engine_selection(), *chosen);
  }
}

// The engine every real-engine test reaches is the tests' own, started by
// scripts/docker-engine.sh with a data root of its own (which its `exec`
// names in QZ_TEST_DOCKER_DATA_ROOT), and not the one at the standard socket:
// there a user's engine keeps the user's containers and images, some under
// the very names the tests build stand-ins for.
TEST_F(RealDockerEngine, TheTestsReachTheirOwnEngineNeverTheMachines) {
  REQUIRE_REAL_ENGINE();
  const char* data_root = std::getenv("QZ_TEST_DOCKER_DATA_ROOT");
  ASSERT_NE(data_root, nullptr) << "run the tests through scripts/docker-engine.sh exec";
  const std::string root = data_root;
  Result<ProcessOutput> info = test::run_real_docker({"info", "--format", "{{.DockerRootDir}}"});
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->stdout_text(), root + "\n") << info->stderr_text();
  EXPECT_NE(fs::weakly_canonical(kSocket), fs::weakly_canonical("/var/run/docker.sock"));
}

TEST_F(RealDockerAccess, AvailableAndDaemonUnavailable) {
  REQUIRE_REAL_ENGINE();
  // A socket that exists but never listens refuses connections.
  const fs::path refusing = sb.root() / "refusing.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, refusing.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  const struct {
    std::string host;
    DockerAccessState state;
  } cases[] = {
      {"unix://" + kSocket, DockerAccessState::available},
      {"unix://" + (sb.root() / "nothing-here.sock").string(), DockerAccessState::daemon_unavailable},
      {"unix://" + refusing.string(), DockerAccessState::daemon_unavailable},
  };
  for (const auto& c : cases) {
    test::reset_process_state();
    sb.set_env("QZ_HUB_DOCKER_HOST", c.host);
    const DockerAccess got = docker_info_check();
    EXPECT_EQ(got.state, c.state) << c.host << ": " << got.detail.value_or("");
    EXPECT_EQ(got.detail.has_value(), c.state != DockerAccessState::available);
  }
  ::close(fd);
}

TEST_F(RealDockerVersions, EngineAndComposeVersionsParse) {
  REQUIRE_REAL_ENGINE();
  sb.set_env("QZ_HUB_DOCKER_HOST", "unix://" + kSocket);
  const std::optional<std::string> engine = probe_docker_version(ENGINE_VERSION_QUERY);
  ASSERT_TRUE(engine);
  const std::optional<DockerVersion> engine_version = parse_docker_version(*engine);
  ASSERT_TRUE(engine_version) << *engine;
  EXPECT_GE(engine_version->major, 20u) << *engine;

  const std::optional<std::string> compose = probe_docker_version(COMPOSE_VERSION_QUERY);
  ASSERT_TRUE(compose) << "the Compose v2 plugin is missing";
  const std::optional<DockerVersion> compose_version = parse_docker_version(*compose);
  ASSERT_TRUE(compose_version) << *compose;
  EXPECT_EQ(compose_version->major, 2u) << *compose;
  EXPECT_EQ(version_below(compose, MIN_DOCKER_COMPOSE), std::nullopt) << *compose;
}

}  // namespace
}  // namespace qz
