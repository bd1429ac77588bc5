// `quorvel-hub --detached` against a real engine, as a user runs it: the
// built executable, an empty home folder, no DOCKER_HOST and no context, an
// engine on the standard socket — there the tests' own engine
// (QZ_TEST_DOCKER_HOST, scripts/docker-engine.sh), never the machine's: the
// build's seam moves the standard socket to it. The test runs in that
// engine's network namespace, where the stack's published ports answer.
//
// The images are this machine's own (scripts/stack-images.sh): Debian's
// PostgreSQL and RabbitMQ under "postgres:14" and "rabbitmq:4-alpine", a
// small Node.js server answering the Hub's health endpoints, and a router
// stand-in holding port 80. The engine pulls through a local registry
// (scripts/docker-engine.sh), and this build names the Hub image in that
// registry, so the first start's pulls are answered here.
//
// The stack's container names are fixed, so everything is one test, run
// alone, that refuses to run when containers of those names exist: a real
// Hub stack on the same engine is never touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/docker/docker_engine.h"
#include "core/docker/docker_versions.h"
#include "core/host/env_file.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/hub_stop.h"
#include "core/hub_manager/launch_mode.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_origin.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

const std::vector<std::string> kStackContainers{"qz-hub-db", "qz-hub-queue", "qz-hub", "traefik"};
const std::vector<std::string> kSidecars{"cloudflared", "hub-tailscale"};
const std::vector<std::string> kStandInImages{"postgres:14",
                                              "rabbitmq:4-alpine",
                                              "traefik:v3.6.12",
                                              "qz-hub-standin:latest",
                                              "cloudflare/cloudflared:2026.10.5",
                                              "tailscale/tailscale:v1.98.3"};

using test::real_docker_succeeds;
using test::run_real_docker;

std::string docker_text(const std::vector<std::string>& args) {
  Result<ProcessOutput> r = run_real_docker(args);
  return r.ok() && r->success() ? std::string(trim(r->stdout_text())) : std::string();
}

// "running healthy", "running" (no health check), "exited", or empty when
// the container does not exist.
std::string container_state(const std::string& name) {
  return docker_text({"inspect", "-f", "{{.State.Status}} {{if .State.Health}}{{.State.Health.Status}}{{end}}", name});
}

// Where the test cannot run; empty when it can.
std::string missing_precondition() {
  if (!test::real_engine_answers()) return test::NO_TEST_ENGINE;
  for (const std::string& image : kStandInImages) {
    if (!real_docker_succeeds({"image", "inspect", image})) {
      return "image " + image + " is missing; build it with scripts/stack-images.sh";
    }
  }
  for (const auto* names : {&kStackContainers, &kSidecars}) {
    for (const std::string& name : *names) {
      if (real_docker_succeeds({"container", "inspect", name})) return "a container " + name + " already exists";
    }
  }
  if (real_docker_succeeds({"volume", "inspect", "qz_hub_pgdata"})) return "the volume qz_hub_pgdata already exists";
  return {};
}

// A TCP listener on every IPv4 address, as another program holding the port.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    held_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    if (!held_) error_ = errno_text(errno);
  }
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }
  const std::string& error() const { return error_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string error_;
};

