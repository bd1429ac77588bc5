// A main window for the desktop logic's tests: it records what was done to
// it, one line per call, and keeps its settings store in memory.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main_window.h"

namespace qz::test {

inline shell::WindowState geometry(int x, int y, int width, int height) {
  shell::WindowState state;
  state.x = x;
  state.y = y;
  state.width = width;
  state.height = height;
  state.visible = true;
  return state;
}

struct FakeMainWindow {
  std::mutex mu;
  // None: there is no window "main".
  std::optional<shell::WindowState> window = geometry(10, 20, 900, 700);
  // None: the store cannot be built.
  std::optional<nlohmann::json> store = nlohmann::json::object();
  std::vector<std::string> calls;

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return calls;
  }

  MainWindow view() {
    return MainWindow{
        .state =
            [this] {
              std::lock_guard lock(mu);
              return window;
            },
        .move = [this](int x, int y) { record("move " + std::to_string(x) + "," + std::to_string(y)); },
        .resize = [this](std::uint32_t w,
                         std::uint32_t h) { record("resize " + std::to_string(w) + "x" + std::to_string(h)); },
        .show = [this] { record("show"); },
        .hide = [this] { record("hide"); },
        .load_settings =
            [this] {
              std::lock_guard lock(mu);
              return store;
            },
        .save_settings =
            [this](const nlohmann::json& entries) {
              record("save " + entries.dump());
              std::lock_guard lock(mu);
              if (store) store->update(entries);
            },
    };
  }
};

}  // namespace qz::test
