// What the window suites share: whether a display, a window manager and the
// main window's size can be asked about. Test-only: the window test binary
// links it, the application never does.
#pragma once

#include <string>

namespace qz::test {

// DISPLAY names a display.
bool display_present();

// wmctrl finds the window manager, which the display wrapper may still be
// starting.
bool window_manager_answers();

// xdotool's position and size of the mapped window "Quorvel Hub"; empty when
// this search did not find it (one search can miss it: see its use).
std::string shell_geometry();

// The inner size of the window "Quorvel Hub" is this.
bool shell_size_is(int width, int height);

}  // namespace qz::test