class RealDetached : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = missing_precondition(); !why.empty()) {
      if (test::under_ci()) GTEST_FAIL() << "CI=true but " << why;
      GTEST_SKIP() << why;
    }
    // The tests' engine where a Linux user has the machine's: found, not
    // named.
    sb.set_env("QZ_TEST_SYSTEM_DOCKER_SOCKET", test::test_engine_socket());
    // The Hub image under this build's name, in the registry only: the first
    // start must pull it.
    const std::string hub_image = default_hub_image();
    ASSERT_TRUE(real_docker_succeeds({"tag", "qz-hub-standin:latest", hub_image}));
    ASSERT_TRUE(real_docker_succeeds({"push", hub_image}))
        << "is the local registry of scripts/docker-engine.sh running?";
    ASSERT_TRUE(real_docker_succeeds({"image", "rm", hub_image}));
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    const HubPaths paths = default_hub_paths(data);
    (void)run_compose(compose_command(paths.compose_file, paths.env_file, {"down", "-v", "--remove-orphans"}));
    for (const auto* names : {&kStackContainers, &kSidecars}) {
      for (const std::string& name : *names) (void)run_real_docker({"rm", "-f", name});
    }
    (void)run_real_docker({"volume", "rm", "-f", "qz_hub_pgdata", "hub_tailscale_state"});
  }

  struct Run {
    ProcessOutput out;
  };

  // `quorvel-hub --detached` of the user whose home is `home` (this test's
  // own user when none).
  Run detached(const std::optional<fs::path>& home = std::nullopt) {
    ProcessOptions options{.time_limit = Millis{600000}};
    if (home) {
      options.env = {{"HOME", home->string()},
                     {"XDG_DATA_HOME", (*home / ".local/share").string()},
                     {"XDG_CONFIG_HOME", (*home / ".config").string()}};
    }
    Result<ProcessOutput> out = run_process(QZ_HUB_BINARY, {"--detached"}, options);
    Run run;
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    if (out.ok()) run.out = std::move(*out);
    return run;
  }

  // A successful start: the line, the status, and every container of the
  // stack up, healthy where it has a health check.
  void expect_started(const Run& run) {
    EXPECT_EQ(run.out.stdout_bytes, "Hub started successfully (detached headless mode)\n") << run.out.stderr_bytes;
    EXPECT_EQ(run.out.exit_code, 0) << run.out.stderr_bytes;
    for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-hub"}) {
      EXPECT_EQ(container_state(name), "running healthy") << name;
    }
    EXPECT_EQ(container_state("traefik"), "running") << "traefik";
    EXPECT_FALSE(fs::exists(data / START_FAILED_MARKER));
  }

  std::string env_value(const std::string& key) { return env_get(parse_env_file(data / ".env.dev"), key).value_or(""); }

  // The host port the router's container port 80 is published on.
  std::string router_http_port() {
    const std::string mapping = docker_text({"port", "traefik", "80/tcp"});
    // "0.0.0.0:80", then maybe "[::]:80" on the next line.
    const std::string first = mapping.substr(0, mapping.find('\n'));
    return first.substr(first.rfind(':') + 1);
  }

  struct Sql {
    bool ok = false;
    std::string output;
  };
  // A statement run by the database's own client inside its container.
  Sql psql(const std::string& statement) {
    Result<ProcessOutput> r = run_real_docker({"exec", "qz-hub-db", "psql", "-v", "ON_ERROR_STOP=1", "-p", "6543", "-U",
                                               "quorvel", "-d", "quorveldb", "-c", statement});
    if (!r.ok()) return {false, r.error()};
    return {r->success(), r->stdout_text() + r->stderr_text()};
  }

  std::string log_since(std::size_t offset) {
    const std::string log = test::read_text(data / "logs" / "desktop.log");
    return offset < log.size() ? log.substr(offset) : std::string();
  }
  // The volumes no container uses, sorted.
  std::vector<std::string> dangling_volumes() {
    std::vector<std::string> names;
    Result<ProcessOutput> r = run_real_docker({"volume", "ls", "-q", "--filter", "dangling=true"});
    if (!r.ok()) return {"docker volume ls failed: " + r.error()};
    const std::string out = r->stdout_text();
    std::string_view rest = out;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      if (lf != 0) names.emplace_back(rest.substr(0, lf));
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::size_t log_size() { return test::read_text(data / "logs" / "desktop.log").size(); }

  // The data folder each of the stack's named volumes is marked as made
  // from ("none" without a mark), "<volume>=<mark>" each.
  std::string volume_marks() {
    return docker_text({"run", "--rm", "--network", "none", "--entrypoint", "sh", "-v", "qz_hub_pgdata:/v/db:ro", "-v",
                        "hub_tailscale_state:/v/vpn:ro", "postgres:14", "-c",
                        "for v in db vpn; do printf '%s=' $v; cat /v/$v/.qz-hub-data-folder 2>/dev/null || printf "
                        "none; printf ' '; done"});
  }

  test::Sandbox sb;
  fs::path data = sb.data_dir();
  bool started_ = false;
};

