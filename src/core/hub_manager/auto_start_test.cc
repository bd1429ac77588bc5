#include "core/hub_manager/auto_start.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub_manager/config_hash.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/start_state.h"
#include "core/hub_manager/traefik_files.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::ContainerStep;
using test::DockerSandbox;
using test::write_text;

const std::string kEngine = "unix:///fake/auto-start.sock";

// What the stored hash file holds before the decision: the computed hash, no file at all, the hash
// plus a line feed, or a different string. A missing file reads as an empty optional, which equals
// no computed hash and so counts as changed.
enum class Hash { right, missing, right_with_newline, other };

struct Container {
  std::string name;
  std::string status = "running";
  // nullopt stands for a container that reports no health, as the router does in kHealthy.
  std::optional<std::string> health = "healthy";
};

// The whole stack up and healthy under its current names.
const std::vector<Container> kHealthy = {
    {"qz-hub-db"}, {"qz-hub-queue"}, {"qz-hub"}, {"traefik", "running", std::nullopt}};

// Replaces the container of the same name, or only removes it when the change has an empty status.
// The stack comes by value, so kHealthy stays intact and calls can be nested. with(kHealthy,
// gone("qz-hub")) leaves the database, the queue and the router; a changed container moves to the
// end of the list.
std::vector<Container> with(std::vector<Container> stack, const Container& change) {
  std::erase_if(stack, [&](const Container& c) { return c.name == change.name; });
  if (!change.status.empty()) stack.push_back(change);
  return stack;
}
// A container that does not exist.
Container gone(const std::string& name) { return Container{name, "", std::nullopt}; }

