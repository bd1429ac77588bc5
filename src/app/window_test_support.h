// What the window suites share: whether a display, a window manager and the
// main window's size can be asked about. Test-only: the window test binary
// links it, the application never does.
#pragma once

namespace qz::test {

// DISPLAY names a display.
bool display_present();

// wmctrl finds the window manager, which the display wrapper may still be
// starting.
bool window_manager_answers();

// The inner size of the window "Quorvel Hub" is this.
bool shell_size_is(int width, int height);

}  // namespace qz::test
