// Hands work to the thread that runs GTK's main loop (the default GLib main
// context). GTK may be touched only there; the services' public functions
// use this so that they may be called from any thread.
#pragma once

#include <functional>

namespace qz::shell {

// Runs `work` on the main loop's thread: at once when the caller is inside
// the running loop, else at the loop's next turn (also before the loop has
// started: the work waits for it).
void run_on_main_thread(std::function<void()> work);

}  // namespace qz::shell