TEST_F(RealDetached, StartsFromAnEmptyHomeAndComesBackAfterStopsPortClashesAKilledDatabaseAndRunsTheSidecars) {
  const HubPaths paths = default_hub_paths(data);

  // A new user: nothing but an engine.
  const Run first = detached();
  {
    SCOPED_TRACE("first start");
    expect_started(first);
    EXPECT_EQ(test::read_text(data / LAUNCH_MODE_FILE), "detached\n");
    EXPECT_EQ(env_value("HTTP_PORT"), "80");
    EXPECT_EQ(router_http_port(), "80");
    const std::optional<PinnedDockerEngine> pinned = read_pinned_engine(data);
    ASSERT_TRUE(pinned.has_value()) << test::read_text(pinned_engine_path(data));
    EXPECT_EQ(pinned->docker_host, test::test_engine_host());
    EXPECT_EQ(pinned->kind, DockerEngineKind::system);
    EXPECT_EQ(pinned->context_name, "default");
  }
  ASSERT_FALSE(HasFailure()) << "desktop log:\n" << log_since(0);

  // Again, with nothing changed: same files, same database volume, no pull,
  // no forced recreation.
  const std::string env_before = test::read_text(paths.env_file);
  const std::string compose_before = test::read_text(paths.compose_file);
  const Sql created = psql("CREATE TABLE kept_across_starts (n int)");
  ASSERT_TRUE(created.ok) << created.output;
  std::size_t offset = log_size();
  const Run second = detached();
  {
    SCOPED_TRACE("second start");
    expect_started(second);
    EXPECT_EQ(test::read_text(paths.env_file), env_before);
    EXPECT_EQ(test::read_text(paths.compose_file), compose_before);
    EXPECT_TRUE(psql("SELECT count(*) FROM kept_across_starts").ok) << "the database lost its data";
    const std::string log = log_since(offset);
    EXPECT_EQ(log.find("Stack configuration changed"), std::string::npos) << log;
  }
  ASSERT_FALSE(HasFailure()) << "desktop log:\n" << log_since(offset);

  // The user stops the Hub; while it is down another program takes port 80.
  // The next start brings the stack back with the router on another port.
  // Neither the stop nor the start (with its clean-up) leaves a volume
  // behind: the broker's image declares its data folder a volume, which
  // goes with the container.
  const std::vector<std::string> dangling_before = dangling_volumes();
  const Result<std::string> stopped = stop_hub(paths.compose_file, paths.env_file);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, HUB_STOPPED);
  for (const std::string& name : kStackContainers) EXPECT_EQ(container_state(name), "") << name;
  EXPECT_TRUE(fs::exists(data / USER_STOPPED_MARKER));
  PortHolder port80(80);
  std::string http_port;
  ASSERT_TRUE(port80.held()) << "could not listen on port 80: " << port80.error();
  offset = log_size();
  {
    SCOPED_TRACE("start after the user's stop, port 80 taken");
    expect_started(detached());
    EXPECT_FALSE(fs::exists(data / USER_STOPPED_MARKER));
    http_port = env_value("HTTP_PORT");
    EXPECT_NE(http_port, "80");
    EXPECT_NE(http_port, "");
    EXPECT_EQ(router_http_port(), http_port);
    EXPECT_EQ(dangling_volumes(), dangling_before);
    EXPECT_TRUE(real_docker_succeeds({"volume", "inspect", "qz_hub_pgdata"})) << "the database's volume is gone";
  }
  ASSERT_FALSE(HasFailure()) << "desktop log:\n" << log_since(offset);
  port80.release();

  // The database container dies; the next start repairs it. The start is
  // the desktop application's (start_hub in this process): `--detached`
  // first runs `compose down`, which would remove the dead container and
  // leave the start nothing to repair. The router keeps its port: it is
  // still free, and a change of host port is not undone.
  ASSERT_TRUE(real_docker_succeeds({"kill", "qz-hub-db"}));
  EXPECT_NE(container_state("qz-hub-db"), "running healthy");
  EXPECT_NE(container_state("qz-hub-db"), "") << "the killed container must still be there";
  offset = log_size();
  {
    SCOPED_TRACE("start after the database was killed");
    const Result<std::string> revived = start_hub(paths.compose_file, paths.env_file, data);
    ASSERT_TRUE(revived.ok()) << revived.error();
    EXPECT_EQ(*revived, "Hub started successfully");
    for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-hub"}) {
      EXPECT_EQ(container_state(name), "running healthy") << name;
    }
    EXPECT_FALSE(fs::exists(data / START_FAILED_MARKER));
    EXPECT_EQ(log_since(offset).find("hub.cleanup:"), std::string::npos) << "no clean-up may run before this start";
    EXPECT_EQ(env_value("HTTP_PORT"), http_port);
    EXPECT_EQ(router_http_port(), http_port);
    EXPECT_TRUE(psql("SELECT count(*) FROM kept_across_starts").ok) << "the database lost its data";
  }
  ASSERT_FALSE(HasFailure()) << "desktop log:\n" << log_since(offset);

  // The user registers a tunnel and gives a private-VPN key: the next start
  // pulls and runs both sidecars.
  test::write_text(tunnel_dir(data) / "token", "tunnel-token\n");
  test::write_text(tunnel_dir(data) / "registration.json", "{}\n");
  test::write_text(paths.env_file, test::read_text(paths.env_file) + "TAILSCALE_AUTHKEY=tskey-test\n");
  offset = log_size();
  {
    SCOPED_TRACE("start with both sidecars");
    expect_started(detached());
    EXPECT_EQ(container_state("cloudflared"), "running");
    // The start waits for the Hub only; the VPN client's health check runs
    // every 5 s.
    std::string vpn;
    for (int i = 0; i < 60 && vpn != "running healthy"; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      vpn = container_state("hub-tailscale");
    }
    EXPECT_EQ(vpn, "running healthy");
  }
  EXPECT_FALSE(HasFailure()) << "desktop log:\n" << log_since(offset);
}

