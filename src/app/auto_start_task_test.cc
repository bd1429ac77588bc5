/*
 * Runs start_auto_start_task on real runtimes against a fake Docker sandbox and checks the log
 * entries, the stubbed steps and the change count that the paths leave. The first test walks a
 * table of outcomes, the second shuts the runtime down while the decision is still queued, and the
 * third has the page ask for its record while the launch decides beside another folder's stack.
 * The change count and the launch refusal belong to the whole process, so the count is compared
 * with a base read beforehand and the refusal is cleared after use.
 */
#include "app/auto_start_task.h"

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/commands/startup_progress.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/start_state.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::log_entries;
using test::write_text;

// The engine that installed_hub is given; set_engine and add_container must name the same one to
// affect the launch.
const std::string kEngine = "unix:///fake/autostart.sock";

struct AutoStartFixture : test::DockerSandbox {
  AutoStartFixture() { paths = installed_hub(kEngine); }

  // The entries of the task, a task number replaced by "#".
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (std::string e : log_entries(paths.data_dir)) {
      if (!e.starts_with("setup: ")) continue;
      e = std::regex_replace(e, std::regex("task [0-9]+"), "task #");
      out.push_back(e);
    }
    return out;
  }

  HubPaths paths;
};

const std::string kUserStoppedLine =
    "setup: Auto-start decision: should_start=false (user intentionally stopped the Hub \u2014 respecting decision "
    "across relaunch)";

