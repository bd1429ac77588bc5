// Taking the Hub stack down with `docker compose down --remove-orphans`.
// Volumes are never removed, so the stack's data survives every stop.
//
// Two stops: the user's (the tray's Stop Hub, the clearing of the tunnel
// token), which records that wish in .user-stopped so that neither the
// auto-start nor the watchdog brings the Hub back, and the stop before a
// restart or an update, which records nothing. Both count as a stack change
// (stack_change.h) for their whole run. Both end every start of this
// process in flight (stack_work.h): a start that began before the stop
// gives up before its next step and its compose calls are cut off, and the
// stop waits for it to have given up, bounded by repair_time_limit() and
// said in the log, before the stack goes down, so that no `compose up`
// comes after the stop's `down`. A repair of the watchdog's (a restart of
// the Hub container, the watchdog's start) is waited for the same way:
// none begins once a stop has, and one under way is let end first.
//
// An engine that cannot be reached is not a failure: the Hub then counts as
// stopped and the success text says why. A stack on the engine that another
// data folder made (stack_origin.h: perhaps another user's, under the same
// names) is never taken down: both stops refuse, naming that folder, before
// any compose call; one whose origin the engine does not tell (no labels, a
// listing that failed or timed out) is taken down as before. Every Docker call of a stop is
// bounded (compose_take_down): an engine that accepts the call and never
// answers fails the stop with "docker compose down did not finish within
// N s." once waits().stack_down_limit has passed for `down`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view HUB_STOPPED = "Hub stopped";
inline constexpr std::string_view HUB_STOPPED_FOR_UPDATE = "Hub stack stopped for update";

// The user's stop. Outside stack-dev mode it first writes .user-stopped in
// hub_data_dir() (whatever files are given), before Docker is asked; it
// clears IMAGE_PULL_PHASE. Refused beside another data folder's stack, it
// did nothing, and removes the marker again when it was not there before. Logs under "hub.stop" in the log of
// hub_data_dir(). A failure of `down` is logged and returned with the
// view-logs hint.
Result<std::string> stop_hub(const fs::path& compose_file, const fs::path& env_file);

// The stop before a restart or an update: no marker, IMAGE_PULL_PHASE left
// alone. Logs under "hub.update" only what it is about to do; a failure of
// `down` is returned unlogged and without the hint, for the caller to judge.
Result<std::string> stop_hub_for_update(const fs::path& compose_file, const fs::path& env_file);

}  // namespace qz
