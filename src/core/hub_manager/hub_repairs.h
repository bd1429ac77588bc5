// The watchdog's repairs of the Hub stack: the restart of a Hub container
// that runs but does not answer, the unpause of a paused one, and the start
// of a Hub that is down, whose first step removes a dead Hub container.
//
// The watchdog decides from what it read before (its gates, the container's
// state), and a start may begin in between: none of these ever runs inside a
// start. Each holds the data folder's start lock for its whole run as a
// start does (start_lock.h: a start meeting it is a duplicate), is skipped
// while another holds it, and asks the watchdog's gates again and reads the
// container again under it, where no start can begin. A stack on the engine
// that another data folder made (stack_origin.h) is left alone. A restart
// or an unpause never runs beside a stop of this process (stack_work.h):
// one that a stop meets is refused, or gives way before its Docker call,
// and a stop waits for the call under way to end.
//
// Logs under "tray.watchdog" in the data folder's log; blocking, every
// Docker call bounded; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/hub_manager/hub_start.h"
#include "core/platform/paths.h"
#include "core/util/timing.h"

namespace qz {

// The watchdog's gates, asked again once the repair holds the start lock:
// why it must not act now, or none.
using RepairGates = std::function<std::optional<std::string>()>;

struct RepairOutcome {
  enum class Kind {
    done,     // text: what was done ("Restarted qz-hub", the start's text)
    skipped,  // text: why nothing was done
    failed,   // text: the error
  };
  Kind kind;
  std::string text;
};

enum class HubRepair {
  restart,  // `docker restart` of a Hub container that still runs
  unpause,  // `docker unpause` of one that is still paused
};

// The Hub container is the running one of "qz-hub" and the legacy
// "qz-os-hub", else the one that exists. Done: "Restarted {name}" or
// "Unpaused {name}". Skipped when another holds the start lock, when the
// gates (none: open) give a reason, when a stop runs, when the container is gone or in
// another state now, or when the stack is another data folder's. Failed
// when the lock file cannot be used or the Docker call fails ("Failed to
// restart {name}: {reason}", "docker restart {name} failed: {its error
// output}", likewise for unpause).
RepairOutcome repair_hub_container(HubRepair repair, const HubPaths& paths, const RepairGates& gates = nullptr);

// The longest repair_hub_container may run once it holds the lock: each of
// its engine calls at its bound. A stop waits no longer for one.
Millis repair_time_limit();

// The watchdog's start: start_hub_admitted with the gates as its admission,
// and a dead Hub container (which can be neither started nor recreated
// over: the engine failed to remove or stop it) removed with its anonymous
// volumes (`docker rm -f -v`) as the first step under the start's lock,
// then `sequence` (compose_up; tests give their own). Done: the start's
// success text. Skipped: START_ALREADY_RUNNING for a duplicate, the
// gates' reason, a stop under way as it would begin, or START_GIVEN_UP
// when a stop began during it. Failed: the start's failure text. It is a
// repair as the restart is (stack_work.h): claimed for its whole run, so
// that a stop waits for it to have given up before the stack goes down.
RepairOutcome watchdog_start_hub(const HubPaths& paths, const RepairGates& gates = nullptr,
                                 const StartSequence& sequence = nullptr);

}  // namespace qz
