// The main window as the desktop application's own logic sees it: what the
// window shell offers of the window "main" and of the settings store, as
// callbacks, so that this logic runs (and is tested) without a display.
//
// Geometry lives in the settings store "settings.json" as four JSON integers
// in physical pixels: window_x and window_y (the outer position, signed),
// window_width and window_height (the inner size, unsigned). Position and
// size are independent pairs; either may be missing.
//
// Nothing here reports or logs: a missing window, an unreadable store, a
// missing or mistyped key and a store that cannot be saved all mean that
// nothing is done. The functions run on the shell's loop thread (setup, the
// close listener, the tray) or on a second launch's thread; the callbacks
// they call may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace qz {

struct MainWindow {
  // The window "main" now; none when there is no such window.
  std::function<std::optional<shell::WindowState>()> state;
  std::function<void(int x, int y)> move;
  // The inner size.
  std::function<void(std::uint32_t width, std::uint32_t height)> resize;
  // Shows it, gives it the focus and un-minimises it.
  std::function<void()> show;
  std::function<void()> hide;
  // The whole settings store as a JSON object; none when it cannot be built.
  std::function<std::optional<nlohmann::json>()> load_settings;
  // Sets each member of `entries` in the store and writes its file; the
  // shell logs a failure, nothing here sees it.
  std::function<void(const nlohmann::json& entries)> save_settings;
};

// Moves and sizes the window as the store says (a pair applies only when
// both of its keys hold numbers). Numbers are truncated toward zero and
// clamped to the signed (position) or unsigned (size) 32-bit range.
void restore_window_geometry(const MainWindow& window);

// Stores the window's position and size unless it is maximised or
// minimised (the stored geometry is then left as it was).
void save_window_geometry(const MainWindow& window);

// Shows, focuses and un-minimises the window when it exists.
void show_main_window(const MainWindow& window);

}  // namespace qz