TEST(AutoStartTask, OneDecisionLineAndTheCountBackOnEveryPath) {
  const AutoStartDecision start_it{.start = true, .reason = "containers are missing"};
  const auto decided = [](AutoStartDecision d) { return [d](const HubPaths&, bool) { return d; }; };
  const auto started = [](Result<std::string> r) { return [r](auto&&...) { return r; }; };
  const struct {
    const char* why;
    bool docker_down = false;
    bool user_stopped = false;
    AutoStartJobs jobs;  // empty members: the real ones
    std::vector<std::string> logged;
    std::vector<std::string> steps;  // of the stubbed jobs, in order
  } rows[] = {
      {.why = "Docker not running: one line and no decision",
       .docker_down = true,
       .jobs = {},
       .logged = {"setup: Skipping auto-start because Docker is not currently available."},
       .steps = {}},
      {.why = "the user stopped the Hub: the decision and nothing else",
       .user_stopped = true,
       .jobs = {},
       .logged = {kUserStoppedLine},
       .steps = {}},
      {.why = "containers missing: cleanup, then the start",
       .jobs = {.decide = decided(start_it),
                .cleanup = nullptr,
                .start = started(std::string("Hub started successfully"))},
       .logged = {"setup: Auto-start decision: should_start=true (containers are missing)",
                  "setup: Hub started successfully"},
       .steps = {"cleanup", "start"}},
      {.why = "a failed cleanup does not stop the start",
       .jobs = {.decide = decided(start_it),
                .cleanup = [](const HubPaths&) -> Status { return make_error("docker rm failed"); },
                .start = started(std::string("Hub started successfully"))},
       .logged = {"setup: Auto-start decision: should_start=true (containers are missing)",
                  "setup: Pre-start cleanup failed (non-fatal): docker rm failed", "setup: Hub started successfully"},
       .steps = {"cleanup", "start"}},
      {.why = "the start fails",
       .jobs = {.decide = decided(start_it), .cleanup = nullptr, .start = started(make_error("Port 80 is in use."))},
       .logged = {"setup: Auto-start decision: should_start=true (containers are missing)",
                  "setup: Auto-start failed: Port 80 is in use."},
       .steps = {"cleanup", "start"}},
      {.why = "the decision throws",
       .jobs = {.decide = [](const HubPaths&, bool) -> AutoStartDecision { throw std::runtime_error("no"); },
                .cleanup = nullptr,
                .start = nullptr},
       .logged = {"setup: auto-start decision task panicked: task # panicked with message \"no\""},
       .steps = {}},
      {.why = "the start throws",
       .jobs = {.decide = decided(start_it),
                .cleanup = nullptr,
                .start = [](auto&&...) -> Result<std::string> { throw std::runtime_error("boom"); }},
       .logged = {"setup: Auto-start decision: should_start=true (containers are missing)",
                  "setup: start_hub task panicked: task # panicked with message \"boom\""},
       .steps = {"cleanup", "start"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // A new fixture and a new step list for each row, since entries and steps are compared whole.
    AutoStartFixture f;
    if (row.docker_down) f.docker.set_engine(kEngine, {{"down", true}});
    if (row.user_stopped) write_text(f.paths.data_dir / USER_STOPPED_MARKER, std::string(USER_STOPPED_CONTENT));
    // A plain vector, though the jobs fill it on the runtime's threads: it is read only after the
    // block that owns the runtime has ended.
    std::vector<std::string> steps;
    std::atomic<std::uint64_t> pending_in_start{0};
    AutoStartJobs jobs = row.jobs;
    // Only the stubbed rows trace their steps; the cleanup is stubbed
    // wherever the decision is.
    if (jobs.decide && !jobs.cleanup) jobs.cleanup = [](const HubPaths&) -> Status { return ok_status(); };
    // Still empty here only where the decision is the real one; those rows end without a start, so
    // the real cleanup is not reached.
    if (jobs.cleanup) {
      jobs.cleanup = [&steps, inner = jobs.cleanup](const HubPaths& p) {
        steps.push_back("cleanup");
        return inner(p);
      };
    }
    if (jobs.start) {
      jobs.start = [&, inner = jobs.start](const fs::path& c, const fs::path& e, const fs::path& d) {
        steps.push_back("start");
        // The count as the start sees it: base + 1 shows that the change raised at launch is still
        // held, although the decision has already ended.
        pending_in_start = STACK_CHANGE_PENDING.load();
        return inner(c, e, d);
      };
    }
    const std::uint64_t base = STACK_CHANGE_PENDING.load();
    {
      // In a block of its own, so that the runtime is gone before the checks below read what its
      // threads wrote.
      runtime::Runtime rt;
      start_auto_start_task(f.paths, false, rt, jobs);
      // The count comes back once the last step lets go of the task's state, which is after its
      // final entry was logged, so the entries are complete by then.
      EXPECT_TRUE(test::eventually([&] { return STACK_CHANGE_PENDING.load() == base; }));
    }
    EXPECT_EQ(f.entries(), row.logged);
    EXPECT_EQ(steps, row.steps);
    if (!steps.empty()) {
      EXPECT_EQ(pending_in_start.load(), base + 1) << "the start runs inside the change";
    }
    // Read again after the runtime's end: a second lowering would leave the count below base.
    EXPECT_EQ(STACK_CHANGE_PENDING.load(), base);
  }
}

TEST(AutoStartTask, ADecisionDroppedAtShutdownIsLoggedAndTheCountReturns) {
  AutoStartFixture f;
  const std::uint64_t base = STACK_CHANGE_PENDING.load();
  auto rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.task_workers = 1, .max_blocking_threads = 1});
  // The one blocking thread is busy, so the decision waits in the queue.
  std::atomic<bool> release{false};
  rt->spawn_blocking(
      [&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Ok{};
      },
      [](Result<Ok>) {});
  bool decided = false;
  start_auto_start_task(f.paths, false, *rt,
                        {.decide =
                             [&decided](const HubPaths&, bool) {
                               decided = true;
                               return AutoStartDecision{};
                             },
                         .cleanup = nullptr,
                         .start = nullptr});
  // Already raised when the call returns, whether or not the worker has reached the task.
  EXPECT_EQ(STACK_CHANGE_PENDING.load(), base + 1);
  // One task worker: once this runs, the task has queued its decision.
  std::atomic<bool> queued{false};
  rt->spawn([&queued] { queued = true; });
  ASSERT_TRUE(test::eventually([&] { return queued.load(); }));
  // The blocking thread is freed only when the cancellation has been logged. Freed sooner, it
  // could take the queued decision and run it. This needs a thread of its own, because the main
  // thread is inside rt.reset() meanwhile, and the release follows whatever the wait returns, so
  // the busy job still ends if no entry comes.
  std::thread releaser([&] {
    test::eventually([&] { return !f.entries().empty(); });
    release = true;
  });
  rt.reset();
  releaser.join();
  EXPECT_FALSE(decided);
  // The wording comes from describes_cancellation in on_decision, which tells a dropped job from
  // one that threw.
  EXPECT_EQ(f.entries(),
            std::vector<std::string>{"setup: auto-start decision task was cancelled: task # was cancelled"});
  EXPECT_EQ(STACK_CHANGE_PENDING.load(), base);
}