// Two users of one computer share one engine. The stack's names are the
// same for both, and its named volumes outlive its containers: once one
// user's stack is stopped (containers gone, volumes kept), the volumes
// alone say whose data they hold. The first start whose password the
// database accepts marks them as its data folder's, also volumes made
// before marks were written (an existing user's, kept and now theirs); a
// start of another user's then refuses with the sentence for another
// folder's volumes, naming them and the ways out, and re-keys nothing.
TEST_F(RealDetached, AnotherUsersStartNeverTakesTheDatabaseOfAStoppedStack) {
  const HubPaths paths = default_hub_paths(data);
  const std::string mine =
      "db={\"data_folder\":\"" + data.string() + "\"} vpn={\"data_folder\":\"" + data.string() + "\"}";
  expect_started(detached());
  ASSERT_FALSE(HasFailure()) << "desktop log:\n" << log_since(0);
  EXPECT_EQ(volume_marks(), mine) << "a new stack's volumes are its data folder's";
  const Sql created = psql("CREATE TABLE the_first_users (n int); INSERT INTO the_first_users VALUES (7)");
  ASSERT_TRUE(created.ok) << created.output;

  // Volumes as a start before marks were written left them: the next start
  // keeps the data and marks them as this user's.
  ASSERT_TRUE(stop_hub(paths.compose_file, paths.env_file).ok());
  ASSERT_TRUE(real_docker_succeeds({"run", "--rm", "--entrypoint", "sh", "-v", "qz_hub_pgdata:/v/db", "-v",
                                    "hub_tailscale_state:/v/vpn", "postgres:14", "-c",
                                    "rm /v/db/.qz-hub-data-folder /v/vpn/.qz-hub-data-folder"}));
  EXPECT_EQ(volume_marks(), "db=none vpn=none");
  expect_started(detached());
  EXPECT_EQ(volume_marks(), mine) << "an existing user's volumes become theirs";
  EXPECT_EQ(psql("SELECT n FROM the_first_users").output.find("7") != std::string::npos, true);
  ASSERT_FALSE(HasFailure()) << "desktop log:\n" << log_since(0);

  // The first user stops the Hub; another user, with a data folder and
  // passwords of their own, starts theirs on the same engine.
  ASSERT_TRUE(stop_hub(paths.compose_file, paths.env_file).ok());
  for (const std::string& name : kStackContainers) EXPECT_EQ(container_state(name), "") << name;
  const fs::path other_home = sb.root() / "other-user";
  fs::create_directories(other_home);
  const Run other = detached(other_home);
  const fs::path other_data = other_home / ".local/share/quorvel-hub";
  EXPECT_NE(other.out.exit_code, 0);
  EXPECT_NE(other.out.stderr_bytes.find("hold the data of another data folder (" + data.string() +
                                        "), perhaps another user's of this computer, whose Hub is stopped. Hub will "
                                        "not start on them or take over that database."),
            std::string::npos)
      << other.out.stderr_bytes;
  const std::string other_log = test::read_text(other_data / "logs" / "desktop.log");
  EXPECT_EQ(other_log.find("syncing role password"), std::string::npos) << other_log;
  for (const std::string& name : kStackContainers) EXPECT_EQ(container_state(name), "") << name;
  EXPECT_EQ(volume_marks(), mine);

  // The first user's database is as they left it: their start needs no
  // re-keying, and their data is there.
  const std::size_t offset = log_size();
  expect_started(detached());
  EXPECT_EQ(log_since(offset).find("syncing role password"), std::string::npos) << log_since(offset);
  EXPECT_NE(psql("SELECT n FROM the_first_users").output.find("7"), std::string::npos);
  EXPECT_FALSE(HasFailure()) << "desktop log:\n" << log_since(offset);
}

