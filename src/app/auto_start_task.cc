/*
 * Runs one launch's auto-start as a chain of steps on the runtime: a spawned step queues the
 * blocking decision, its completion logs the outcome, and a yes leads on to the cleanup and the
 * blocking start, whose completion logs the result. The steps share one TaskState through a
 * shared_ptr that the lambdas capture, so the state and the two guards in it live until the last
 * lambda is gone, run or not.
 */
#include "app/auto_start_task.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/hub_manager/compose_repair.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/start_state.h"
#include "core/log/logging.h"
#include "core/runtime/runtime.h"

namespace qz {
namespace {

constexpr const char* TARGET = "setup";

// Lowers the stack-change count when the last step holding it lets go: the
// task's end, a step that threw, or the runtime dropping a step unrun.
class PendingStackChange {
 public:
  PendingStackChange() { raise_stack_change(); }
  ~PendingStackChange() { lower_stack_change(); }
  PendingStackChange(const PendingStackChange&) = delete;
  PendingStackChange& operator=(const PendingStackChange&) = delete;
};

// The launch's decision is under way until it is made, or the task is
// dropped unmade (start_state.h): the start page's record waits for it.
class PendingDecision {
 public:
  PendingDecision() { begin_launch_decision(); }
  ~PendingDecision() { end(); }
  PendingDecision(const PendingDecision&) = delete;
  PendingDecision& operator=(const PendingDecision&) = delete;
  // Called by on_decision and again by the destructor: the exchange returns the old flag, so the
  // second call does nothing and the begin is matched by one end.
  void end() {
    if (!std::exchange(ended_, true)) end_launch_decision();
  }

 private:
  bool ended_ = false;
};

struct TaskState {
  HubPaths paths;
  AutoStartJobs jobs;
  // Not owned; it must outlive the steps, since on_decision's path spawns the start through it.
  runtime::Runtime* rt;
  std::shared_ptr<PendingStackChange> pending;
  // Left out of the initializer in start_auto_start_task, so this default runs there: the decision
  // counts as under way before that function returns.
  std::shared_ptr<PendingDecision> deciding = std::make_shared<PendingDecision>();
};

void log(const TaskState& task, const std::string& message) { write_log(task.paths.data_dir, TARGET, message); }

void start_stack(std::shared_ptr<TaskState> task) {
  const Status cleaned = task->jobs.cleanup(task->paths);
  if (!cleaned.ok()) log(*task, fmt::format("Pre-start cleanup failed (non-fatal): {}", cleaned.error()));
  task->rt->spawn_blocking(
      [task] {
        const HubPaths& p = task->paths;
        return task->jobs.start(p.compose_file, p.env_file, p.data_dir);
      },
      [task](Result<Result<std::string>> outcome) {
        // Two layers of failure: the outer one is a job that threw or was cancelled, the inner one
        // the start's own error.
        if (!outcome.ok()) {
          const std::string& why = outcome.error();
          log(*task, (runtime::describes_cancellation(why) ? fmt::format("start_hub task was cancelled: {}", why)
                                                           : fmt::format("start_hub task panicked: {}", why)));
        } else if (outcome->ok()) {
          log(*task, outcome->value());
        } else {
          log(*task, fmt::format("Auto-start failed: {}", outcome->error()));
        }
      });
}

void on_decision(std::shared_ptr<TaskState> task, Result<AutoStartDecision> decided) {
  // Noted before the decision counts as made, so that a record that waited
  // for it shows the refusal.
  if (decided.ok() && decided->refusal) note_launch_refusal(*decided->refusal);
  task->deciding->end();
  if (!decided.ok()) {
    const std::string& why = decided.error();
    log(*task, (runtime::describes_cancellation(why) ? fmt::format("auto-start decision task was cancelled: {}", why)
                                                     : fmt::format("auto-start decision task panicked: {}", why)));
    return;
  }
  // An empty reason stands for Docker being unavailable, and has to be ruled out before the reason
  // is dereferenced below.
  if (!decided->reason) {
    log(*task, "Skipping auto-start because Docker is not currently available.");
    return;
  }
  log(*task, fmt::format("Auto-start decision: should_start={} ({})", decided->start, *decided->reason));
  if (decided->start) start_stack(std::move(task));
}

}  // namespace

void start_auto_start_task(HubPaths paths, bool traefik_changed, runtime::Runtime& rt, AutoStartJobs jobs) {
  if (!jobs.decide) {
    jobs.decide = [](const HubPaths& p, bool changed) {
      return decide_auto_start(p.compose_file, p.env_file, p.data_dir, changed);
    };
  }
  if (!jobs.cleanup) {
    jobs.cleanup = [](const HubPaths& p) { return cleanup_stale_containers(p.compose_file, p.env_file, p.data_dir); };
  }
  if (!jobs.start) jobs.start = auto_start_hub_blocking;
  // Made on the caller's thread before the spawn, so the change count is already raised when this
  // function returns.
  auto task = std::make_shared<TaskState>(
      TaskState{std::move(paths), std::move(jobs), &rt, std::make_shared<PendingStackChange>()});
  rt.spawn([task, traefik_changed] {
    task->rt->spawn_blocking([task, traefik_changed] { return task->jobs.decide(task->paths, traefik_changed); },
                             [task](Result<AutoStartDecision> decided) { on_decision(task, std::move(decided)); });
  });
}

}  // namespace qz
