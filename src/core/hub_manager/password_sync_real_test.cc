// Password synchronisation against a real database and broker: the images
// "postgres:14" and "rabbitmq:4-alpine" built on this machine by
// scripts/stack-images.sh from Debian's packages, started from the built-in
// compose file. Runs when the engine answers and the images exist; skips
// otherwise, except under CI (CI=true), where either missing fails the run.
// The engine is the tests' own (QZ_TEST_DOCKER_HOST, scripts/docker-engine.sh),
// never the machine's.
//
// The test takes the stack's own container names, so it refuses to run
// when containers of those names already exist: a real Hub stack on the
// same engine is never touched. For the same reason it is one test: ctest
// runs tests in parallel, and two of them would share those names.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_engine.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/compose_template.h"
#include "core/hub_manager/password_sync.h"
#include "core/hub_manager/readiness.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

const std::string kOldPassword = "oldpass1";
// Everything the shell and SQL would read specially, and letters beyond ASCII.
const std::string kNewPassword = "n3w'p\"w $HOME\\`id` x\u00e4\u20ac";
// The line of the environment file that Compose reads as kNewPassword.
const std::string kNewPasswordLine = R"("n3w'p\"w $$HOME\\`id` xä€")";

using test::real_docker_succeeds;
using test::run_real_docker;

// Where the test cannot run: no engine, images missing, or the stack's names
// already taken. Empty when it can.
std::string missing_precondition() {
  if (!test::real_engine_answers()) return test::NO_TEST_ENGINE;
  for (const char* image : {"postgres:14", "rabbitmq:4-alpine"}) {
    if (!real_docker_succeeds({"image", "inspect", image})) {
      return std::string("image ") + image + " is missing; build it with scripts/stack-images.sh";
    }
  }
  for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-os-hub-queue"}) {
    if (real_docker_succeeds({"container", "inspect", name}))
      return std::string("a container ") + name + " already exists";
  }
  return {};
}

class RealPasswordSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = missing_precondition(); !why.empty()) {
      if (test::under_ci()) GTEST_FAIL() << "CI=true but " << why;
      GTEST_SKIP() << why;
    }
    sb.set_env("QZ_HUB_DOCKER_HOST", test::test_engine_host());
    saved_ = waits();
    waits().readiness_poll = Millis{500};
    waits().readiness_timeout = Millis{180000};
    fs::create_directories(data);
    test::write_text(compose, std::string(EMBEDDED_COMPOSE_TEMPLATE));
    write_env(kOldPassword);
    started_ = true;
    Result<ProcessOutput> up = run_compose(compose_command(compose, env, {"up", "-d", "qz-hub-db", "qz-hub-queue"}));
    ASSERT_TRUE(up.ok()) << up.error();
    ASSERT_TRUE(up->success()) << up->stderr_text();
    const Status db = wait_for_healthy({"qz-hub-db"}, DATABASE_LABEL);
    ASSERT_TRUE(db.ok()) << db.error();
    const Status queue = wait_for_healthy({"qz-hub-queue", "qz-os-hub-queue"}, QUEUE_LABEL);
    ASSERT_TRUE(queue.ok()) << queue.error();
  }
  void TearDown() override {
    if (started_) (void)run_compose(compose_command(compose, env, {"down", "-v", "--remove-orphans"}));
    waits() = saved_;
  }

  // Host ports 0: the engine picks free ones, so the test never collides
  // with a program of this machine.
  // `password` as the line's value: Compose's own notation.
  void write_env(const std::string& password) {
    test::write_text(env, "ROOT_FOLDER_HOST=" + data.string() +
                              "\nPOSTGRES_PORT=0\nRABBITMQ_PORT=0\nPOSTGRES_PASSWORD=" + password +
                              "\nRABBITMQ_PASSWORD=" + password + "\n");
  }

  test::Sandbox sb;
  fs::path data = sb.data_dir();
  fs::path compose = data / "docker-compose.yml";
  fs::path env = data / ".env.dev";
  Waits saved_;
  bool started_ = false;
};

