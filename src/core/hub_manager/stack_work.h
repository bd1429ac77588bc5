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
// repair's own call has.
//
// A stop also ends every start of this process that began before it,
// whoever began it (the user, the auto-start, the watchdog): the user's
// Stop must not be undone by a start still in flight, whose next `compose
// up` would bring the whole stack back. Each stop moves a counter on; a
// start notes it as it begins (StartWatch) and gives up before each of its
// steps and attempts once it has moved, or once .user-stopped is in the
// data folder (written first by the user's stop of any process of ours);
// its pauses end early and its compose calls are cut off then. The stop
// waits for such a start to have given up before the stack goes down
// (await_starts). A start begun during a stop is the user's later wish and
// goes on.
//
// Quit waits, for a bounded time, for a stop or a start that runs, so that
// a stop's clean-up after `down` is not cut off (stack_work_under_way,
// wait_for_stack_work).
//
// Any thread; nothing here blocks but the waits and the pause, and nothing
// here logs but start_goes_on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "core/util/timing.h"

namespace qz {

namespace fs = std::filesystem;

// Logged by a start, under "hub.start", where it gives up for a stop.
inline constexpr std::string_view START_GIVES_UP =
    "A stop of the Hub began — this start gives up before its next step.";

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

  // Waits until no start of this process that began before this stop
  // runs, at most `limit`; `waiting` (none: nothing) is told first when one
  // runs. False when one still ran when the bound passed.
  bool await_starts(Millis limit, const std::function<void()>& waiting = nullptr);

 private:
  std::uint64_t generation_ = 0;
};

// A start's watch for stops, from its construction to its end, on the
// thread that runs the start (starts nest on none: one per thread).
// `marker_counts`: .user-stopped in `data_dir` also ends the start (not in
// stack-dev mode, where a stop writes none and a start leaves one alone);
// so made only once the start has removed the marker or found none.
class StartWatch {
 public:
  StartWatch(fs::path data_dir, bool marker_counts);
  ~StartWatch();
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

  // A stop of this process began since the watch was made, or the marker
  // counts and is there. Blocking only for a file's status.
  bool stop_began() const;

 private:
  friend bool pause_unless_start_gives_up(Millis pause);

  fs::path data_dir_;
  bool marker_counts_;
  std::uint64_t generation_;
  StartWatch* outer_;
};

// The start this thread runs has a watch whose stop_began() holds. False on
// a thread that runs no start. The compose calls of a start are cancelled
// by it (compose.h).
bool start_must_give_up();

// Ok while the start this thread runs may go on (and on a thread that runs
// none); else START_GIVES_UP, logged under "hub.start" below `data_dir` and
// returned as the error (ErrorKind::transient: nothing waits for the user).
// Asked before each step and attempt of a start.
Status start_goes_on(const fs::path& data_dir);

// Sleeps for `pause`, ended early when a stop of this process begins while
// this thread runs a start. False when the start must give up (a stop
// began, or its marker is there), true otherwise.
bool pause_unless_start_gives_up(Millis pause);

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
