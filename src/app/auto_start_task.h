// The desktop application's auto-start: once per launch (normal mode only)
// it asks the auto-start decision whether the Hub stack should come up now,
// logs the decision with its reason, and when it says yes clears stale
// containers away and starts the stack.
//
// Beside another data folder's stack the decision refuses, as a start
// would: nothing starts, and the refusal is noted for this process
// (start_state.h note_launch_refusal), where the start page and the status
// read it. Until the decision is made the launch's decision counts as
// under way (begin_launch_decision), so that the page's first record is
// not read before it.
//
// Its whole life is one stack change: STACK_CHANGE_PENDING is raised when
// the task is started and lowered exactly once when it ends, on every path
// (a job that threw, one cancelled at shutdown, the task dropped before it
// ran), so that the start page never hands the window to a Hub whose start
// is under way. Every entry goes to the Hub data folder's log under
// "setup"; nothing here fails to its caller.
#pragma once

#include <functional>
#include <string>

#include "app/tray_menu.h"
#include "core/hub_manager/auto_start.h"
#include "core/platform/paths.h"
#include "core/runtime/runtime.h"
#include "core/util/result.h"

namespace qz {

// The task's outside work; every member left empty is the application's
// own (decide_auto_start, cleanup_stale_containers, auto_start_hub_blocking).
struct AutoStartJobs {
  std::function<AutoStartDecision(const HubPaths& paths, bool traefik_changed)> decide;
  std::function<Status(const HubPaths& paths)> cleanup;
  HubStartJob start;
};

// Raises STACK_CHANGE_PENDING and starts the task on `rt`; returns at once.
// `traefik_changed` is InitializedHub's flag of this launch.
void start_auto_start_task(HubPaths paths, bool traefik_changed, runtime::Runtime& rt = runtime::app_runtime(),
                           AutoStartJobs jobs = {});

}  // namespace qz