TEST_F(RealPasswordSync, DatabaseAndBrokerFollowTheEnvironmentFile) {
  // In sync: nothing changes, nothing is logged.
  ASSERT_TRUE(sync_postgres_password(env, data).ok());
  ASSERT_TRUE(sync_rabbitmq_password(compose, env, data).ok());
  EXPECT_TRUE(test::log_entries(data).empty());

  write_env(kNewPasswordLine);
  const Status pg = sync_postgres_password(env, data);
  ASSERT_TRUE(pg.ok()) << pg.error();
  const Status mq = sync_rabbitmq_password(compose, env, data);
  ASSERT_TRUE(mq.ok()) << mq.error();
  EXPECT_EQ(test::log_entries(data),
            (std::vector<std::string>{
                "hub.start: Postgres TCP auth failed for configured password; syncing role password.",
                "hub.start: Synced Postgres role password to match env.",
                "hub.start: RabbitMQ auth failed for configured password; syncing broker password.",
                "hub.start: RabbitMQ password synced via rabbitmqctl change_password.",
            }));
  EXPECT_EQ(test::read_text(desktop_log_path(data)).find("n3w"), std::string::npos);

  ExecTarget db = postgres_target(kNewPassword);
  EXPECT_TRUE(probe_postgres_in_db(db).ok);
  ExecTarget old_db = postgres_target(kOldPassword);
  const PostgresProbe refused = probe_postgres_in_db(old_db);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(classify_postgres_probe_error(refused.result.stdout_text, refused.result.stderr_text),
            PostgresProbeFailure::authentication)
      << refused.result.stderr_text;
  EXPECT_TRUE(probe_postgres_from_network(postgres_runner(kNewPassword)).ok);

  ExecTarget queue = rabbitmq_target("qz-hub-queue", kNewPassword);
  EXPECT_TRUE(rabbitmq_authenticate(queue));
  ExecTarget old_queue = rabbitmq_target("qz-hub-queue", kOldPassword);
  EXPECT_FALSE(rabbitmq_authenticate(old_queue));
  EXPECT_FALSE(queue.use_result_files);
  EXPECT_FALSE(db.use_result_files);

  // A second sync finds both in step.
  ASSERT_TRUE(sync_postgres_password(env, data).ok());
  ASSERT_TRUE(sync_rabbitmq_password(compose, env, data).ok());
  EXPECT_EQ(test::log_entries(data).size(), 4u);

  // The real client's other error texts, and the result-file transport on a
  // real engine.
  Result<ProcessOutput> unresolved =
      run_real_docker({"run", "--rm", "--network", "qz-hub_internal", "postgres:14", "bash", "-lc",
                       "psql -h qz-no-such-host -p 6543 -U quorvel -d quorveldb -qt -c 'SELECT 1'"});
  ASSERT_TRUE(unresolved.ok());
  EXPECT_FALSE(unresolved->success());
  EXPECT_EQ(classify_postgres_probe_error(unresolved->stdout_text(), unresolved->stderr_text()),
            PostgresProbeFailure::unreachable)
      << unresolved->stderr_text();

  const ExecResult via_files = exec_via_result_files(db, {"bash", "-lc", std::string(POSTGRES_PROBE_COMMAND)});
  EXPECT_TRUE(via_files.succeeded()) << via_files.stderr_text;
  EXPECT_EQ(via_files.stdout_text, "1");
  ASSERT_TRUE(wait_for_exec_cleanups(Millis{30000}));
  // The detached removal runs on after `exec -d` returns: give it a moment.
  std::string left = "?";
  for (int i = 0; i < 50 && left != "0"; ++i) {
    Result<ProcessOutput> ls =
        run_real_docker({"exec", "qz-hub-db", "sh", "-c", "ls -d /tmp/qz-hub-exec-* 2>/dev/null | wc -l"});
    left = ls.ok() ? std::string(trim(ls->stdout_text())) : ls.error();
    if (left != "0") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, "0");
}

}  // namespace
}  // namespace qz
