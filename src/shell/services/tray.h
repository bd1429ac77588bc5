// The tray icon with the application's menu, through Ayatana AppIndicator
// (the StatusNotifierItem protocol on the session bus). A desktop without a
// tray host (bare Xvfb, some desktops) is told to `log` once and is not a
// failure: the indicator stays registered and shows when a host appears.
//
// Every member may be called from any thread; the work runs on GTK's main
// loop (main_thread.h), and `on_item` is called there with the chosen item's
// id. Needs gtk_init and a session bus.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::shell {

struct TrayItem {
  std::string id;  // empty: a separator
  std::string label;
  bool enabled = true;
};

struct TraySpec {
  std::string id = "zorvane.app.hub";
  std::string tooltip = "Quorvel Hub";
  // The indicator's image: the PNG file `icon_path` when it decodes, else
  // the PNG bytes `icon_png`, written as "tray.png" into `icon_folder`
  // (made owner-only): a tray host reads the image from a file. No image
  // when neither serves; a file that does not decode and a missing image
  // are told to `log`.
  std::string icon_path;
  std::string icon_png;
  std::string icon_folder;
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_item;
  std::function<void(const std::string& message)> log;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_label(const std::string& id, const std::string& label) = 0;
  virtual void set_enabled(const std::string& id, bool enabled) = 0;
  // The menu as it stands now; on the main loop's thread only.
  virtual std::vector<TrayItem> items() const = 0;
  // Whether a tray host was found when the icon was built; nullopt until then.
  virtual std::optional<bool> host_found() const = 0;
  // Acts as if the user chose the item (tests; there is no menu to click
  // without a tray host).
  virtual void choose_for_testing(const std::string& id) = 0;
};

// Builds the icon and its menu on the main loop's thread.
std::shared_ptr<Tray> create_tray(TraySpec spec);

// Whether a tray host is registered with the session bus's watcher now:
// false without a bus or a watcher. Any thread; one bus round trip, at most
// 5 s.
bool tray_host_registered();

}  // namespace qz::shell