// A stack made by a build before volumes were marked runs; its user
// launches this build, which hands over to the running stack, and stops
// the Hub. The hand-over's first healthy cycle marks the volumes, and so
// does the stop before its take-down: another user's start is refused with
// the sentence for another folder's volumes, its database untouched and
// its password unchanged; the first user's next start needs no re-keying.
TEST_F(RealDetached, AnUpgradedUsersVolumesAreTheirsBeforeAnotherUserStarts) {
  const HubPaths paths = default_hub_paths(data);
  const std::string mine =
      "db={\"data_folder\":\"" + data.string() + "\"} vpn={\"data_folder\":\"" + data.string() + "\"}";
  const auto remove_marks = [] {
    return real_docker_succeeds({"run", "--rm", "--entrypoint", "sh", "-v", "qz_hub_pgdata:/v/db", "-v",
                                 "hub_tailscale_state:/v/vpn", "postgres:14", "-c",
                                 "rm -f /v/db/.qz-hub-data-folder /v/vpn/.qz-hub-data-folder"});
  };
  expect_started(detached());
  ASSERT_FALSE(HasFailure()) << "desktop log:\n" << log_since(0);
  const Sql created = psql("CREATE TABLE the_first_users (n int); INSERT INTO the_first_users VALUES (7)");
  ASSERT_TRUE(created.ok) << created.output;
  // As the build before the marks left its running stack.
  ASSERT_TRUE(remove_marks());
  ASSERT_EQ(volume_marks(), "db=none vpn=none");

  // The relaunch over the running stack: the hand-over (and the poller's
  // first healthy cycle) marks the volumes this folder's containers hold.
  // The private VPN's volume, which no container holds while the VPN is
  // off, stays as it is until a start marks it.
  const std::string db_mine = "db={\"data_folder\":\"" + data.string() + "\"} vpn=none";
  EXPECT_TRUE(mark_volumes_this_folder_holds(paths.compose_file, data));
  EXPECT_EQ(volume_marks(), db_mine) << "the running stack's volumes are its folder's";

  // Marks gone again (as before the hand-over): the stop marks them before
  // its take-down.
  ASSERT_TRUE(remove_marks());
  ASSERT_TRUE(stop_hub(paths.compose_file, paths.env_file).ok());
  for (const std::string& name : kStackContainers) EXPECT_EQ(container_state(name), "") << name;
  EXPECT_EQ(volume_marks(), db_mine) << "the stopped stack's volumes are its folder's";

  const fs::path other_home = sb.root() / "other-user";
  fs::create_directories(other_home);
  const Run other = detached(other_home);
  const fs::path other_data = other_home / ".local/share/quorvel-hub";
  EXPECT_NE(other.out.exit_code, 0);
  EXPECT_NE(other.out.stderr_bytes.find("hold the data of another data folder (" + data.string() +
                                        "), perhaps another user's of this computer, whose Hub is stopped."),
            std::string::npos)
      << other.out.stderr_bytes;
  const std::string other_log = test::read_text(other_data / "logs" / "desktop.log");
  EXPECT_EQ(other_log.find("syncing role password"), std::string::npos) << other_log;
  for (const std::string& name : kStackContainers) EXPECT_EQ(container_state(name), "") << name;
  EXPECT_EQ(volume_marks(), db_mine);

  const std::size_t offset = log_size();
  expect_started(detached());
  EXPECT_EQ(log_since(offset).find("syncing role password"), std::string::npos) << log_since(offset);
  EXPECT_EQ(volume_marks(), mine) << "the start marks the rest";
  EXPECT_NE(psql("SELECT n FROM the_first_users").output.find("7"), std::string::npos);
  EXPECT_FALSE(HasFailure()) << "desktop log:\n" << log_since(offset);
}

}  // namespace
}  // namespace qz
