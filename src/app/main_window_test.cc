/*
 * Checks the geometry functions against a fake window whose store and state each case fills in.
 * Restoring is judged by the calls the fake recorded, joined into one line of text, and saving by
 * what the store holds afterwards. Each table row gets a fake of its own, so neither calls nor
 * stored values carry over to the next row.
 */
#include "app/main_window.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fake_main_window.h"

namespace qz {
namespace {

using nlohmann::json;

// An empty list gives an empty text, which is how the expectations say that no call was made.
std::string joined(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& call : calls) text += (text.empty() ? "" : "; ") + call;
  return text;
}

TEST(WindowGeometry, RestoresEachCompletePairOfNumbers) {
  // The out-of-range rows reach different branches of clamp_number: 1e12 parses as a
  // floating-point number, -9000000000 as a signed integer and 18446744073709551615 as an unsigned
  // one.
  const struct {
    const char* why;
    const char* store;  // "none": the store cannot be built
    const char* want;
  } rows[] = {
      {"both pairs", R"({"window_x": 100, "window_y": -40, "window_width": 1024, "window_height": 768})",
       "move 100,-40; resize 1024x768"},
      {"x without y leaves the position; the size still applies",
       R"({"window_x": 100, "window_width": 1000, "window_height": 700})", "resize 1000x700"},
      {"a number as text is not a number", R"({"window_x": "100", "window_y": 5})", ""},
      {"out of range clamps, fractions truncate toward zero",
       R"({"window_x": 1e12, "window_y": -1e12, "window_width": -5, "window_height": 812.9})",
       "move 2147483647,-2147483648; resize 0x812"},
      {"integers beyond 32 bits clamp", R"({"window_x": -9000000000, "window_y": 9000000000,
         "window_width": 18446744073709551615, "window_height": 5000000000})",
       "move -2147483648,2147483647; resize 4294967295x4294967295"},
      {"negative fractions truncate toward zero", R"({"window_x": -0.9, "window_y": -7.5})", "move 0,-7"},
      {"a null and a boolean are not numbers", R"({"window_x": null, "window_y": 1, "window_width": true,
         "window_height": 3})",
       ""},
      {"the second key of a pair must be a number too",
       R"({"window_x": 5, "window_y": "6", "window_width": 900, "window_height": [700]})", ""},
      {"empty store", "{}", ""},
      {"no store", "none", ""},
  };
  for (const auto& row : rows) {
    test::FakeMainWindow window;
    // The word none is caught before parsing, since it is not valid JSON and json::parse would
    // throw.
    window.store = std::string(row.store) == "none" ? std::nullopt : std::optional<json>(json::parse(row.store));
    restore_window_geometry(window.view());
    EXPECT_EQ(joined(window.taken()), row.want) << row.why;
  }
}

TEST(WindowGeometry, SavesPositionAndSizeUnlessMaximisedOrMinimised) {
  // These numbers differ from the window's, so an unwanted save shows up, and the extra key shows
  // that saving leaves unrelated settings in place.
  const json before = {{"window_x", 1}, {"window_y", 2}, {"window_width", 3}, {"window_height", 4}, {"other", "kept"}};
  const struct {
    const char* why;
    bool maximized, minimized;
    json want;
  } rows[] = {
      {"normal",
       false,
       false,
       {{"window_x", -30}, {"window_y", 20}, {"window_width", 900}, {"window_height", 700}, {"other", "kept"}}},
      {"maximised", true, false, before},
      {"minimised", false, true, before},
  };
  for (const auto& row : rows) {
    test::FakeMainWindow window;
    window.store = before;
    // The geometry is the same for every row, so only the two flags decide whether the store
    // changes.
    window.window = test::geometry(-30, 20, 900, 700);
    window.window->maximized = row.maximized;
    window.window->minimized = row.minimized;
    save_window_geometry(window.view());
    EXPECT_EQ(*window.store, row.want) << row.why;
  }
}

TEST(WindowGeometry, NothingHappensWithoutTheWindow) {
  test::FakeMainWindow window;
  // Without a state, saving returns early and showing never reaches its callback, so the fake has
  // no call to record.
  window.window = std::nullopt;
  save_window_geometry(window.view());
  show_main_window(window.view());
  EXPECT_EQ(joined(window.taken()), "");
}

}  // namespace
}  // namespace qz
