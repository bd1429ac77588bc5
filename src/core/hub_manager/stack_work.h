// Work on the Hub stack under way in this process, as far as other work must
// give way to it or wait for it.
//
// A stop and the watchdog's repairs of the Hub container (a `docker
// restart` may take half a minute) never overlap: on a real engine the
// order of a restart and a `compose down` decides what is left, and a
// restart that ends after the stack went down brings back a Hub the user
// stopped. A repair claims its Docker call just before it makes it, and is
// refused once a stop has begun; a stop, before it takes the stack down,
// waits for a repair claimed before it to end, at most for the bound the
// repair's own call has. Nothing here serialises stops against starts: a
// stop during a start still takes the containers down under it.
//
// Quit waits, for a bounded time, for a stop or a start that runs, so that
// a stop's clean-up after `down` is not cut off (stack_work_under_way,
// wait_for_stack_work).
//
// Any thread; nothing here blocks but the two waits.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/util/timing.h"

namespace qz {

// The claim of one repair's Docker call, for the claim's life.
class RepairClaim {
 public:
  // `what` names the repair in the words of a log line ("the restart of the
  // qz-hub container"). Refused while a stop runs.
  explicit RepairClaim(std::string what);
  ~RepairClaim();
  RepairClaim(const RepairClaim&) = delete;
  RepairClaim& operator=(const RepairClaim&) = delete;

  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
  std::string what_;
};

// What the claimed repair under way is called, or none.
std::optional<std::string> repair_under_way();

// A stop holds its claim now: a repair admitted before gives way before
// its Docker call.
bool stop_under_way();

// A stop's claim, for the stop's whole run: from its construction no repair
// is admitted, and await_repairs waits for those admitted before.
class StopClaim {
 public:
  StopClaim();
  ~StopClaim();
  StopClaim(const StopClaim&) = delete;
  StopClaim& operator=(const StopClaim&) = delete;

  // Waits until no claimed repair runs, at most `limit`; `waiting` (none:
  // nothing) is told the repair's name first when one runs. Returns the
  // name of one still running when the bound passed, else none.
  std::optional<std::string> await_repairs(Millis limit,
                                           const std::function<void(const std::string& repair)>& waiting = nullptr);
};

// What runs now in this process that Quit waits for: "stop" while a stop
// holds its claim, else "start" while a start holds its slot
// (START_IN_PROGRESS), else none.
std::optional<std::string> stack_work_under_way();

// Waits until neither a stop nor a start runs in this process, at most
// `limit`: true when none runs any more.
bool wait_for_stack_work(Millis limit);

// Told by a start as it lets go of its slot, so that a wait sees it at once.
void notify_stack_work_ended();

}  // namespace qz
