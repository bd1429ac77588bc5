// How the application ends on the user's Quit (the tray's item, or the
// window's close where no tray host is there to quit from): at once, unless
// a stop or a start of the Hub stack runs in this process. Then it waits
// for that to end, at most waits().quit_wait_limit, off the calling thread,
// and says so in the log under "desktop.tray": a stop cut off mid-way
// leaves its clean-up after `compose down` undone until the next stop. The
// stack itself keeps running either way.
//
// A wait of up to a minute that shows nothing looks like a hung app, and a
// user then kills it, the very harm the wait avoids: so while Quit waits the
// window is hidden and the tray's status line says what it waits for, and
// no other caller's status (the health poller's) replaces that line. A
// second Quit while one waits ends the app at once, logging what it leaves
// unfinished.
//
// Any thread; the shell forwards the tray's changes to its loop in the
// order they are made.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"
#include "shell/shell.h"

namespace qz {

using TrayItemsSetter = std::function<void(const std::vector<shell::TrayItemUpdate>&)>;

// What Quit needs of the shell; a member left empty is not done.
struct QuitLinks {
  // Ends the application with the status.
  std::function<void(int status)> request_exit;
  // Hides the window while Quit waits.
  std::function<void()> hide_window;
  // Sets the tray's items: the status line while Quit waits.
  TrayItemsSetter set_items;
};

// The tray's status line while Quit waits for `work` ("stop", "start"):
// "Quitting once the stop has ended…".
std::string quit_waiting_status(std::string_view work);

// Calls request_exit(0) now, or from the runtime's blocking pool once the
// stop or start has ended or the wait's bound has passed; or now, when a
// Quit already waits (request_exit is then called once for both).
void quit_after_stack_work(runtime::Runtime& rt, const QuitLinks& links);

// `updates` set through `set`, but while Quit waits without the status
// line's text, which stays Quit's. For every caller of the tray's items but
// Quit (the health poller).
void set_tray_items_beside_quit(const TrayItemsSetter& set, std::vector<shell::TrayItemUpdate> updates);

}  // namespace qz
