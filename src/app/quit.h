// How the application ends on the user's Quit (the tray's item, or the
// window's close where no tray host is there to quit from): at once, unless
// a stop or a start of the Hub stack runs in this process. Then it waits
// for that to end, at most waits().quit_wait_limit, off the calling thread,
// and says so in the log under "desktop.tray": a stop cut off mid-way
// leaves its clean-up after `compose down` undone until the next stop. The
// stack itself keeps running either way.
#pragma once

#include <functional>

#include "core/runtime/runtime.h"

namespace qz {

// Calls request_exit(0) now, or from the runtime's blocking pool once the
// stop or start has ended or the wait's bound has passed.
void quit_after_stack_work(runtime::Runtime& rt, const std::function<void(int status)>& request_exit);

}  // namespace qz