// A row names only what departs from a healthy stack with an unchanged configuration. Designated
// initializers must follow the order of these fields, so a new field needs its place in the rows
// too. The default `want` has no start and no reason, which is the answer for an unavailable
// Docker.
struct Case {
  std::string name;
  std::vector<Container> containers = kHealthy;
  bool docker_down = false;
  bool user_stopped = false;
  bool start_failed = false;
  // Stored in START_IN_PROGRESS for the call; while it is set, the health rule is skipped and the
  // later rules decide.
  bool start_in_progress = false;
  bool traefik_changed = false;
  bool recreate_marker = false;
  Hash hash = Hash::right;
  AutoStartDecision want{};
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it, it would fall back to the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both helpers leave the refusal empty; a decision that carries one is covered by the second test.
AutoStartDecision yes(std::string_view reason) { return {true, std::string(reason)}; }
AutoStartDecision no(std::string_view reason) { return {false, std::string(reason)}; }

// Fills the same template as the code under test, so rows list just the display names. They must
// stand in stack order, whatever the order of the containers: "Database, Router".
std::string services_down(std::string_view names) { return fmt::format(fmt::runtime(REASON_SERVICES_DOWN), names); }

// One row per case; each runs as a test of its own, so that the rows run in
// parallel (every row asks the stand-in several times).
const Case kCases[] = {
    {.name = "docker down beats the user's stop", .docker_down = true, .user_stopped = true, .want = {}},
    {.name = "user stop beats a failed start",
     .user_stopped = true,
     .start_failed = true,
     .want = no(REASON_USER_STOPPED)},
    {.name = "failed start waits for the user", .start_failed = true, .want = no(REASON_START_FAILED)},
    {.name = "no containers, hash unchanged", .containers = {}, .want = yes(REASON_CONTAINERS_MISSING)},
    {.name = "only the database left", .containers = {{"qz-hub-db"}}, .want = yes(REASON_CONTAINERS_MISSING)},
    {.name = "hub exited",
     .containers = with(kHealthy, {"qz-hub", "exited", std::nullopt}),
     .want = yes(REASON_HUB_UNHEALTHY)},
    {.name = "hub missing but queue there",
     .containers = with(kHealthy, gone("qz-hub")),
     .want = yes(REASON_HUB_UNHEALTHY)},
    {.name = "a start runs: health rule skipped",
     .containers = with(kHealthy, {"qz-hub", "exited", std::nullopt}),
     .start_in_progress = true,
     .want = no(REASON_NOTHING_TO_DO)},
    {.name = "a start runs, hub container missing: nothing to call missing",
     .containers = with(kHealthy, gone("qz-hub")),
     .start_in_progress = true,
     .hash = Hash::other,
     .want = yes(REASON_CONFIG_CHANGED)},
    {.name = "hub still starting is not unhealthy",
     .containers = with(kHealthy, {"qz-hub", "running", "starting"}),
     .want = no(REASON_NOTHING_TO_DO)},
    {.name = "database exited, router absent",
     .containers = with(with(kHealthy, {"qz-hub-db", "exited", std::nullopt}), gone("traefik")),
     .want = yes(services_down("Database, Router"))},
    {.name = "queue created",
     .containers = with(kHealthy, {"qz-hub-queue", "created", std::nullopt}),
     .want = yes(services_down("Message queue"))},
    {.name = "router dead beats the router files",
     .containers = with(kHealthy, {"traefik", "dead", std::nullopt}),
     .traefik_changed = true,
     .want = yes(services_down("Router"))},
    {.name = "restarting database is not down",
     .containers = with(kHealthy, {"qz-hub-db", "restarting", std::nullopt}),
     .want = no(REASON_NOTHING_TO_DO)},
    {.name = "legacy names count",
     .containers = {{"qz-hub-db"}, {"qz-os-hub-queue"}, {"qz-os-hub"}, {"traefik"}},
     .want = no(REASON_NOTHING_TO_DO)},
    {.name = "router files changed this launch", .traefik_changed = true, .want = yes(REASON_TRAEFIK_RECREATE)},
    {.name = "recreate marker", .recreate_marker = true, .want = yes(REASON_TRAEFIK_RECREATE)},
    {.name = "router beats the hash",
     .recreate_marker = true,
     .hash = Hash::other,
     .want = yes(REASON_TRAEFIK_RECREATE)},
    {.name = "hash missing", .hash = Hash::missing, .want = yes(REASON_CONFIG_CHANGED)},
    {.name = "hash with a line end is not trimmed",
     .hash = Hash::right_with_newline,
     .want = yes(REASON_CONFIG_CHANGED)},
    {.name = "hash of other files", .hash = Hash::other, .want = yes(REASON_CONFIG_CHANGED)},
    {.name = "everything in order", .want = no(REASON_NOTHING_TO_DO)},
};

// Used by the TEST_P below, whose instances are registered as Table/DecideAutoStart. The plain
// TEST of the same suite name does not derive from this fixture.
class DecideAutoStart : public ::testing::TestWithParam<Case> {};

TEST_P(DecideAutoStart, RulesInOrder) {
  const Case& c = GetParam();
  {
    DockerSandbox t;
    t.sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    t.docker.add_engine(kEngine);
    // The engine stays registered but is set to be down, so the decision must end at its first
    // check and give no reason, even with a user stop on disk.
    if (c.docker_down) t.docker.set_engine(kEngine, {{"down", true}});
    for (const Container& k : c.containers) {
      t.docker.add_container(kEngine, k.name, {ContainerStep{.status = k.status, .health = k.health}});
    }
    const fs::path data = t.sb.data_dir();
    const fs::path compose = data / "docker-compose.yml";
    const fs::path env = data / ".env.dev";
    write_text(compose, "services: {}\n");
    write_text(env, "API_PORT=1\n");
    // Computed by the production function from the two files just written, so it has to come after
    // them. Changing either file later would turn the `right` rows into changed configurations.
    const std::string hash = compute_config_hash(compose, env);
    if (c.hash == Hash::right) write_text(data / CONFIG_HASH_FILE, hash);
    // The stored text is compared as it was read, so one extra line feed is enough to make it
    // differ.
    if (c.hash == Hash::right_with_newline) write_text(data / CONFIG_HASH_FILE, hash + "\n");
    if (c.hash == Hash::other) write_text(data / CONFIG_HASH_FILE, std::string(64, '0'));
    if (c.user_stopped) write_text(data / USER_STOPPED_MARKER, std::string(USER_STOPPED_CONTENT));
    if (c.start_failed) write_text(data / START_FAILED_MARKER, "The Hub could not start.");
    if (c.recreate_marker) {
      // Sets the marker through the production function, so this test does not depend on the
      // marker's file name. A failure here returns before the global flag is set.
      ASSERT_TRUE(mark_traefik_recreate_required(data).ok());
    }
    START_IN_PROGRESS.store(c.start_in_progress);

    const AutoStartDecision got = decide_auto_start(compose, env, data, c.traefik_changed);
    // The flag belongs to the whole process. It is cleared before the first check that follows, so
    // that a failing check cannot leave it set for the next test.
    START_IN_PROGRESS.store(false);

    EXPECT_EQ(got.start, c.want.start);
    EXPECT_EQ(got.reason, c.want.reason);
    // Only reads: no container was started, stopped or removed.
    for (const auto& call : t.docker.calls()) {
      // Stops the test on an empty command, because the next check reads argv[0].
      ASSERT_FALSE(call.argv.empty());
      EXPECT_TRUE(call.argv[0] == "info" || call.argv[0] == "inspect" || call.argv[0] == "ps" ||
                  call.starts_with({"volume", "ls"}))
          << call.argv[0];
    }
  }
}

// The launch asks the folder check every start asks. Beside another data
// folder's stack (its containers, or once they are gone its marked
// volumes) nothing starts, whatever else would start it, and the decision
// carries the start's refusal for the start page; it reads, and touches
// nothing. Without the check, the first and third rows decided
// "containers exist…" (no start, no word why) and the second started.
TEST(DecideAutoStart, BesideAnotherDataFoldersStackNothingStartsAndTheRefusalSaysWhose) {
  const std::string other = "/home/someone-else/.local/share/quorvel-hub";
  // The label in which Docker Compose records the project folder a container was created from.
  const std::string kWorkingDir = "com.docker.compose.project.working_dir";
  // The start of the command that reads a volume's mark through a throwaway container without
  // network. It is a `run`, so the check of the recorded calls has to let it through explicitly.
  const std::vector<std::string> kReadMarks = {"run", "--rm", "--network", "none", "--entrypoint", "sh"};
  // "@" is replaced inside the loop, because the data folder is known only once the row's sandbox
  // exists. One foreign label is enough to refuse: in the third row the Hub's containers are this
  // folder's own and just the router is not.
  const struct {
    const char* why;
    std::map<std::string, std::string> hub_labels;     // "@": this data folder
    std::map<std::string, std::string> router_labels;  // "@": this data folder
    // When false, no container is created and the label maps go unused, so the volume's mark alone
    // has to cause the refusal.
    bool containers;
    std::optional<std::string> volume_mark;  // folder the database's volume is marked with
    bool refused;
    AutoStartDecision want;  // when not refused
  } rows[] = {
      {"another folder's stack runs", {{kWorkingDir, other}}, {{kWorkingDir, other}}, true, std::nullopt, true, {}},
      {"only another folder's marked volume", {}, {}, false, other, true, {}},
      {"another folder's router beside this folder's stack",
       {{kWorkingDir, "@"}},
       {{kWorkingDir, other}},
       true,
       std::nullopt,
       true,
       {}},
      {"this folder's own stack and volume",
       {{kWorkingDir, "@"}},
       {{kWorkingDir, "@"}},
       true,
       "@",
       false,
       no(REASON_NOTHING_TO_DO)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DockerSandbox t;
    t.sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    t.docker.add_engine(kEngine);
    const fs::path data = t.sb.data_dir();
    // Works on a copy of the labels, so the row itself keeps its "@".
    const auto at_data = [&](std::map<std::string, std::string> labels) {
      for (auto& [key, value] : labels)
        if (value == "@") value = data.string();
      return labels;
    };
    if (row.containers) {
      for (const Container& k : kHealthy) {
        t.docker.add_container(kEngine, k.name, {ContainerStep{.status = k.status, .health = k.health}});
      }
      t.docker.edit([&](nlohmann::json& state) {
        for (nlohmann::json& c : state["engines"][kEngine]["containers"]) {
          for (const auto& [key, value] : at_data(c["name"] == "traefik" ? row.router_labels : row.hub_labels))
            c["labels"][key] = value;
        }
      });
    }
    // A marked volume is a registered volume whose folder holds a JSON file naming the data folder
    // it belongs to.
    if (row.volume_mark) {
      t.docker.add_volume(kEngine, "qz_hub_pgdata");
      const std::string folder = *row.volume_mark == "@" ? data.string() : *row.volume_mark;
      fs::create_directories(t.docker.volume_folder("qz_hub_pgdata"));
      write_text(t.docker.volume_folder("qz_hub_pgdata") / ".qz-hub-data-folder",
                 nlohmann::json{{"data_folder", folder}}.dump());
    }
    const fs::path compose = data / "docker-compose.yml";
    const fs::path env = data / ".env.dev";
    write_text(compose, "services: {}\n");
    write_text(env, "API_PORT=1\n");
    // With the right hash stored, the row that is not refused gets past the configuration rule and
    // ends at "nothing to do".
    write_text(data / CONFIG_HASH_FILE, compute_config_hash(compose, env));

    const AutoStartDecision got = decide_auto_start(compose, env, data, false);
    if (!row.refused) {
      // Compares the whole decision, so a refusal that should be absent would fail here as well.
      EXPECT_EQ(got, row.want);
      continue;
    }
    EXPECT_FALSE(got.start);
    ASSERT_TRUE(got.refusal.has_value());
    // The refusal has to name the foreign folder in parentheses, and the logged reason has to
    // contain that same refusal word for word.
    EXPECT_NE(got.refusal->find("(" + other + ")"), std::string::npos) << *got.refusal;
    EXPECT_EQ(got.reason, fmt::format(fmt::runtime(REASON_ANOTHER_FOLDERS_STACK), *got.refusal));
    for (const auto& call : t.docker.calls()) {
      ASSERT_FALSE(call.argv.empty());
      // A `run` counts as a read only if it begins like kReadMarks and has no argument that is
      // exactly QZ_MARK.
      const bool reads =
          call.argv[0] == "info" || call.argv[0] == "inspect" || call.argv[0] == "ps" ||
          call.starts_with({"volume", "ls"}) ||
          (call.starts_with(kReadMarks) && std::find(call.argv.begin(), call.argv.end(), "QZ_MARK") == call.argv.end());
      EXPECT_TRUE(reads) << ::testing::PrintToString(call.argv);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DecideAutoStart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs distinct names, so two rows must not differ in punctuation
                           // alone. "user's stop" becomes "user_s_stop".
                           std::string name;
                           for (const char ch : row.param.name) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qz
