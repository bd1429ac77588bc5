/*
 * Asks the test display for its state through DISPLAY, wmctrl and xdotool, and checks the window's
 * size by searching xdotool's text.
 */
#include "app/window_test_support.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/util/process.h"
#include "tests/support/eventually.h"
#include "tests/support/real_tools.h"

namespace qz::test {

bool display_present() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

bool window_manager_answers() {
  return eventually([] { return tool_answers("wmctrl", {"-m"}); }, std::chrono::seconds(10));
}

std::string shell_geometry() {
  auto geometry = run_process("xdotool", {"search", "--onlyvisible", "--name", "^Quorvel Hub$", "getwindowgeometry"});
  return geometry.ok() && geometry->success() ? geometry->stdout_text() : std::string();
}

bool shell_size_is(int width, int height) {
  // An empty geometry holds no match, so a search that missed the window reads as a wrong size;
  // 800 and 600 look for "Geometry: 800x600".
  return shell_geometry().find("Geometry: " + std::to_string(width) + "x" + std::to_string(height)) !=
         std::string::npos;
}

}  // namespace qz::test