// Another data folder's stack runs on the engine this user's launch finds.
// The launch asks the folder check every start asks: nothing starts, the
// log says whose stack it is, and the start page's record, asked while the
// launch decides, comes once the decision is made and carries the start's
// refusal as its error, with that stack's containers not shown as this
// user's services; no .start-failed is written, so a later launch, that
// stack gone, decides afresh. Before, the launch decided "containers
// exist…" and the record showed that stack's four services ready, no
// error: a start that was not happening.
TEST(AutoStartTask, BesideAnotherDataFoldersStackTheLaunchStartsNothingAndThePageIsToldWhy) {
  const std::string other = "/home/someone-else/.local/share/quorvel-hub";
  AutoStartFixture f;
  for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-hub", "traefik"})
    f.docker.add_container(kEngine, name, {{.status = "running", .health = "healthy"}});
  // Compose's working_dir label names the folder a project was started from; here it points each
  // container at the other one.
  f.docker.edit([&](nlohmann::json& state) {
    for (nlohmann::json& c : state["engines"][kEngine]["containers"])
      c["labels"]["com.docker.compose.project.working_dir"] = other;
  });
  set_ollama_probe_port_for_testing(1);
  std::atomic<bool> read{false};
  bool started = false;
  // The real decision, held back until the page's thread waits for it, so that the record is asked
  // for in between. The read flag ends the wait too if the record came back without waiting; the
  // checks on the record then fail instead of the wait running out.
  AutoStartJobs jobs{.decide =
                         [&](const HubPaths& p, bool changed) {
                           // The page's record is asked while the launch decides.
                           test::eventually([&] { return launch_decision_waiters() == 1 || read.load(); });
                           return decide_auto_start(p.compose_file, p.env_file, p.data_dir, changed);
                         },
                     .cleanup = nullptr,
                     .start = [&](auto&&...) -> Result<std::string> {
                       started = true;
                       return std::string("Hub started successfully");
                     }};
  StartupProgress record;
  {
    runtime::Runtime rt;
    // Has to come before the page's thread: the call itself begins the launch's decision, so the
    // page finds it under way.
    start_auto_start_task(f.paths, false, rt, jobs);
    std::thread page([&] {
      record = compute_startup_progress();
      read.store(true);
    });
    page.join();
    // on_decision ends the decision before it logs, so the page may have its record while the
    // entry is still unwritten.
    EXPECT_TRUE(test::eventually([&] { return !f.entries().empty(); }));
  }
  // Taken and cleared before the assertions, since a failing ASSERT returns at once and would
  // leave the refusal to later tests in this process.
  const std::optional<std::string> refusal = launch_refusal();
  clear_launch_refusal();
  EXPECT_FALSE(started);
  ASSERT_TRUE(refusal.has_value());
  // The refusal names the other folder in parentheses, and the logged reason wraps the whole
  // refusal.
  EXPECT_NE(refusal->find("(" + other + ")"), std::string::npos) << *refusal;
  EXPECT_EQ(f.entries(),
            std::vector<std::string>{fmt::format("setup: Auto-start decision: should_start=false ({})",
                                                 fmt::format(fmt::runtime(REASON_ANOTHER_FOLDERS_STACK), *refusal))});
  EXPECT_EQ(record.start_error, refusal);
  EXPECT_FALSE(record.start_in_progress);
  for (const ServiceProgress& service : record.services) {
    if (!service.optional) {
      EXPECT_NE(service.state, ServiceState::ready) << service.label;
    }
  }
  EXPECT_FALSE(fs::exists(f.paths.data_dir / START_FAILED_MARKER));
}

}  // namespace
}  // namespace qz
