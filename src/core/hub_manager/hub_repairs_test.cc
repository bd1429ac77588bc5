#include "core/hub_manager/hub_repairs.h"

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/start_state.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::ContainerStep;
using test::FakeReply;
using test::log_entries;

const std::string kEngine = "unix:///fake/repairs.sock";

std::string describe(const RepairOutcome& outcome) {
  switch (outcome.kind) {
    case RepairOutcome::Kind::done:
      return "done: " + outcome.text;
    case RepairOutcome::Kind::skipped:
      return "skipped: " + outcome.text;
    case RepairOutcome::Kind::failed:
      break;
  }
  return "failed: " + outcome.text;
}

// Each repair acts on the Hub container it finds under the start lock, in
// the state it acts on; anything else found there is left, said why.
TEST(HubRepairs, EachRepairActsOnlyOnTheContainerItIsFor) {
  const std::string other = "/home/someone-else/.local/share/quorvel-hub";
  const struct {
    const char* why;
    HubRepair repair;
    std::vector<std::pair<std::string, std::string>> containers;  // name, status
    std::optional<FakeReply> reply;                               // of the Docker call
    std::string outcome;
    std::string called;  // the Docker call made; empty: none
  } rows[] = {
      {"a restart of the current container",
       HubRepair::restart,
       {{"qz-hub", "running"}, {"qz-os-hub", "exited"}},
       std::nullopt,
       "done: Restarted qz-hub",
       "restart qz-hub"},
      {"only the legacy one runs",
       HubRepair::restart,
       {{"qz-hub", "exited"}, {"qz-os-hub", "running"}},
       std::nullopt,
       "done: Restarted qz-os-hub",
       "restart qz-os-hub"},
      {"docker restart fails: its error text untrimmed",
       HubRepair::restart,
       {{"qz-hub", "running"}},
       FakeReply{.stderr_text = "  cannot restart: busy\n", .exit = 1},
       "failed: docker restart qz-hub failed:   cannot restart: busy\n",
       "restart qz-hub"},
      {"an unpause of a paused one",
       HubRepair::unpause,
       {{"qz-hub", "paused"}},
       FakeReply{},
       "done: Unpaused qz-hub",
       "unpause qz-hub"},
      {"a restart of one that stopped since",
       HubRepair::restart,
       {{"qz-hub", "exited"}},
       std::nullopt,
       "skipped: The qz-hub container is exited now, not running.",
       ""},
      {"an unpause of one that was unpaused since",
       HubRepair::unpause,
       {{"qz-hub", "running"}},
       FakeReply{},
       "skipped: The qz-hub container is running now, not paused.",
       ""},
      {"no Hub container any more",
       HubRepair::restart,
       {},
       std::nullopt,
       "skipped: No Hub container is there any more to restart.",
       ""},
      {"another data folder's stack",
       HubRepair::restart,
       {{"qz-hub", "running:other"}},
       std::nullopt,
       "skipped: The Hub stack on this Docker engine was made from another data folder (" + other +
           "); the watchdog leaves it alone.",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox t;
    const HubPaths paths = t.installed_hub(kEngine);
    for (const auto& [name, status] : row.containers) {
      const std::size_t colon = status.find(':');
      t.docker.add_container(kEngine, name, {{.status = status.substr(0, colon)}});
      if (colon == std::string::npos) continue;
      t.docker.edit([&](nlohmann::json& state) {
        state["engines"][kEngine]["containers"].back()["labels"]["com.docker.compose.project.working_dir"] = other;
      });
    }
    if (row.reply) t.docker.answer_prefix({row.repair == HubRepair::restart ? "restart" : "unpause"}, {*row.reply});
    EXPECT_EQ(describe(repair_hub_container(row.repair, paths)), row.outcome);
    std::vector<std::string> acted;
    for (const test::FakeDockerCall& c : t.docker.calls()) {
      if (!c.argv.empty() && (c.argv[0] == "restart" || c.argv[0] == "unpause"))
        acted.push_back(c.argv[0] + " " + c.argv.back());
    }
    EXPECT_EQ(acted, row.called.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.called});
    if (!row.called.empty() && row.repair == HubRepair::restart) {
      EXPECT_EQ(log_entries(paths.data_dir).back(), "tray.watchdog: Restarting wedged " + row.called.substr(8) +
                                                        " container (API unreachable while Docker reports up).");
    }
  }
}

// A repair holds the start lock as a start does, for its whole run: a start
// that comes meanwhile, in this process or another, is a duplicate and
// touches nothing; in this process it says which repair keeps it off (the
// user's Start that only said "already in progress" left them guessing).
// Once the repair is done, starts run again. It tells
// nobody that a start began. A restart the
// engine never finishes is given up at its bound: it cannot hold every
// start off for ever.
TEST(HubRepairs, ARepairHoldsTheStartLockAsAStartDoesAndForABoundedTime) {
  test::DockerSandbox t;
  const HubPaths paths = t.installed_hub(kEngine);
  t.docker.add_container(kEngine, "qz-hub", {{.status = "running"}});
  const fs::path go_on = t.sb.root() / "go-on";
  t.docker.answer_prefix({"restart"}, {FakeReply{.hold_until = go_on.string()}});
  // A repair is no start: no other process learns of one from it.
  const std::uint64_t began = last_start_began_ms(paths.data_dir);
  auto repair = std::async(std::launch::async, [&] { return repair_hub_container(HubRepair::restart, paths); });
  ASSERT_TRUE(test::eventually([&] { return t.docker.count({"restart"}) == 1; }));

  EXPECT_TRUE(start_in_progress(paths.data_dir));
  int runs = 0;
  const StartSequence counted = [&](auto&&...) {
    ++runs;
    return Result<std::string>(std::string("Hub started successfully"));
  };
  EXPECT_EQ(*start_hub_with(counted, paths.compose_file, paths.env_file, paths.data_dir),
            "The watchdog's restart of the Hub container is under way \u2014 skipping the start request; the Hub "
            "answers again once it has ended.");
  EXPECT_EQ(runs, 0);

  test::write_text(go_on, "");
  EXPECT_EQ(describe(repair.get()), "done: Restarted qz-hub");
  EXPECT_FALSE(start_in_progress(paths.data_dir));
  EXPECT_EQ(last_start_began_ms(paths.data_dir), began);
  EXPECT_EQ(*start_hub_with(counted, paths.compose_file, paths.env_file, paths.data_dir), "Hub started successfully");
  EXPECT_EQ(runs, 1);

  waits().stack_down_limit = Millis{300};
  t.docker.answer_prefix({"restart"}, {FakeReply{.hang_seconds = 30}}, {.before_earlier = true});
  EXPECT_EQ(describe(repair_hub_container(HubRepair::restart, paths)),
            "failed: docker restart qz-hub did not finish within 1 s");
  EXPECT_FALSE(start_in_progress(paths.data_dir));
}

}  // namespace
}  // namespace qz
