// The desktop application under a display (the test command runs this binary
// under xvfb-run): the built executable started as a user starts it, driven
// through the window manager, its page and a panel's tray host.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/window_test_support.h"
#include "core/platform/app_icons.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "shell/services/settings_store.h"
#include "tests/support/background_process.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using nlohmann::json;

// The desktop application itself, as a user starts it: the built executable
// with its own home, runtime folder and a `docker` that answers nothing but
// the listing of the Hub's running container, from `hub_container` while
// that file exists.
struct DesktopApp {
  test::Sandbox sb;
  fs::path data = sb.data_dir();
  fs::path settings = data.parent_path() / "zorvane.app.hub" / "settings.json";
  // Every call of `docker`, one line of arguments each.
  fs::path docker_calls = sb.root() / "docker-calls";
  fs::path hub_container = sb.root() / "hub-container";
  pid_t pid = 0;
  std::unique_ptr<test::BackgroundProcess> tray_host;

  DesktopApp() {
    const fs::path runtime = sb.root() / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    // A user's running copy is never the first one.
    sb.set_env("XDG_RUNTIME_DIR", runtime.string());
    sb.add_program("docker", "#!/bin/sh\necho \"$*\" >> '" + docker_calls.string() +
                                 "'\ncase \"$*\" in 'ps '*'{{json .Ports}}'*) [ -f '" + hub_container.string() +
                                 "' ] && cat '" + hub_container.string() +
                                 "' && exit 0;; esac\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  }
  ~DesktopApp() {
    if (pid > 0 && ::kill(-pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }

  // Starts `argv` in a process group of its own and waits until setup has
  // completed.
  void start(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int spawned = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);
    ASSERT_TRUE(test::eventually([&] {
      return test::read_text(desktop_log_path(data)).find("Desktop setup completed.") != std::string::npos;
    })) << test::read_text(desktop_log_path(data));
    ASSERT_TRUE(test::eventually([&] { return visible(); })) << "the window never showed";
  }
  // A panel's tray host on the session bus, until the application ends.
  void start_tray_host() {
    tray_host = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{QZ_TRAY_HOST});
    ASSERT_TRUE(tray_host->started());
    ASSERT_TRUE(test::eventually([] {
      auto asked =
          run_process("gdbus", {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                                "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                                "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"});
      return asked.ok() && asked->success() && asked->stdout_text() == "(<true>,)\n";
    })) << "the tray host never answered";
  }
  // The id of the mapped window "Quorvel Hub", none when this search did not
  // find it. xdotool ends with BadWindow when any window on the display goes
  // away while it walks the tree (the web view's helper windows come and go),
  // so one search may miss a window that is there: callers search until found.
  static std::optional<std::string> window_id() {
    auto found = run_process("xdotool", {"search", "--onlyvisible", "--name", "^Quorvel Hub$"});
    if (!found.ok() || !found->success()) return std::nullopt;
    const std::string out = found->stdout_text();
    return out.substr(0, out.find('\n'));
  }
  // The window "Quorvel Hub" is mapped.
  static bool visible() { return window_id().has_value(); }
  static bool wm(const std::vector<std::string>& args) {
    auto run = run_process("wmctrl", args);
    return run.ok() && run->success();
  }
  // Its exit status once it ended, none while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  json stored() const { return json::parse(test::read_text(settings), nullptr, false); }
  // Closes the window by `close` (the window manager's close when empty)
  // until the application ends, as it does without a tray host; its exit
  // status, none when it never ended. The first closes may land before the
  // window can take them.
  std::optional<int> close_until_ended(const std::function<bool()>& close = {}) {
    std::optional<int> status;
    test::eventually([&] {
      close ? close() : wm({"-c", "Quorvel Hub"});
      return test::eventually([&] { return (status = ended()).has_value(); }, std::chrono::seconds(2));
    });
    return status;
  }
};

#define REQUIRE_WINDOW_TOOLS()                                                  \
  QZ_REQUIRE_REAL(test::display_present() && test::window_manager_answers() &&  \
                      test::tool_answers("xdotool", {"version"}) &&             \
                      test::tool_answers("flock", {"-n", "/dev/null", "true"}), \
                  "no X display with a window manager, wmctrl, xdotool and flock")

TEST(DesktopApp, RunsHidesOnCloseKeepsTheGeometryAndComesBackOnASecondLaunch) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(test::tool_answers("gdbus", {"help"}), "gdbus and a session bus");
  DesktopApp app;
  // The tray's Show Hub brings a hidden window back.
  app.start_tray_host();
  ASSERT_FALSE(HasFatalFailure());
  app.start({QZ_HUB_BINARY});
  EXPECT_EQ(test::read_text(app.data / ".launch-mode"), "desktop\n");
  auto lock = run_process("flock", {"-n", path_arg(app.data / ".desktop-window.lock"), "true"});
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->exit_code, 1) << "the running application holds the window lock";
  // Docker answers nothing here: the auto-start's one decision says so.
  const std::string skipped = "setup: Skipping auto-start because Docker is not currently available.";
  EXPECT_TRUE(test::eventually([&] {
    const std::vector<std::string> log = test::log_entries(app.data);
    return std::count_if(log.begin(), log.end(), [&](const std::string& e) { return e.ends_with(skipped); }) == 1;
  })) << test::read_text(desktop_log_path(app.data));

  // The window manager's close button.
  ASSERT_TRUE(DesktopApp::wm({"-r", "Quorvel Hub", "-e", "0,40,50,1000,700"}));
  ASSERT_TRUE(test::eventually([&] { return test::shell_size_is(1000, 700); }));
  ASSERT_TRUE(DesktopApp::wm({"-c", "Quorvel Hub"}));
  ASSERT_TRUE(test::eventually([] { return !DesktopApp::visible(); })) << "closing hides the window";
  EXPECT_EQ(app.ended(), std::nullopt) << "the application lives on";
  ASSERT_TRUE(test::eventually([&] { return app.stored().is_object(); }));
  const json stored = app.stored();
  EXPECT_EQ(stored["window_width"], 1000) << stored;
  EXPECT_EQ(stored["window_height"], 700) << stored;
  EXPECT_TRUE(stored["window_x"].is_number_integer() && stored["window_y"].is_number_integer()) << stored;

  // A plain second launch shows the hidden window and ends with 0.
  auto second = run_process(QZ_HUB_BINARY, {}, {.time_limit = Millis{60000}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->exit_code, 0) << second->stderr_text();
  EXPECT_TRUE(test::eventually([] { return DesktopApp::visible(); })) << "the second launch shows the window";

  // Closing a maximised window keeps what was stored.
  ASSERT_TRUE(DesktopApp::wm({"-r", "Quorvel Hub", "-b", "add,maximized_vert,maximized_horz"}));
  ASSERT_TRUE(test::eventually([&] { return !test::shell_size_is(1000, 700); }));
  ASSERT_TRUE(DesktopApp::wm({"-c", "Quorvel Hub"}));
  ASSERT_TRUE(test::eventually([] { return !DesktopApp::visible(); }));
  EXPECT_EQ(app.stored(), stored);
  EXPECT_EQ(app.ended(), std::nullopt);

  // A second launch that carries a pairing link shows the window too.
  auto linked = run_process(QZ_HUB_BINARY, {"qzhub://pair?code=AB12CD"}, {.time_limit = Millis{60000}});
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(linked->exit_code, 0) << linked->stderr_text();
  EXPECT_TRUE(test::eventually([] { return DesktopApp::visible(); })) << "the link brings the window forward";
  EXPECT_EQ(app.ended(), std::nullopt);
}

// The application's tray menu as a panel reads and uses it: the D-Bus menu
// its indicator exports on the session bus (the display wrapper runs one).
class PanelTray {
 public:
  explicit PanelTray(pid_t app) : app_(app) {}

  // The id and text of the "show_hide" item, when the menu answers.
  std::optional<std::pair<std::string, std::string>> show_hide() {
    const std::optional<std::string> layout = call("GetLayout", {"0", "1", "['label', 'enabled']"});
    if (!layout) return std::nullopt;
    static const std::regex item(R"(\((\d+), \{[^}]*'label': <'((Show|Hide) Hub)'>)");
    std::smatch found;
    if (!std::regex_search(*layout, found, item)) return std::nullopt;
    return std::pair{found[1].str(), found[2].str()};
  }
  std::string show_hide_text() {
    const auto item = show_hide();
    return item ? item->second : "";
  }
  // A click on the "show_hide" item, as the panel sends it.
  bool click_show_hide() {
    const auto item = show_hide();
    return item && call("Event", {item->first, "clicked", "<0>", "0"}).has_value();
  }
  // A click on the item labelled `label` (no quote in it), as the panel
  // sends it.
  bool click(const std::string& label) {
    const std::optional<std::string> layout = call("GetLayout", {"0", "1", "['label']"});
    if (!layout) return false;
    const std::regex item(R"(\((\d+), \{[^}]*'label': <')" + label + "'>");
    std::smatch found;
    return std::regex_search(*layout, found, item) &&
           call("Event", {found[1].str(), "clicked", "<0>", "0"}).has_value();
  }

  // The bytes of the item's image, found as a panel finds it: the file
  // IconName names, in the folder IconThemePath names ("name" is looked up
  // as "name.png" there). None while the item has no image.
  std::optional<std::string> image() {
    const std::optional<std::string> name = item_text("IconName");
    const std::optional<std::string> folder = item_text("IconThemePath");
    if (!name || name->empty()) return std::nullopt;
    fs::path file = *name;
    if (file.is_relative()) {
      if (!folder || folder->empty()) return std::nullopt;
      file = fs::path(*folder) / *name;
      if (!fs::exists(file)) file += ".png";
    }
    if (!fs::is_regular_file(file)) return std::nullopt;
    last_image_file_ = file;
    return test::read_text(file);
  }
  const fs::path& last_image_file() const { return last_image_file_; }

 private:
  // The menu is named after the tray's id, under the item's own path.
  static constexpr const char* kItemPath = "/org/ayatana/NotificationItem/zorvane_app_hub";
  static constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/zorvane_app_hub/Menu";

  // A text property of the StatusNotifierItem.
  std::optional<std::string> item_text(const std::string& property) {
    if (bus_name_.empty()) bus_name_ = find_bus_name();
    if (bus_name_.empty()) return std::nullopt;
    const std::optional<std::string> reply =
        gdbus(bus_name_, kItemPath, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", property});
    static const std::regex text(R"(^\(<'(.*)'>,\)\n?$)");
    std::smatch found;
    if (!reply || !std::regex_match(*reply, found, text)) return std::nullopt;
    return found[1].str();
  }

  static std::optional<std::string> gdbus(const std::string& dest, const std::string& path, const std::string& method,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"call", "--session",     "--timeout", "5",        "--dest",
                                     dest,   "--object-path", path,        "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_process("gdbus", argv, {.time_limit = Millis{20000}});
    if (!run.ok() || !run->success()) return std::nullopt;
    return run->stdout_text();
  }
  std::optional<std::string> call(const std::string& method, const std::vector<std::string>& args) {
    if (bus_name_.empty()) bus_name_ = find_bus_name();
    if (bus_name_.empty()) return std::nullopt;
    return gdbus(bus_name_, kMenuPath, "com.canonical.dbusmenu." + method, args);
  }
  // The application's connection that serves the menu (the process holds
  // others, for accessibility).
  std::string find_bus_name() {
    const std::string bus = "org.freedesktop.DBus";
    const std::optional<std::string> names = gdbus(bus, "/org/freedesktop/DBus", bus + ".ListNames", {});
    if (!names) return "";
    static const std::regex unique("':[0-9.]+'");
    for (auto it = std::sregex_iterator(names->begin(), names->end(), unique); it != std::sregex_iterator(); ++it) {
      const std::string name = it->str().substr(1, it->str().size() - 2);
      const std::optional<std::string> owner =
          gdbus(bus, "/org/freedesktop/DBus", bus + ".GetConnectionUnixProcessID", {name});
      if (!owner || *owner != "(uint32 " + std::to_string(app_) + ",)\n") continue;
      if (gdbus(name, kMenuPath, "com.canonical.dbusmenu.GetLayout", {"0", "1", "['label']"})) return name;
    }
    return "";
  }

  pid_t app_;
  std::string bus_name_;
  fs::path last_image_file_;
};

// The "Close window" button of the start page's title bar: the last of the
// bar's 46 px buttons at the window's right edge. The page stays the start
// page only while nothing answers on the Hub's loopback port.
bool click_page_close() {
  auto clicked = run_process("xdotool", {"search", "--onlyvisible", "--name", "^Quorvel Hub$", "mousemove", "--window",
                                         "%1", "1257", "20", "click", "1"});
  return clicked.ok() && clicked->success();
}

TEST(DesktopApp, ClosesByThePageAndTheWindowManagerHideAndTheTrayItemFollows) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(test::tool_answers("gdbus", {"help"}), "gdbus and a session bus");
  DesktopApp app;
  app.start_tray_host();
  ASSERT_FALSE(HasFatalFailure());
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  PanelTray tray(app.pid);
  ASSERT_TRUE(test::eventually([&] { return tray.show_hide_text() == "Hide Hub"; })) << "the tray never answered";

  // The page's own close button; the first clicks may land before the bar
  // is drawn.
  ASSERT_TRUE(test::eventually([&] {
    click_page_close();
    return test::eventually([] { return !DesktopApp::visible(); }, std::chrono::seconds(2));
  })) << "the page's close never hid the window";
  EXPECT_EQ(app.ended(), std::nullopt) << "the application lives on";
  EXPECT_TRUE(test::eventually([&] { return tray.show_hide_text() == "Show Hub"; })) << tray.show_hide_text();
  ASSERT_TRUE(test::eventually([&] { return app.stored().is_object(); }));
  EXPECT_EQ(app.stored()["window_width"], 1280) << app.stored();
  EXPECT_EQ(app.stored()["window_height"], 800) << app.stored();

  // The panel's click shows it again.
  ASSERT_TRUE(tray.click_show_hide());
  EXPECT_TRUE(test::eventually([] { return DesktopApp::visible(); })) << "the tray never showed the window";
  EXPECT_TRUE(test::eventually([&] { return tray.show_hide_text() == "Hide Hub"; })) << tray.show_hide_text();

  // The window manager's close, then a second launch: the launch shows the
  // window and leaves the item as it was until the item is used.
  ASSERT_TRUE(DesktopApp::wm({"-c", "Quorvel Hub"}));
  ASSERT_TRUE(test::eventually([] { return !DesktopApp::visible(); }));
  EXPECT_TRUE(test::eventually([&] { return tray.show_hide_text() == "Show Hub"; })) << tray.show_hide_text();
  auto second = run_process(QZ_HUB_BINARY, {}, {.time_limit = Millis{60000}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->exit_code, 0) << second->stderr_text();
  EXPECT_TRUE(test::eventually([] { return DesktopApp::visible(); }));
  EXPECT_EQ(tray.show_hide_text(), "Show Hub");
  ASSERT_TRUE(tray.click_show_hide());
  EXPECT_TRUE(test::eventually([&] { return tray.show_hide_text() == "Hide Hub"; })) << tray.show_hide_text();
  EXPECT_TRUE(DesktopApp::visible()) << "with the flag behind, the item's first use showed the window again";
  EXPECT_EQ(app.ended(), std::nullopt);
}

// The tray's image as a panel reads it over D-Bus: "icons/tray.png" shipped
// beside the executable when it is a PNG, else the image built into it,
// handed over as a file of the user's alone.
TEST(DesktopApp, TheTrayShowsTheShippedImageOrTheBuiltInOne) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(test::tool_answers("gdbus", {"help"}), "gdbus and a session bus");
  const std::string built_in(embedded_tray_icon_png());
  const std::string other_png(default_window_icon_png());
  const struct {
    const char* why;
    std::optional<std::string> shipped;
    std::string shown;
  } rows[] = {
      {"nothing shipped", std::nullopt, built_in},
      {"a PNG shipped", other_png, other_png},
      {"a shipped file that is no PNG", "GIF89a", built_in},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DesktopApp app;
    const fs::path dir = app.sb.root() / "app";
    fs::create_directories(dir);
    fs::copy_file(QZ_HUB_BINARY, dir / "quorvel-hub");
    fs::copy_file(QZ_SHELL_MODULE, dir / fs::path(QZ_SHELL_MODULE).filename());
    if (row.shipped) test::write_text(dir / "icons/tray.png", *row.shipped);
    app.start({(dir / "quorvel-hub").string()});
    ASSERT_FALSE(HasFatalFailure());
    PanelTray tray(app.pid);
    std::optional<std::string> image;
    ASSERT_TRUE(test::eventually([&] { return (image = tray.image()).has_value(); })) << "the item shows no image";
    EXPECT_TRUE(*image == row.shown) << "shown: " << tray.last_image_file() << ", " << image->size() << " bytes";
    if (row.shown == built_in) {
      EXPECT_EQ(test::mode_of(tray.last_image_file()), 0600u);
      EXPECT_EQ(test::mode_of(tray.last_image_file().parent_path()), 0700u);
    } else {
      EXPECT_EQ(tray.last_image_file(), dir / "icons/tray.png");
    }
    const bool told =
        test::read_text(desktop_log_path(app.data)).find("desktop.tray: tray image ") != std::string::npos;
    EXPECT_EQ(told, row.shipped.has_value() && row.shown == built_in) << test::read_text(desktop_log_path(app.data));
  }
}

// Window lists and switchers show the window's own icon: the package's
// 32 x 32 image, with its transparent corners and its opaque disc.
TEST(DesktopApp, TheWindowCarriesItsIcon) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(test::tool_answers("xprop", {"-version"}), "xprop");
  DesktopApp app;
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  // The window may map a moment after the launch has been seen.
  std::string id;
  ASSERT_TRUE(test::eventually([&] {
    const std::optional<std::string> found = DesktopApp::window_id();
    if (found) id = *found;
    return found.has_value();
  }));
  // Every value as a number: width, height, then one ARGB value per pixel.
  auto icon = run_process("xprop", {"-id", id, "-f", "_NET_WM_ICON", "32c", " $0+", "_NET_WM_ICON"});
  ASSERT_TRUE(icon.ok() && icon->success()) << (icon.ok() ? icon->stderr_text() : icon.error());
  std::vector<unsigned long> values;
  std::istringstream numbers(icon->stdout_text().substr(icon->stdout_text().find(' ') + 1));
  for (std::string number; std::getline(numbers, number, ',');) values.push_back(std::stoul(number));
  ASSERT_EQ(values.size(), 2u + 32 * 32) << icon->stdout_text().substr(0, 200);
  EXPECT_EQ(values[0], 32u);
  EXPECT_EQ(values[1], 32u);
  auto alpha = [&](int x, int y) { return values[2 + y * 32 + x] >> 24; };
  EXPECT_EQ(alpha(0, 0), 0u) << "a transparent corner";
  EXPECT_EQ(alpha(31, 31), 0u) << "a transparent corner";
  EXPECT_EQ(alpha(16, 8), 0xffu) << "the opaque disc";
}

// A settings file nested 100,000 deep cannot be read without overflowing
// the stack: the window opens with its defaults, and the file, which may
// hold more than the window's geometry, is left as the user had it, even
// when closing the window would store the geometry.
TEST(DesktopApp, ASettingsFileNestedTooDeeplyStillOpensTheWindowAndIsKept) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  std::string deep = "{\"window_width\": 1100, \"window_height\": 650, \"page\": ";
  deep += std::string(100000, '[') + std::string(100000, ']') + "}";
  test::write_text(app.settings, deep);
  app.start_tray_host();  // with a tray host, closing hides the window
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(test::eventually([&] { return test::shell_size_is(1280, 800); })) << "the built-in size";
  ASSERT_TRUE(DesktopApp::wm({"-c", "Quorvel Hub"}));
  ASSERT_TRUE(test::eventually([] { return !DesktopApp::visible(); }));
  EXPECT_EQ(app.ended(), std::nullopt);
  EXPECT_TRUE(test::read_text(app.settings) == deep) << "the settings file was changed";
}

TEST(DesktopApp, WithoutATrayHostClosingQuitsWithZeroAndTheStackIsLeftAlone) {
  REQUIRE_WINDOW_TOOLS();
  const struct {
    const char* why;
    std::function<bool()> close;
  } rows[] = {
      {"the window manager's close",
       [] {
         return DesktopApp::wm({"-c", "Quorvel Hub"});
       }},
      // The first clicks may land before the page's bar is drawn.
      {"the page's close button", [] { return click_page_close(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DesktopApp app;  // the display wrapper starts no tray host
    app.start({QZ_HUB_BINARY});
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<int> status = app.close_until_ended(row.close);
    ASSERT_TRUE(status.has_value()) << "closing never ended the application\n"
                                    << test::read_text(desktop_log_path(app.data));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(app.stored()["window_width"], 1280) << "the geometry is stored as Quit stores it";
    const std::string calls = test::read_text(app.docker_calls);
    // The Hub stack keeps running: nothing stops, takes down or kills it.
    for (const char* verb : {"stop", "down", "kill"}) EXPECT_EQ(calls.find(verb), std::string::npos) << calls;
  }
}

TEST(DesktopApp, RestoresTheStoredGeometryAtLaunch) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  test::write_text(app.settings, R"({"window_x": 70, "window_y": 80, "window_width": 1100, "window_height": 650})");
  app.start({QZ_HUB_BINARY});
  std::string geometry;
  EXPECT_TRUE(test::eventually([&] {
    geometry = test::shell_geometry();
    return geometry.find("Position: 70,80") != std::string::npos &&
           geometry.find("Geometry: 1100x650") != std::string::npos;
  })) << geometry;
}

// The README's run command opens the window where a display answers.
TEST(DesktopApp, TheRunScriptOpensTheWindowWhereADisplayAnswers) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  app.start({"/bin/bash", QZ_RUN_HUB_SCRIPT, QZ_HUB_BINARY});
  EXPECT_EQ(test::read_text(app.data / ".launch-mode"), "desktop\n");
}

// Installed as the build installs it, the application is the handler of its
// link scheme: the system's opener hands a link to the running copy, which
// shows its window.
TEST(DesktopApp, InstalledItReceivesItsLinksFromTheSystemsOpener) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(
      test::tool_answers("desktop-file-validate", {"--help"}) && test::tool_answers("xdg-mime", {"--version"}),
      "desktop-file-utils and xdg-utils");
  QZ_REQUIRE_REAL(test::tool_answers("gdbus", {"help"}), "gdbus and a session bus");
  DesktopApp app;
  const fs::path prefix = app.sb.root() / "prefix";
  // The build folder holds the executable's folder src/app.
  const fs::path build = fs::path(QZ_HUB_BINARY).parent_path().parent_path().parent_path();
  auto installed = run_process("cmake", {"--install", build.string(), "--prefix", prefix.string()});
  ASSERT_TRUE(installed.ok() && installed->success())
      << (installed.ok() ? installed->stdout_text() : installed.error());
  const fs::path entry = prefix / "share/applications/quorvel-hub.desktop";
  auto valid = run_process("desktop-file-validate", {entry.string()});
  ASSERT_TRUE(valid.ok());
  EXPECT_TRUE(valid->success()) << valid->stdout_text() << valid->stderr_text();

  const char* path_now = std::getenv("PATH");
  app.sb.set_env("PATH", (prefix / "bin").string() + ":" + (path_now != nullptr ? path_now : "/usr/bin:/bin"));
  app.sb.set_env("XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/share");
  // The closed window stays hidden in the tray.
  app.start_tray_host();
  ASSERT_FALSE(HasFatalFailure());
  app.start({(prefix / "bin/quorvel-hub").string()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(DesktopApp::wm({"-c", "Quorvel Hub"}));
  ASSERT_TRUE(test::eventually([] { return !DesktopApp::visible(); }));

  auto registered = run_process("xdg-mime", {"default", "quorvel-hub.desktop", "x-scheme-handler/qzhub"});
  ASSERT_TRUE(registered.ok() && registered->success());
  auto opened = run_process("xdg-open", {"qzhub://pair?code=ab12cd"}, {.time_limit = Millis{60000}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->exit_code, 0) << opened->stderr_text();
  EXPECT_TRUE(test::eventually([] { return DesktopApp::visible(); })) << "the link reached the running copy";
  EXPECT_EQ(app.ended(), std::nullopt);
}

// A second launch while the executable file was replaced: the running copy
// relaunches the file now installed at its path (here a stand-in that
// records its arguments) and ends, or shows its window.
TEST(DesktopApp, ASecondLaunchRelaunchesOrRestartsOntoTheInstalledProgram) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(test::tool_answers("gdbus", {"help"}), "gdbus and a session bus");
  const struct {
    const char* why;
    std::vector<std::string> second_args;
    const char* installed_version;
    bool restarts;
    bool logs_restart;
  } rows[] = {
      {"relaunch after an update", {"--relaunch-after-update"}, "v0.3.9", true, false},
      {"another version installed", {}, "v0.4.0", true, true},
      {"the same version reinstalled", {}, "v0.3.9", false, false},
  };
  for (const auto& row : rows) {
    DesktopApp app;
    const fs::path dir = app.sb.root() / "app";
    fs::create_directories(dir);
    const fs::path program = dir / "quorvel-hub";
    fs::copy_file(QZ_HUB_BINARY, program);
    fs::copy_file(QZ_SHELL_MODULE, dir / fs::path(QZ_SHELL_MODULE).filename());
    // The closed window below stays hidden in the tray.
    app.start_tray_host();
    ASSERT_FALSE(HasFatalFailure()) << row.why;
    app.start({program.string()});
    ASSERT_FALSE(HasFatalFailure()) << row.why;

    // One line per run with its arguments (the update listener that setup
    // started may run it too, with its own argument).
    const fs::path recorded = app.sb.root() / "runs";
    const fs::path next = dir / "next";
    test::write_text(next, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'quorvel-hub " +
                               std::string(row.installed_version) + "'; exit 0; fi\necho \"$*\" >> '" +
                               recorded.string() + "'\n");
    const auto relaunched = [&] {
      const std::string runs = "\n" + test::read_text(recorded);
      return runs.find("\n--relaunch-after-update\n") != std::string::npos;
    };
    fs::permissions(next, fs::perms::owner_all);
    fs::rename(next, program);

    // Hidden first, so that showing it again tells that the second launch
    // was handled as an ordinary one.
    ASSERT_TRUE(DesktopApp::wm({"-c", "Quorvel Hub"}));
    ASSERT_TRUE(test::eventually([] { return !DesktopApp::visible(); }));

    auto second = run_process(QZ_HUB_BINARY, row.second_args, {.time_limit = Millis{60000}});
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->exit_code, 0) << row.why << ": " << second->stderr_text();
    if (row.restarts) {
      std::optional<int> status;
      EXPECT_TRUE(test::eventually([&] { return (status = app.ended()).has_value(); })) << row.why;
      EXPECT_EQ(status, 0) << row.why;
      EXPECT_TRUE(test::eventually(relaunched)) << row.why << ": " << test::read_text(recorded);
    } else {
      EXPECT_TRUE(test::eventually([] { return DesktopApp::visible(); })) << row.why;
      EXPECT_EQ(app.ended(), std::nullopt) << row.why;
      EXPECT_FALSE(relaunched()) << row.why << ": " << test::read_text(recorded);
    }
    EXPECT_EQ(
        test::read_text(desktop_log_path(app.data)).find("app.restart: Restarting onto the Quorvel Hub version") !=
            std::string::npos,
        row.logs_restart)
        << row.why;
  }
}

// ---- hostile pages and refused files ----

// How often the whole entry `entry` ("target: message") stands in the log.
long logged_times(const fs::path& data, const std::string& entry) {
  const std::vector<std::string> log = test::log_entries(data);
  return std::count(log.begin(), log.end(), entry);
}

// A click of the user's at (200, y) in the window.
bool click_at(int y) {
  auto clicked = run_process("xdotool", {"search", "--onlyvisible", "--name", "^Quorvel Hub$", "mousemove", "--window",
                                         "%1", "200", std::to_string(y), "click", "1"});
  return clicked.ok() && clicked->success();
}

// An `xdg-open` that records each address it is handed, one a line, in the
// file it returns.
fs::path record_browser(DesktopApp& app) {
  const fs::path opened = app.sb.root() / "opened";
  app.sb.add_program("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  return opened;
}

// A check that the browser, recording into `opened`, was handed `origin` +
// path next, after all that the check was told before (`expected`). Each
// waits for its own opening: a second opening of one before would come
// first.
struct BrowserOpenings {
  fs::path opened;
  std::string origin;
  std::string expected;
  bool operator()(const std::string& path) {
    expected += origin + path + "\n";
    return test::eventually([&] { return test::read_text(opened).size() >= expected.size(); }) &&
           test::read_text(opened) == expected;
  }
};

// An outside frame's timer, which fetches "/tick?N" from its own server at
// each of its turns.
struct FrameTimer {
  const test::HttpServer& server;
  long ticks() const {
    const std::vector<test::HttpRequest> asked = server.requests();
    return std::count_if(asked.begin(), asked.end(),
                         [](const test::HttpRequest& r) { return r.path.starts_with("/tick"); });
  }
  // The timer has asked three more times since now.
  bool asks_again() const {
    const long now = ticks();
    return test::eventually([&] { return ticks() >= now + 3; });
  }
};

// How many requests of `method` for `path` the server took.
long asked_times(const test::HttpServer& server, const std::string& method, const std::string& path) {
  const std::vector<test::HttpRequest> asked = server.requests();
  return std::count_if(asked.begin(), asked.end(),
                       [&](const test::HttpRequest& r) { return r.method == method && r.path == path; });
}

// A site outside the Hub, every page of it titled "outside".
struct OutsideSite : test::HttpServer {
  OutsideSite() {
    set_handler([](const test::HttpRequest&) -> std::optional<test::HttpAnswer> {
      return test::HttpAnswer{200, "<!doctype html><title>outside</title>", {"Content-Type: text/html"}};
    });
  }
};

// With the Hub's host-local key, the sign-in wait reaches the Hub.
void allow_sign_in_wait(const DesktopApp& app) {
  test::write_text(app.data / "state" / "settings.json", json({{"hubLocalKey", "key"}}).dump());
}

// A Hub on the loopback API port, as the start page hands over to it: the
// Hub's container runs and publishes the port, and the window then shows
// `html` as the Hub's page. Its page may post a report to "/report". A GET
// of a path in `redirects` answers 302 to its address, one in `pages` that
// page, a POST of one in `forms` 302 to its address. A request waits in
// `holding` (when set) before it is answered.
struct LoopbackHub {
  test::HttpServer server;
  std::string html;
  std::string script;
  std::map<std::string, std::string> redirects;
  std::map<std::string, std::string> pages;
  std::map<std::string, std::string> forms;
  std::function<void(const test::HttpRequest&)> holding;

  explicit LoopbackHub(const DesktopApp& app) {
    test::write_text(app.data / ".env.dev", "API_PORT=" + std::to_string(server.port()) + "\n");
    test::write_text(app.hub_container,
                     "[\"c0ffee\",\"0.0.0.0:" + std::to_string(server.port()) + "->5002/tcp\",\"\",\"\"]\n");
    server.set_handler([this](const test::HttpRequest& r) -> std::optional<test::HttpAnswer> {
      if (holding) holding(r);
      if (r.path == "/api/health/live") return test::HttpAnswer{200, "{}", {}};
      if (r.method == "GET" && r.path == "/") return test::HttpAnswer{200, html, {"Content-Type: text/html"}};
      if (r.method == "GET" && r.path == "/hub.js")
        return test::HttpAnswer{200, script, {"Content-Type: text/javascript"}};
      if (auto it = redirects.find(r.path); r.method == "GET" && it != redirects.end())
        return test::HttpAnswer{302, "", {"Location: " + it->second}};
      if (auto it = pages.find(r.path); r.method == "GET" && it != pages.end())
        return test::HttpAnswer{200, it->second, {"Content-Type: text/html"}};
      if (auto it = forms.find(r.path); r.method == "POST" && it != forms.end())
        return test::HttpAnswer{302, "", {"Location: " + it->second}};
      if (r.path == "/report") return test::HttpAnswer{204, "", {}};
      return test::HttpAnswer{404, "{}", {}};
    });
  }
  // The window keeps asking until it is killed, after this: the handler
  // reads the members, which go before the server would stop by itself.
  ~LoopbackHub() { server.stop(); }
  // What the page posted, in order.
  std::vector<json> reports() const {
    std::vector<json> posted;
    for (const test::HttpRequest& r : server.requests())
      if (r.path == "/report") posted.push_back(json::parse(r.body, nullptr, false));
    return posted;
  }
  std::optional<json> report() const {
    const std::vector<json> posted = reports();
    if (posted.empty()) return std::nullopt;
    return posted.front();
  }
};

// A Hub page's script that runs the body of an async function and posts
// what it returns to "/report"; `invoke` answers {ok, value} or {ok, error}.
std::string reporting_script(const std::string& body) {
  return R"JS(
const settle = (call) => call.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
const invoke = (command, args) => settle(window.quorvelBridge.invoke(command, args));
(async () => {
)JS" + body +
         R"JS(
})().catch((e) => ({ thrown: String(e) })).then((report) =>
  fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(report) }));
)JS";
}

// A page sends arguments nested 100,000 deep to the shell's store and to an
// application command: each is refused with a text that says why, the
// window keeps answering, and the settings file still reads after the
// window closed.
TEST(DesktopApp, AHubPageSendingDeepArgumentsGetsAClearRefusal) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  LoopbackHub hub(app);
  hub.html = "<!doctype html><title>Hub</title><script src=\"/hub.js\"></script>";
  hub.script = R"JS(
const settle = (call) => call.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
const invoke = (command, args) => settle(window.quorvelBridge.invoke(command, args));
// The engine's own JSON.stringify gives up long before 100,000 levels; a
// page hands the bridge any text it likes by replacing it.
const stringify = JSON.stringify;
const raw = new Map();
JSON.stringify = (value, ...rest) => (raw.has(value) ? raw.get(value) : stringify(value, ...rest));
const rawArgs = (text) => { const args = {}; raw.set(args, text); return args; };
const deep = (n) => '['.repeat(n) + '0' + ']'.repeat(n);
(async () => {
  const report = {};
  const loaded = await invoke('plugin:store|load', { path: 'settings.json' });
  report.loaded = loaded.ok;
  report.store = await invoke('plugin:store|set',
      rawArgs('{"rid":' + loaded.value + ',"key":"page","value":' + deep(100000) + '}'));
  report.command = await invoke('save_download_command', rawArgs('{"filename":"deep.bin","contents":' + deep(100000) + '}'));
  // The shell's own commands on the window's thread: a short text read
  // there, a long one read aside.
  report.unlisten = await invoke('plugin:event|unlisten', rawArgs('{"event":"x","id":' + deep(600) + '}'));
  report.emit = await invoke('plugin:event|emit', rawArgs('{"event":"x","payload":' + deep(100000) + '}'));
  report.name = await invoke('plugin:app|name', {});
  report.kept = await invoke('plugin:store|set', { rid: loaded.value, key: 'page', value: 'kept' });
  report.saved = await invoke('plugin:store|save', { rid: loaded.value });
  return report;
})().catch((e) => ({ thrown: String(e) })).then((report) =>
  fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: stringify(report) }));
)JS";
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }, std::chrono::minutes(3)))
      << "the Hub's page never reported\n"
      << test::read_text(desktop_log_path(app.data));
  const json report = *hub.report();
  const std::string too_deep = ": arguments are nested too deeply (more than 512 levels)";
  EXPECT_EQ(report["loaded"], true) << report.dump();
  EXPECT_EQ(report["store"], json({{"ok", false}, {"error", "Command plugin:store|set" + too_deep}})) << report.dump();
  EXPECT_EQ(report["command"], json({{"ok", false}, {"error", "Command save_download_command" + too_deep}}))
      << report.dump();
  EXPECT_EQ(report["unlisten"], json({{"ok", false}, {"error", "Command plugin:event|unlisten" + too_deep}}))
      << report.dump();
  EXPECT_EQ(report["emit"], json({{"ok", false}, {"error", "Command plugin:event|emit" + too_deep}})) << report.dump();
  EXPECT_EQ(report["name"], json({{"ok", true}, {"value", "Quorvel Hub"}})) << "the window keeps answering";
  EXPECT_EQ(report["kept"], json({{"ok", true}, {"value", nullptr}})) << report.dump();
  EXPECT_EQ(report["saved"], json({{"ok", true}, {"value", nullptr}})) << report.dump();
  EXPECT_FALSE(fs::exists(app.sb.home() / "Downloads" / "deep.bin"));

  // Closed without a tray host, it quits and stores the geometry beside
  // what the page kept.
  ASSERT_EQ(app.close_until_ended(), 0) << test::read_text(desktop_log_path(app.data));
  const json stored = app.stored();
  ASSERT_TRUE(stored.is_object()) << test::read_text(app.settings).substr(0, 200);
  EXPECT_EQ(stored["page"], "kept");
  EXPECT_EQ(stored["window_width"], 1280);
}

// A Hub page fills the settings as far as it may: a value that would bring
// the file near its bound is refused with a text that says why, and the
// window's geometry is still saved beside the page's value and restored at
// the next launch. A file that an earlier version let a page fill to the
// bound refuses the page's defaults too, and leaves no room for a larger
// geometry: that is logged once a launch, however often the window closes.
TEST(DesktopApp, APageFillingTheSettingsLeavesRoomForTheWindowsGeometry) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(test::tool_answers("gdbus", {"help"}), "gdbus and a session bus");
  DesktopApp app;
  const auto file_bytes = [](const json& store) { return store.dump(2).size() + 1; };
  // Value lengths: "page" fills the file to the page's limit, and "more"
  // beside it would leave the file 40 bytes below the bound.
  const std::size_t page = shell::STORE_MAX_BYTES - shell::STORE_RESERVE_BYTES - file_bytes({{"page", ""}});
  const std::size_t more = shell::STORE_MAX_BYTES - 40 - page - file_bytes({{"more", ""}, {"page", ""}});
  LoopbackHub hub(app);
  hub.html = "<!doctype html><title>Hub</title><script src=\"/hub.js\"></script>";
  hub.script = reporting_script(fmt::format(R"JS(
  const rid = (await invoke('plugin:store|load', {{ path: 'settings.json' }})).value;
  return {{
    page: await invoke('plugin:store|set', {{ rid, key: 'page', value: 'x'.repeat({}) }}),
    more: await invoke('plugin:store|set', {{ rid, key: 'more', value: 'x'.repeat({}) }}),
  }};
)JS",
                                            page, more));
  // Without a tray host, closing quits.
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }, std::chrono::minutes(3)))
      << "the Hub's page never reported\n"
      << test::read_text(desktop_log_path(app.data));
  const std::string file = app.settings.string();
  const std::string kept =
      " larger than 16711680 bytes (its last 65536 bytes are kept for the application's own settings); ";
  EXPECT_EQ(*hub.report(),
            json({{"page", {{"ok", true}, {"value", nullptr}}},
                  {"more",
                   {{"ok", false},
                    {"error", "the value of more would make settings file " + file + kept + "it was not stored"}}}}));
  ASSERT_TRUE(DesktopApp::wm({"-r", "Quorvel Hub", "-e", "0,40,50,900,700"}));
  ASSERT_TRUE(test::eventually([&] { return test::shell_size_is(900, 700); }));
  ASSERT_EQ(app.close_until_ended(), 0) << test::read_text(desktop_log_path(app.data));
  // Read around the page's megabytes, which are slow to parse under the
  // sanitizers: the window's keys sort after the page's.
  const std::string saved = test::read_text(app.settings);
  const std::string head = "{\n  \"page\": \"";
  const std::size_t tail = saved.find("\",\n  \"window_");
  ASSERT_TRUE(saved.starts_with(head) && tail != std::string::npos)
      << "the geometry was not saved beside the page's value: " << saved.substr(0, 100) << "…"
      << saved.substr(saved.size() - std::min<std::size_t>(saved.size(), 100));
  EXPECT_EQ(tail - head.size(), page);
  const json stored = json::parse("{" + saved.substr(tail + 2), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << saved.substr(tail);
  EXPECT_EQ(stored.value("window_width", 0), 900) << stored;
  EXPECT_EQ(stored.value("window_height", 0), 700) << stored;

  // As an earlier version let a page leave it: full to the bound, beside
  // the geometry.
  const std::string full = head + std::string(shell::STORE_MAX_BYTES - (saved.size() - page), 'x') + saved.substr(tail);
  ASSERT_EQ(full.size(), shell::STORE_MAX_BYTES);
  test::write_text(app.settings, full);
  // This launch's page asks for defaults the full file has no room for.
  hub.script = reporting_script(
      "return await invoke('plugin:store|load', { path: 'settings.json', options: { defaults: { more: 'x' } } });");
  app.start_tray_host();  // closing hides the window: it closes twice in one launch
  ASSERT_FALSE(HasFatalFailure());
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  std::string geometry;
  EXPECT_TRUE(test::eventually([&] {
    geometry = test::shell_geometry();
    return geometry.find(fmt::format("Position: {},{}", stored.value("window_x", 0), stored.value("window_y", 0))) !=
               std::string::npos &&
           geometry.find("Geometry: 900x700") != std::string::npos;
  })) << "restored at the next launch: "
      << geometry;

  ASSERT_TRUE(test::eventually([&] { return hub.reports().size() == 2; })) << "the page never reported";
  EXPECT_EQ(hub.reports()[1],
            json({{"ok", false},
                  {"error", "the defaults would make settings file " + file + kept + "they were not stored"}}));

  // One more digit than the file has room for.
  ASSERT_TRUE(DesktopApp::wm({"-r", "Quorvel Hub", "-e", "0,-1,-1,1000,700"}));
  ASSERT_TRUE(test::eventually([&] { return test::shell_size_is(1000, 700); }));
  const std::string refused =
      "desktop.window: The window's own settings were not saved: the application's own "
      "settings would make settings file " +
      file + " larger than 16777216 bytes; they were not stored";
  for (int close = 1; close <= 2; ++close) {
    SCOPED_TRACE("close " + std::to_string(close));
    if (close == 2) {
      auto second = run_process(QZ_HUB_BINARY, {}, {.time_limit = Millis{60000}});
      ASSERT_TRUE(second.ok()) << second.error();
      ASSERT_TRUE(test::eventually([] { return DesktopApp::visible(); }));
    }
    // The geometry is saved before the window hides.
    ASSERT_TRUE(DesktopApp::wm({"-c", "Quorvel Hub"}));
    ASSERT_TRUE(test::eventually([] { return !DesktopApp::visible(); }));
    EXPECT_EQ(logged_times(app.data, refused), 1) << test::read_text(desktop_log_path(app.data)).substr(0, 4000);
  }
  EXPECT_TRUE(test::read_text(app.settings) == full) << "the file was changed";
  EXPECT_EQ(app.ended(), std::nullopt);
}

// A frame of another site inside the Hub's page moves the window five times
// without the user: nothing reaches the browser, and the page is told of
// once per address in the log. Then the user clicks two outside links of the
// Hub and the frame's link to the window: each opens once. A click into the
// frame after which its timers move the window five times opens one of them.
TEST(DesktopApp, AnOutsideFrameCannotOpenTheBrowserButTheUsersClickDoes) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  const fs::path opened = record_browser(app);
  // Another port of the loopback address: outside for the navigation rule.
  test::HttpServer outside;
  outside.set_handler([](const test::HttpRequest& r) -> std::optional<test::HttpAnswer> {
    if (r.path == "/frame") {
      // Each move a while after the one before, so that each reaches its
      // answer before the next one replaces it.
      return test::HttpAnswer{
          200,
          "<!doctype html><script>const moves = (name) => { let n = 0; const move = () => { if (++n > 5) return; "
          "top.location.href = location.origin + '/' + name + n; setTimeout(move, 300); }; return move; };"
          "moves('bust')();</script>"
          "<a target=\"_top\" href=\"/linked\" style=\"position: fixed; left: 0; top: 0; width: 400px; height: "
          "60px\">top</a><button onclick=\"setTimeout(moves('timed'), 100)\" style=\"position: fixed; left: 0; "
          "top: 100px; width: 400px; height: 60px\">timers</button>",
          {"Content-Type: text/html"}};
    }
    return test::HttpAnswer{200, "<!doctype html><title>outside</title>", {"Content-Type: text/html"}};
  });
  LoopbackHub hub(app);
  const std::string box = "position: fixed; left: 0; width: 400px; height: 100px; display: block; top: ";
  hub.html = "<!doctype html><title>Hub</title><a href=\"" + outside.origin() + "/clicked1\" style=\"" + box +
             "100px\">one</a><a href=\"" + outside.origin() + "/clicked2\" style=\"" + box +
             "300px\">two</a><iframe style=\"" + box + "500px; height: 200px; border: 0\" src=\"" + outside.origin() +
             "/frame\"></iframe>";
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());

  const auto dropped = [&](const std::string& path) {
    return "desktop.navigation: A page asked to open " + outside.origin() + path +
           " in the browser without a click; it was not opened.";
  };
  ASSERT_TRUE(test::eventually([&] { return logged_times(app.data, dropped("/bust5")) > 0; }, std::chrono::minutes(3)))
      << test::read_text(desktop_log_path(app.data)) << test::read_text(opened);
  EXPECT_FALSE(fs::exists(opened)) << test::read_text(opened);
  for (int n = 1; n <= 5; ++n) EXPECT_LE(logged_times(app.data, dropped("/bust" + std::to_string(n))), 1) << n;

  // Each waits for its own opening: a second opening of the one before
  // would come first.
  const auto opens = [&](int y, const std::string& path) {
    if (!click_at(y)) return false;
    return test::eventually([&] { return test::read_text(opened).find(path + "\n") != std::string::npos; });
  };
  ASSERT_TRUE(opens(150, "/clicked1")) << test::read_text(desktop_log_path(app.data));
  ASSERT_TRUE(opens(350, "/clicked2")) << test::read_text(opened);
  ASSERT_TRUE(opens(530, "/linked")) << test::read_text(opened);
  EXPECT_EQ(test::read_text(opened),
            outside.origin() + "/clicked1\n" + outside.origin() + "/clicked2\n" + outside.origin() + "/linked\n");

  // The last move is never replaced: once it was judged, all were. Refused
  // after the click, it is told of as such.
  ASSERT_TRUE(click_at(630));
  const std::string timed5 = " to open " + outside.origin() + "/timed5 in the browser ";
  ASSERT_TRUE(test::eventually([&] {
    const std::vector<std::string> log = test::log_entries(app.data);
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& entry) {
                         return entry.starts_with("desktop.navigation: ") && entry.find(timed5) != std::string::npos &&
                                entry.find("without a click") == std::string::npos;
                       }) ||
           test::read_text(opened).find("/timed5") != std::string::npos;
  })) << test::read_text(desktop_log_path(app.data))
      << test::read_text(opened);
  const std::string after = test::read_text(opened);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 4) << after;
  EXPECT_NE(after.find(outside.origin() + "/timed"), std::string::npos) << after;
}

// The Hub's own page sends the user to outside addresses in each way its
// pages do, and each opens in the browser once while the window stays on the
// Hub: at load, by itself; after a native call; a while after a click; by
// a link the Hub redirects; a while after a click once the page holds a
// quiet frame of another site; and, with that frame still there, at a key
// press. An outside image in the page is no frame.
TEST(DesktopApp, TheHubsOwnPageOpensOutsideAddressesInTheBrowser) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  const fs::path opened = record_browser(app);
  OutsideSite outside;
  const std::string out = outside.origin();
  LoopbackHub hub(app);
  allow_sign_in_wait(app);
  hub.redirects["/moved"] = out + "/redirected";
  const std::string box = "position: fixed; left: 0; width: 400px; height: 100px; display: block; top: ";
  hub.html = "<!doctype html><title>Hub</title><img src=\"" + out + "/picture.png\"><button id=\"portal\" style=\"" +
             box + "100px\">portal</button><button id=\"later\" style=\"" + box +
             "220px\">later</button><a href=\"/moved\" style=\"" + box +
             "340px\">moved</a><button id=\"framed\" style=\"" + box +
             "460px\">framed</button><button id=\"report\" style=\"" + box +
             "580px\">report</button><script src=\"/hub.js\"></script>";
  hub.script = "const out = '" + out + R"JS(';
addEventListener('load', () => { location.href = out + '/at-load'; });
portal.onclick = async () => {
  await window.quorvelBridge.invoke('announce_desktop_sign_in_wait_command', {}).catch(() => {});
  location.href = out + '/portal';
};
later.onclick = () => setTimeout(() => window.location.assign(out + '/later'), 3000);
framed.onclick = () => {
  const frame = document.createElement('iframe');
  frame.src = out + '/quiet';
  frame.style = 'position: fixed; left: 500px; top: 0';
  frame.onload = () => setTimeout(() => window.location.assign(out + '/framed'), 1500);
  document.body.append(frame);
};
addEventListener('keydown', (event) => { if (event.key === 'o') location.href = out + '/keyed'; });
report.onclick = () => fetch('/report', { method: 'POST', body: JSON.stringify({ href: location.href }) });
)JS";
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());

  BrowserOpenings opens{opened, out, {}};
  // The start page hands the window over to the Hub when it answers.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(opened); }, std::chrono::minutes(3)))
      << test::read_text(desktop_log_path(app.data));
  ASSERT_TRUE(opens("/at-load")) << test::read_text(opened) << test::read_text(desktop_log_path(app.data));
  ASSERT_TRUE(click_at(150));
  ASSERT_TRUE(opens("/portal")) << test::read_text(opened);
  ASSERT_TRUE(click_at(270));
  ASSERT_TRUE(opens("/later")) << test::read_text(opened);
  ASSERT_TRUE(click_at(390));
  ASSERT_TRUE(opens("/redirected")) << test::read_text(opened);
  ASSERT_TRUE(click_at(510));
  ASSERT_TRUE(opens("/framed")) << test::read_text(opened);
  auto key = run_process("xdotool", {"key", "o"});
  ASSERT_TRUE(key.ok() && key->success());
  ASSERT_TRUE(opens("/keyed")) << test::read_text(opened);

  ASSERT_TRUE(click_at(630));
  ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }));
  EXPECT_EQ(*hub.report(), json({{"href", hub.server.origin() + "/"}})) << "the window stays on the Hub";
  EXPECT_EQ(test::read_text(opened), opens.expected);
  EXPECT_EQ(test::read_text(desktop_log_path(app.data)).find("without a click"), std::string::npos);
  const std::vector<test::HttpRequest> asked = hub.server.requests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const test::HttpRequest& r) {
    return r.path == "/api/auth/portal/desktop-waiting/challenge";
  })) << "the sign-in wait was announced before the Portal opened";
}

// An `xdg-open` that records each address it is handed, one a line with the
// moment it started (milliseconds since the epoch, as a page's Date.now()),
// and then stays, as one does that runs the browser or file browser itself,
// until the test ends. The file of records, and what ends them.
struct StayingBrowser {
  fs::path opened;
  fs::path release;
  explicit StayingBrowser(DesktopApp& app) : opened(app.sb.root() / "opened"), release(app.sb.root() / "release") {
    app.sb.add_program("xdg-open", "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$(date +%s%3N)\" >> '" + opened.string() +
                                       "'\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.2; done\n");
  }
  // They run in sessions of their own, out of the application's group.
  ~StayingBrowser() { test::write_text(release, ""); }
  // The addresses handed over so far, in order.
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    std::istringstream lines(test::read_text(opened));
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(0, line.rfind(' ')));
    return out;
  }
  // When `address` was handed over, in ms since the epoch; none before.
  std::optional<long long> started(const std::string& address) const {
    std::istringstream lines(test::read_text(opened));
    for (std::string line; std::getline(lines, line);)
      if (line.substr(0, line.rfind(' ')) == address) return std::stoll(line.substr(line.rfind(' ') + 1));
    return std::nullopt;
  }
};

// Two outside links of the Hub's page clicked one after the other, the
// second while the first one's site has not answered yet: the second move
// of the window stops the first in the engine before its answer was
// judged. Each click opens its address in the browser, once; beside a
// frame of another site too, where each click opens only what it started.
TEST(DesktopApp, AnOutsideLinkClickedWhileTheOneBeforeStillWaitsOpensBoth) {
  REQUIRE_WINDOW_TOOLS();
  const struct {
    const char* why;
    bool framed;
  } rows[] = {{"the page alone", false}, {"beside a frame of another site", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DesktopApp app;
    StayingBrowser browser(app);
    test::HttpServer slow;  // answers nothing while stalled
    test::HttpServer quick;
    OutsideSite framing;
    LoopbackHub hub(app);
    const std::string box = "position: fixed; left: 0; width: 400px; height: 100px; display: block; top: ";
    hub.html = "<!doctype html><title>Hub</title><a href=\"" + slow.origin() + "/first\" style=\"" + box +
               "100px\">first</a><a href=\"" + quick.origin() + "/second\" style=\"" + box + "220px\">second</a>" +
               (row.framed ? "<iframe style=\"" + box + "340px\" src=\"" + framing.origin() + "/frame\"></iframe>"
                           : std::string());
    slow.set_stalled(true);
    app.start({QZ_HUB_BINARY});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::eventually(
        [&] {
          const std::vector<test::HttpRequest> asked = (row.framed ? framing : hub.server).requests();
          return std::any_of(asked.begin(), asked.end(), [&](const test::HttpRequest& r) {
            return r.method == "GET" && r.path == (row.framed ? "/frame" : "/");
          });
        },
        std::chrono::minutes(3)))
        << test::read_text(desktop_log_path(app.data));
    // Clicked until the page is drawn and takes it: the first site is asked.
    ASSERT_TRUE(test::eventually([&] {
      if (!click_at(150)) return false;
      return slow.wait_for_requests(1, std::chrono::seconds(2));
    })) << test::read_text(desktop_log_path(app.data));
    ASSERT_TRUE(click_at(270));
    ASSERT_TRUE(test::eventually([&] { return browser.addresses().size() >= 2; }))
        << test::read_text(browser.opened) << test::read_text(desktop_log_path(app.data));
    // Each opener writes its line as it runs: in either order.
    std::vector<std::string> opened = browser.addresses();
    std::vector<std::string> expected = {slow.origin() + "/first", quick.origin() + "/second"};
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    slow.set_stalled(false);
  }
}

// The tray's View Logs with an xdg-open that stays with the file browser:
// the Hub page's timer and its native calls go on while it stays. Each tick
// of the page's timer makes a native call and reports when its answer came.
// The opener's wait is made longer than the test, so a window's thread that
// waited for it would answer nothing more while the stand-in stays.
TEST(DesktopApp, ViewLogsLeavesThePageAnsweringWhileTheFileBrowserStays) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(test::tool_answers("gdbus", {"help"}), "gdbus and a session bus");
  DesktopApp app;
  app.sb.set_env("QZ_TEST_OPENER_WAIT_MS", "3600000");
  StayingBrowser browser(app);
  LoopbackHub hub(app);
  hub.html = "<!doctype html><title>Hub</title><script src=\"/hub.js\"></script>";
  hub.script = R"JS(
const tick = async () => {
  await window.quorvelBridge.invoke('get_stack_change_state_command', {});
  await fetch('/report', { method: 'POST', body: JSON.stringify({ answered: Date.now() }) });
  setTimeout(tick, 100);
};
tick();
)JS";
  app.start_tray_host();
  ASSERT_FALSE(HasFatalFailure());
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  PanelTray tray(app.pid);
  ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }, std::chrono::minutes(3)))
      << test::read_text(desktop_log_path(app.data));
  const std::string logs = (app.data / "logs").string();
  ASSERT_TRUE(test::eventually([&] { return tray.click("View Logs"); })) << "the tray never answered";
  ASSERT_TRUE(test::eventually([&] { return browser.started(logs).has_value(); }))
      << test::read_text(browser.opened) << test::read_text(desktop_log_path(app.data));
  const long long handed_over = *browser.started(logs);
  // Two answers: a tick already past its native call when the folder was
  // handed over could report once even from a window that stood still.
  ASSERT_TRUE(test::eventually([&] {
    const std::vector<json> reports = hub.reports();
    return std::count_if(reports.begin(), reports.end(),
                         [&](const json& r) { return r.value("answered", 0LL) > handed_over; }) >= 2;
  })) << "the page stood still while xdg-open ran";
  EXPECT_FALSE(fs::exists(browser.release));
  EXPECT_EQ(browser.addresses(), std::vector<std::string>{logs});
  EXPECT_EQ(app.ended(), std::nullopt);
}

// Twenty outside links of the Hub's page clicked in a row, with an xdg-open
// that stays with the browser: every one reaches it while all the others
// still run, none waits for another and none is dropped.
TEST(DesktopApp, TwentyLinksClickedInARowAllReachTheBrowserAtOnce) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  StayingBrowser browser(app);
  test::HttpServer outside;
  LoopbackHub hub(app);
  std::string links;
  std::vector<std::string> clicks = {"search", "--onlyvisible", "--name", "^Quorvel Hub$"};
  std::vector<std::string> expected;
  for (int n = 0; n < 20; ++n) {
    const int top = 60 + 35 * n;
    links += fmt::format(
        "<a href=\"{}/link{}\" style=\"position: fixed; left: 0; width: 400px; height: 30px; display: block; top: "
        "{}px\">link {}</a>",
        outside.origin(), n, top, n);
    for (const std::string& arg :
         {std::string("mousemove"), std::string("--window"), std::string("%1"), std::string("200"),
          std::to_string(top + 15), std::string("click"), std::string("1")})
      clicks.push_back(arg);
    expected.push_back(outside.origin() + "/link" + std::to_string(n));
  }
  // The page tells which links it took a click on, so that a click the
  // display lost on the way is told from one the program dropped.
  hub.script =
      "document.addEventListener('click', (e) => { const a = e.target.closest('a'); if (a) fetch('/report', "
      "{method: 'POST', body: JSON.stringify({clicked: a.href}), keepalive: true}); }, true);";
  hub.html = "<!doctype html><title>Hub</title><script src=\"/hub.js\"></script>" + links;
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::vector<test::HttpRequest> asked = hub.server.requests();
        return std::any_of(asked.begin(), asked.end(),
                           [](const test::HttpRequest& r) { return r.method == "GET" && r.path == "/"; });
      },
      std::chrono::minutes(3)))
      << test::read_text(desktop_log_path(app.data));
  // The page is drawn before the clicks land: the first link opens alone.
  ASSERT_TRUE(test::eventually([&] {
    if (!click_at(60 + 15)) return false;
    return test::eventually([&] { return !browser.addresses().empty(); }, std::chrono::seconds(2));
  })) << test::read_text(desktop_log_path(app.data));
  ASSERT_EQ(browser.addresses(), std::vector<std::string>{expected.front()});
  fs::remove(browser.opened);

  auto clicked = run_process("xdotool", clicks);
  ASSERT_TRUE(clicked.ok() && clicked->success());
  if (!test::eventually([&] { return browser.addresses().size() >= expected.size(); })) {
    // A fast run of synthetic clicks may lose one in the display before
    // the page sees it. A link the page took a click on must have reached
    // the browser; one it never saw clicked is clicked again on its own.
    const std::vector<std::string> opened = browser.addresses();
    std::set<std::string> seen;
    for (const json& r : hub.reports())
      if (r.is_object() && r.contains("clicked")) seen.insert(r["clicked"].get<std::string>());
    for (int n = 0; n < 20; ++n) {
      const std::string& link = expected[static_cast<std::size_t>(n)];
      if (std::find(opened.begin(), opened.end(), link) != opened.end()) continue;
      ASSERT_EQ(seen.count(link), 0U) << "the page took the click on " << link << " and the browser never got it\n"
                                      << test::read_text(desktop_log_path(app.data));
      const std::size_t before = browser.addresses().size();
      EXPECT_TRUE(test::eventually([&] {
        if (!click_at(60 + 35 * n + 15)) return false;
        return test::eventually([&] { return browser.addresses().size() > before; }, std::chrono::seconds(2));
      })) << link;
    }
  }
  std::vector<std::string> got = browser.addresses();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "each once, none dropped";
  EXPECT_EQ(test::read_text(desktop_log_path(app.data)).find("desktop.opener"), std::string::npos)
      << test::read_text(desktop_log_path(app.data));
}

// Stand-ins for the desktop's openers: each xdg-open records what it is
// handed in a file of its own (its process id), then stays, as one does that
// runs the browser or file browser itself, until released; the bus client
// records its call. The records, what ends them, and how the released
// xdg-open ends.
struct StayingOpeners {
  fs::path opened;
  fs::path release;
  fs::path revealed;
  StayingOpeners(DesktopApp& app, int exit_status)
      : opened(app.sb.root() / "opened"), release(app.sb.root() / "release"), revealed(app.sb.root() / "revealed") {
    fs::create_directories(opened);
    app.sb.add_program("xdg-open", fmt::format("#!/bin/sh\nprintf '%s' \"$1\" > '{}'/$$\nwhile [ ! -e '{}' ]; do "
                                               "sleep 0.2; done\nexit {}\n",
                                               opened.string(), release.string(), exit_status));
    app.sb.add_program("dbus-send", "#!/bin/sh\nprintf '%s\\n' \"$6\" >> '" + revealed.string() + "'\nexit 1\n");
    // Past any wait of the test: what waited for an opener stands still.
    app.sb.set_env("QZ_TEST_OPENER_WAIT_MS", "3600000");
  }
  // They run in sessions of their own, out of the application's group.
  ~StayingOpeners() { test::write_text(release, ""); }
  // What the xdg-open started so far were handed, sorted.
  std::vector<std::string> handed() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(opened)) out.push_back(test::read_text(entry.path()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A page's openings are answered once the opener runs, never after its
// wait. Each xdg-open here stays until the test has seen all three handed
// over, then fails: the answers, already given, are success, and the
// failures reach the log instead (the address's as the page's, the folders'
// after the file browser failed too). An answer that waited for xdg-open
// would carry its failure.
TEST(DesktopApp, APagesOpeningsAreAnsweredOnceTheOpenerRuns) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  StayingOpeners openers(app, 3);
  test::HttpServer outside;
  LoopbackHub hub(app);
  const fs::path folder = app.sb.root() / "app folder";
  fs::create_directories(folder);
  const std::string address = outside.origin() + "/docs";
  hub.html = "<!doctype html><title>Hub</title><script src=\"/hub.js\"></script>";
  hub.script = reporting_script(R"JS(
  const [address, folder, logs] = await Promise.all([
    invoke('plugin:opener|open_url', { url: )JS" +
                                json(address).dump() +
                                R"JS( }),
    invoke('open_path_command', { path: )JS" +
                                json(folder.string()).dump() +
                                R"JS( }),
    invoke('open_logs_dir_command', {}),
  ]);
  return { address, folder, logs };
)JS");
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  const std::string logs = (app.data / "logs").string();
  std::vector<std::string> all = {address, folder.string(), logs};
  std::sort(all.begin(), all.end());
  ASSERT_TRUE(test::eventually([&] { return openers.handed() == all; }, std::chrono::minutes(3)))
      << test::read_text(desktop_log_path(app.data));
  test::write_text(openers.release, "");
  ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }))
      << test::read_text(desktop_log_path(app.data));
  const json answered = {{"ok", true}, {"value", nullptr}};
  EXPECT_EQ(*hub.report(), json({{"address", answered}, {"folder", answered}, {"logs", answered}}))
      << test::read_text(desktop_log_path(app.data));
  const std::vector<std::string> failed = {
      "desktop.window: A page's opening of " + address +
          " failed after the page was answered: xdg-open could not open " + address + " (exit status 3)",
      "open_folder: failed to open " + folder.string() + ": dbus-send exited with status 1",
      "open_folder: failed to open " + logs + ": dbus-send exited with status 1",
  };
  for (const std::string& entry : failed)
    EXPECT_TRUE(test::eventually([&] { return logged_times(app.data, entry) == 1; }))
        << entry << "\n"
        << test::read_text(desktop_log_path(app.data));
}

// 120 folder openings from the page with an xdg-open that stays with the
// file browser: at most 64 openers run, together with the browser's, and
// each past the bound is refused in words; none holds a thread, so a save
// and an address opening asked after them are answered while all of them
// still run.
TEST(DesktopApp, FolderOpeningsThatStayAreBoundedWithTheBrowsersAndHoldNoThread) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  StayingOpeners openers(app, 0);
  test::HttpServer outside;
  LoopbackHub hub(app);
  const fs::path folder = app.sb.root() / "app folder";
  fs::create_directories(folder);
  hub.html = "<!doctype html><title>Hub</title><script src=\"/hub.js\"></script>";
  hub.script = reporting_script("  const folder = " + json(folder.string()).dump() +
                                ";\n  const address = " + json(outside.origin() + "/after").dump() + R"JS(;
  const folders = [];
  for (let n = 0; n < 120; ++n) folders.push(invoke('open_path_command', { path: folder }));
  const saved = await invoke('save_download_command', { filename: 'after.bin', contents: [1, 2, 3] });
  const opened = await invoke('plugin:opener|open_url', { url: address });
  const answers = [...(await Promise.all(folders)), opened];
  return {
    saved: saved.ok,
    opened: answers.filter((a) => a.ok).length,
    refused: [...new Set(answers.filter((a) => !a.ok).map((a) => a.error))],
    refusals: answers.filter((a) => !a.ok).length,
  };
)JS");
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }, std::chrono::minutes(3)))
      << "the page's calls waited for the openers\n"
      << test::read_text(desktop_log_path(app.data));
  EXPECT_FALSE(fs::exists(openers.release));
  EXPECT_EQ(*hub.report(), json({{"saved", true},
                                 {"opened", 64},
                                 {"refused", {"not opened: 64 earlier openings are still running"}},
                                 {"refusals", 57}}))
      << test::read_text(desktop_log_path(app.data));
  // Every answered opening has its xdg-open, and all of them still run.
  EXPECT_TRUE(test::eventually([&] { return openers.handed().size() >= 64; }));
  EXPECT_EQ(openers.handed().size(), 64u);
  EXPECT_FALSE(fs::exists(openers.revealed)) << "the file browser was asked past the bound";
  EXPECT_EQ(app.ended(), std::nullopt);
}

// The tray's View Logs when xdg-open fails within its wait and the file
// browser cannot be asked either: the opener's watch, which found both
// failures after the click was handled, shows the error dialog, and the log
// tells both.
TEST(DesktopApp, ViewLogsShowsItsErrorDialogWhenNeitherOpenerTookTheFolder) {
  REQUIRE_WINDOW_TOOLS();
  QZ_REQUIRE_REAL(test::tool_answers("gdbus", {"help"}), "gdbus and a session bus");
  DesktopApp app;
  StayingOpeners openers(app, 3);
  // Released from the start: each xdg-open fails as soon as it has run.
  test::write_text(openers.release, "");
  app.start_tray_host();
  ASSERT_FALSE(HasFatalFailure());
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  PanelTray tray(app.pid);
  ASSERT_TRUE(test::eventually([&] { return tray.click("View Logs"); })) << "the tray never answered";
  const auto dialog_shown = [] {
    auto found = run_process("xdotool", {"search", "--onlyvisible", "--name", "^Couldn't open logs$"});
    return found.ok() && found->success();
  };
  EXPECT_TRUE(test::eventually(dialog_shown)) << test::read_text(desktop_log_path(app.data));
  const std::string logs = (app.data / "logs").string();
  EXPECT_EQ(logged_times(app.data, "open_folder: open_path failed for " + logs +
                                       ": xdg-open exited with status 3; falling back to reveal_item_in_dir"),
            1);
  EXPECT_EQ(logged_times(app.data, "open_folder: failed to open " + logs + ": dbus-send exited with status 1"), 1);
  EXPECT_EQ(openers.handed(), std::vector<std::string>{logs});
  EXPECT_EQ(app.ended(), std::nullopt);
}

// The Hub's own page opens the Portal with window.open after a native call
// in its click handler, as it does without one: each reaches the browser
// once. One press opens one address: a second window.open of the same
// click opens nothing, and neither does one without any press, each told of
// once in the log with its own reason.
TEST(DesktopApp, TheHubsOwnPageOpensAWindowAfterANativeCallOfItsClick) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  const fs::path opened = record_browser(app);
  OutsideSite outside;
  const std::string out = outside.origin();
  LoopbackHub hub(app);
  allow_sign_in_wait(app);
  const std::string box = "position: fixed; left: 0; width: 400px; height: 100px; display: block; top: ";
  hub.html = "<!doctype html><title>Hub</title><button id=\"awaited\" style=\"" + box +
             "100px\">awaited</button><button id=\"direct\" style=\"" + box +
             "220px\">direct</button><button id=\"twice\" style=\"" + box +
             "340px\">twice</button><button id=\"report\" style=\"" + box +
             "460px\">report</button><script src=\"/hub.js\"></script>";
  hub.script = "const out = '" + out + R"JS(';
setTimeout(() => window.open(out + '/unasked'), 0);
awaited.onclick = async () => {
  await window.quorvelBridge.invoke('announce_desktop_sign_in_wait_command', {}).catch(() => {});
  window.open(out + '/portal');
};
direct.onclick = () => window.open(out + '/direct');
twice.onclick = () => { window.open(out + '/first'); window.open(out + '/second'); };
report.onclick = () => fetch('/report', { method: 'POST', body: JSON.stringify({ href: location.href }) });
)JS";
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  const auto unasked = [&](const std::string& path) {
    return "desktop.navigation: A page asked to open " + out + path +
           " in the browser without a click; it was not opened.";
  };
  ASSERT_TRUE(
      test::eventually([&] { return logged_times(app.data, unasked("/unasked")) > 0; }, std::chrono::minutes(3)))
      << test::read_text(desktop_log_path(app.data));
  EXPECT_FALSE(fs::exists(opened)) << test::read_text(opened);

  BrowserOpenings opens{opened, out, {}};
  ASSERT_TRUE(click_at(150));
  ASSERT_TRUE(opens("/portal")) << test::read_text(opened) << test::read_text(desktop_log_path(app.data));
  ASSERT_TRUE(click_at(270));
  ASSERT_TRUE(opens("/direct")) << test::read_text(opened);
  ASSERT_TRUE(click_at(390));
  ASSERT_TRUE(opens("/first")) << test::read_text(opened);
  ASSERT_TRUE(click_at(270));
  ASSERT_TRUE(opens("/direct")) << test::read_text(opened);

  ASSERT_TRUE(click_at(510));
  ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }));
  EXPECT_EQ(*hub.report(), json({{"href", hub.server.origin() + "/"}})) << "the window stays on the Hub";
  EXPECT_EQ(test::read_text(opened), opens.expected);
  EXPECT_EQ(logged_times(app.data, unasked("/unasked")), 1);
  EXPECT_EQ(logged_times(app.data, "desktop.navigation: A page asked to open " + out +
                                       "/second in the browser after a click that had opened another address "
                                       "already; it was not opened."),
            1)
      << "refused after a real press, and told so";
  const std::vector<test::HttpRequest> asked = hub.server.requests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const test::HttpRequest& r) {
    return r.path == "/api/auth/portal/desktop-waiting/challenge";
  })) << "the sign-in wait was announced before the Portal opened";
}

// The Hub's page is on show when every listing of the engine starts to
// hang (a loaded or stuck dockerd); the page reloads, and the user clicks
// its sign-in (a native call awaited, then window.open of the Portal): the
// kernel vouches for the page, whose call is answered at once, and the
// Portal opens once. Where the Hub's server was started again on its port
// (another socket there), the page's call waits for the listing its reload
// asked for, longer than a press lasts; the click keeps its right to open
// the browser until the call is answered, and the Portal opens once then.
TEST(DesktopApp, TheHubsPageReloadedWhileListingsHangStillOpensItsSignIn) {
  REQUIRE_WINDOW_TOOLS();
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "the Hub's server started again, the listing held a while" : "every listing hangs");
    DesktopApp app;
    const fs::path hold = app.sb.root() / "hold", release = app.sb.root() / "release";
    // Each listing's process, one a line, so that the test can tell which
    // still run.
    const fs::path listings = app.sb.root() / "listings";
    app.sb.add_program("docker", "#!/bin/sh\necho \"$*\" >> '" + app.docker_calls.string() +
                                     "'\ncase \"$*\" in 'ps '*'{{json .Ports}}'*) echo $$ >> '" + listings.string() +
                                     "'; while [ -e '" + hold.string() + "' ] && [ ! -e '" + release.string() +
                                     "' ]; do sleep 0.1; done; [ -f '" + app.hub_container.string() + "' ] && cat '" +
                                     app.hub_container.string() +
                                     "' && exit 0;; esac\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
    const fs::path opened = record_browser(app);
    OutsideSite outside;
    const std::string out = outside.origin();
    LoopbackHub hub(app);
    allow_sign_in_wait(app);
    const std::string box = "position: fixed; left: 0; width: 400px; height: 100px; display: block; top: ";
    hub.html = "<!doctype html><title>Hub</title><button id=\"signin\" style=\"" + box +
               "100px\">sign in</button><button id=\"again\" style=\"" + box +
               "220px\">reload</button><script src=\"/hub.js\"></script>";
    hub.script = "const out = '" + out + R"JS(';
signin.onclick = async () => {
  await window.quorvelBridge.invoke('announce_desktop_sign_in_wait_command', {}).catch(() => {});
  window.open(out + '/portal');
};
again.onclick = () => location.reload();
)JS";
    app.start({QZ_HUB_BINARY});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        test::eventually([&] { return asked_times(hub.server, "GET", "/hub.js") > 0; }, std::chrono::minutes(3)))
        << test::read_text(desktop_log_path(app.data));
    test::write_text(hold, "");
    // The Hub's server started again on its port: the same page, another
    // socket.
    std::unique_ptr<test::HttpServer> again;
    if (restarted) {
      const int port = hub.server.port();
      hub.server.stop();
      again = std::make_unique<test::HttpServer>(port);
      again->set_handler([html = hub.html, script = hub.script](const test::HttpRequest& r) {
        if (r.path == "/") return test::HttpAnswer{200, html, {"Content-Type: text/html"}};
        if (r.path == "/hub.js") return test::HttpAnswer{200, script, {"Content-Type: text/javascript"}};
        if (r.path == "/api/health/live") return test::HttpAnswer{200, "{}", {}};
        return test::HttpAnswer{404, "{}", {}};
      });
    }
    const test::HttpServer& serving = restarted ? *again : hub.server;
    const long scripts = asked_times(serving, "GET", "/hub.js");
    const auto listed_before = test::read_text(listings).size();
    ASSERT_TRUE(test::eventually([&] {
      return click_at(270) && test::eventually([&] { return asked_times(serving, "GET", "/hub.js") > scripts; },
                                               std::chrono::seconds(5));
    })) << "the page never reloaded\n"
        << test::read_text(desktop_log_path(app.data));
    BrowserOpenings opens{opened, out, {}};
    ASSERT_TRUE(click_at(150));
    if (restarted) {
      // Held past the press's own 10 s, then the listing answers.
      std::this_thread::sleep_for(std::chrono::seconds(12));
      test::write_text(release, "");
    }
    EXPECT_TRUE(opens("/portal")) << test::read_text(opened) << test::read_text(desktop_log_path(app.data));
    if (!restarted) {
      // The call waited for no listing: the one the reload asked for, the
      // first since, still hangs.
      std::istringstream since(test::read_text(listings).substr(listed_before));
      std::string first;
      ASSERT_TRUE(std::getline(since, first)) << "the reload asked the engine";
      EXPECT_EQ(::kill(std::stoi(first), 0), 0) << test::read_text(listings);
    }
    EXPECT_EQ(test::read_text(desktop_log_path(app.data)).find("without a click"), std::string::npos)
        << test::read_text(desktop_log_path(app.data));
    test::write_text(release, "");
  }
}

// A frame of another site in the Hub's page asks every 100 ms, from a timer
// of its own, for a window of an outside address and to move the window
// there. The user's presses in the Hub's page are the page's: a click on
// its button and ten keys in its field open nothing of the frame's, and the
// Hub's sign-in (a native call awaited, then window.open) opens the Portal
// once beside the frame, and so does its move of the window to an outside
// address after a native call. Each refusal after a press says so in the
// log, not "without a click". A click inside the frame opens what the
// frame's own click handler asks for, once. Each step waits for the frame's
// timer to have asked a few times after the page took the press. The same whether
// or not the Hub's page sends a referrer with its requests; without one,
// the frame's requests carry none either (the engine takes the page's
// policy for them), and the log names no frame it cannot tell.
TEST(DesktopApp, AnOutsideFrameNeverTakesThePressesMadeInTheHubsPage) {
  REQUIRE_WINDOW_TOOLS();
  const struct {
    const char* why;
    std::string head;  // of the Hub's page
    // How the log tells the frame's requests after a press made elsewhere.
    std::string elsewhere;
  } rows[] = {
      {"the Hub's page sends its referrer", "",
       "A frame of another site asked to open {} in the browser after a click or key press made outside it"},
      {"the Hub's page sends no referrer", "<meta name=\"referrer\" content=\"no-referrer\">",
       "A page asked to open {} in the browser after a click or key press that did not start it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DesktopApp app;
    const fs::path opened = record_browser(app);
    test::HttpServer outside;  // another port of the loopback address: outside for the navigation rule
    const std::string out = outside.origin();
    outside.set_handler([](const test::HttpRequest& r) -> std::optional<test::HttpAnswer> {
      if (r.path == "/frame")
        return test::HttpAnswer{
            200,
            "<!doctype html><button id=\"own\" style=\"position: fixed; inset: 0; width: 100%; height: 100%\">frame"
            "</button><script>own.onclick = () => window.open(location.origin + '/frame-click');"
            "let n = 0; setInterval(() => { window.open(location.origin + '/popup');"
            "top.location.href = location.origin + '/moved'; parent.postMessage('moved', '*');"
            "fetch('/tick?' + ++n); }, 100);</script>",
            {"Content-Type: text/html"}};
      if (r.path.starts_with("/tick")) return test::HttpAnswer{204, "", {}};
      return test::HttpAnswer{200, "<!doctype html><title>outside</title>", {"Content-Type: text/html"}};
    });
    const FrameTimer timer{outside};
    const auto frame_asks_again = [&] { return timer.asks_again(); };
    LoopbackHub hub(app);
    allow_sign_in_wait(app);
    const std::string box = "position: fixed; left: 0; width: 400px; height: 100px; display: block; top: ";
    hub.html = "<!doctype html>" + row.head + "<title>Hub</title><button id=\"own\" style=\"" + box +
               "100px\">own</button><input id=\"field\" style=\"" + box + "220px\"><button id=\"signin\" style=\"" +
               box + "340px\">sign in</button><iframe style=\"" + box + "460px; height: 200px; border: 0\" src=\"" +
               out + "/frame\"></iframe><button id=\"moving\" style=\"" + box +
               "680px\">move</button><script src=\"/hub.js\"></script>";
    hub.script = "const out = '" + out + R"JS(';
// Each move the frame starts stops the page's loads under way: a report
// is sent again until it is answered.
const report = async (what) => {
  for (let n = 0; n < 100; ++n) {
    try { return await fetch('/report', { method: 'POST', body: JSON.stringify(what) }); } catch (_) {}
    await new Promise((r) => setTimeout(r, 20));
  }
};
own.onclick = () => report({ clicked: true });
field.oninput = () => report({ typed: field.value.length });
signin.onclick = async () => {
  await window.quorvelBridge.invoke('announce_desktop_sign_in_wait_command', {}).catch(() => {});
  window.open(out + '/portal');
};
// The engine runs a page's move a moment after the page asks; a frame's
// move asked in that moment takes its place there (the later move of a
// window wins): the engine drops the page's move before its navigate
// event, and nobody but the page knows of it. On a busy machine that
// moment may hold the frame's next turn however soon after one of the
// frame's moves the page asks, so the page moves again until its navigate
// event says the engine started the move, as in the test below.
const frameMoved = () => new Promise((r) => addEventListener('message', r, { once: true }));
const move = async (url) => {
  const target = new URL(url, location.href).href;
  let started = false;
  const seen = (e) => { if (e.destination.url === target) started = true; };
  navigation.addEventListener('navigate', seen);
  for (let n = 0; n < 20 && !started; ++n) { location.href = url; await frameMoved(); }
  navigation.removeEventListener('navigate', seen);
};
moving.onclick = async () => {
  await window.quorvelBridge.invoke('plugin:app|name', {});
  await frameMoved();
  await move(out + '/moved-by-hub');
};
)JS";
    app.start({QZ_HUB_BINARY});
    ASSERT_FALSE(HasFatalFailure());
    const auto logged = [&](const std::string& path, const std::string& why) {
      return logged_times(app.data, "desktop.navigation: A page asked to open " + out + path + " in the browser " +
                                        why + "; it was not opened.");
    };
    const auto logged_elsewhere = [&](const std::string& path) {
      return logged_times(app.data, "desktop.navigation: " + fmt::format(fmt::runtime(row.elsewhere), out + path) +
                                        "; it was not opened.");
    };
    const auto reported = [&](const json& what) {
      return test::eventually([&] {
        const std::vector<json> reports = hub.reports();
        return std::find(reports.begin(), reports.end(), what) != reports.end();
      });
    };
    ASSERT_TRUE(test::eventually([&] { return logged("/moved", "without a click") > 0; }, std::chrono::minutes(3)))
        << test::read_text(desktop_log_path(app.data));
    EXPECT_EQ(logged("/popup", "without a click"), 1) << test::read_text(desktop_log_path(app.data));

    ASSERT_TRUE(click_at(150));
    ASSERT_TRUE(reported({{"clicked", true}})) << "the Hub's page never took the click";
    ASSERT_TRUE(frame_asks_again());
    EXPECT_FALSE(fs::exists(opened)) << "a click in the Hub's page opened the frame's address\n"
                                     << test::read_text(opened);

    ASSERT_TRUE(click_at(270));
    auto typed = run_process("xdotool", {"type", "--delay", "50", "abcdefghij"});
    ASSERT_TRUE(typed.ok() && typed->success());
    ASSERT_TRUE(reported({{"typed", 10}})) << "the Hub's field never took the keys\n" << json(hub.reports()).dump();
    ASSERT_TRUE(frame_asks_again());
    EXPECT_FALSE(fs::exists(opened)) << "keys in the Hub's page opened the frame's address\n"
                                     << test::read_text(opened);
    EXPECT_EQ(logged_elsewhere("/popup"), 1) << test::read_text(desktop_log_path(app.data));
    EXPECT_EQ(logged_elsewhere("/moved"), 1) << test::read_text(desktop_log_path(app.data));

    BrowserOpenings opens{opened, out, {}};
    ASSERT_TRUE(click_at(390));
    ASSERT_TRUE(opens("/portal")) << test::read_text(opened) << test::read_text(desktop_log_path(app.data));
    ASSERT_TRUE(frame_asks_again());
    ASSERT_TRUE(click_at(730));
    ASSERT_TRUE(opens("/moved-by-hub")) << test::read_text(opened) << test::read_text(desktop_log_path(app.data));
    ASSERT_TRUE(frame_asks_again());

    ASSERT_TRUE(click_at(560));
    ASSERT_TRUE(opens("/frame-click")) << test::read_text(opened);
    ASSERT_TRUE(frame_asks_again());
    EXPECT_EQ(test::read_text(opened), opens.expected) << "each once, and nothing of the frame's timer";
    const std::vector<test::HttpRequest> asked = hub.server.requests();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const test::HttpRequest& r) {
      return r.path == "/api/auth/portal/desktop-waiting/challenge";
    })) << "the sign-in wait was announced before the Portal opened";
  }
}

// A frame of another site in the Hub's page moves the window to the Hub's
// own address every 100 ms, and the window holds each move back; the
// engine's listing takes half a second. The Hub's page is the window's
// document all along: its native calls are answered once a listing asked
// since it was shown has come, however often the frame asks meanwhile.
TEST(DesktopApp, AFrameMovingTheWindowAgainAndAgainHoldsNoneOfTheHubsPageCalls) {
  REQUIRE_WINDOW_TOOLS();
  DesktopApp app;
  app.sb.add_program("docker", "#!/bin/sh\ncase \"$*\" in 'ps '*'{{json .Ports}}'*) sleep 0.5; [ -f '" +
                                   app.hub_container.string() + "' ] && cat '" + app.hub_container.string() +
                                   "' && exit 0;; esac\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  test::HttpServer outside;  // another port of the loopback address: outside for the navigation rule
  LoopbackHub hub(app);
  const std::string own = hub.server.origin();
  outside.set_handler([own](const test::HttpRequest& r) -> std::optional<test::HttpAnswer> {
    if (r.path == "/frame")
      return test::HttpAnswer{
          200,
          "<!doctype html><script>let n = 0; setInterval(() => { top.location.href = '" + own +
              "/?top-nav=1'; parent.postMessage('moved', '*'); fetch('/tick?' + ++n); }, 100);</script>",
          {"Content-Type: text/html"}};
    return test::HttpAnswer{204, "", {}};
  });
  const FrameTimer timer{outside};
  hub.html = "<!doctype html><title>Hub</title><iframe src=\"" + outside.origin() +
             "/frame\"></iframe><script src=\"/hub.js\"></script>";
  // The call is made once the frame has moved the window five times. Each
  // move the frame starts stops the page's loads under way: the answer is
  // sent until it is taken.
  hub.script = R"JS(
(async () => {
  await new Promise((r) => { let n = 0; addEventListener('message', () => { if (++n === 5) r(); }); });
  const what = await window.quorvelBridge.invoke('plugin:app|name', {}).then(
      (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
  for (;;) {
    try { return await fetch('/report', { method: 'POST', body: JSON.stringify(what) }); } catch (_) {}
    await new Promise((r) => setTimeout(r, 20));
  }
})();
)JS";
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return timer.ticks() > 0; }, std::chrono::minutes(3)))
      << test::read_text(desktop_log_path(app.data));
  ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }))
      << "the page's call was never answered\n"
      << test::read_text(desktop_log_path(app.data));
  EXPECT_EQ(hub.report()->value("ok", false), true) << hub.report()->dump();
}

// A frame of another site in the Hub's page moves the window every 150 ms
// from a timer, with no click or key anywhere, to the Hub's own page (an
// address the window would show): the window stays on the Hub's page, and
// the log says so once, naming the frame where its requests tell its site
// (their referrer) and "a page" where nothing does. Beside it, the Hub's
// own document, after an awaited native call of a click, moves the window
// to an outside address, submits a form into a new window, and moves the
// window within its own site: each opens in the browser once, or shows in
// the window, whatever referrer the page sends. A click into the frame
// lets it move the window.
TEST(DesktopApp, AFrameMovesTheWindowOnlyByAClickOfItsOwnAndTheHubsOwnMovesAreTold) {
  REQUIRE_WINDOW_TOOLS();
  const std::string no_referrer = "<meta name=\"referrer\" content=\"no-referrer\">";
  const struct {
    const char* why;
    std::string head;     // of both pages
    std::string asker;    // as the log names the frame
    std::string unasked;  // why it says the frame's move was held back
  } rows[] = {
      {"the pages send their referrers", "", "A frame of another site", "without a click or key press in it"},
      {"the pages send no referrer", no_referrer, "A page", "without a click or key press that started it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DesktopApp app;
    const fs::path opened = record_browser(app);
    test::HttpServer outside;  // another port of the loopback address: outside for the navigation rule
    const std::string out = outside.origin();
    LoopbackHub hub(app);
    const std::string own = hub.server.origin();
    // `own` by value: it goes before this server stops.
    outside.set_handler([&row, own](const test::HttpRequest& r) -> std::optional<test::HttpAnswer> {
      if (r.path == "/frame")
        return test::HttpAnswer{200,
                                "<!doctype html>" + row.head +
                                    "<button id=\"own\" style=\"position: fixed; inset: 0; width: 100%; height: "
                                    "100%\">frame</button><script>const hub = '" +
                                    own +
                                    "'; own.onclick = () => { top.location.href = hub + '/chosen'; };"
                                    "let n = 0; setInterval(() => { top.location.href = hub + '/?top-nav=1';"
                                    "parent.postMessage('moved', '*'); fetch('/tick?' + ++n); }, 150);</script>",
                                {"Content-Type: text/html"}};
      if (r.path.starts_with("/tick")) return test::HttpAnswer{204, "", {}};
      return test::HttpAnswer{200, "<!doctype html><title>outside</title>", {"Content-Type: text/html"}};
    });
    const FrameTimer timer{outside};
    const auto ticks = [&] { return timer.ticks(); };
    const auto frame_asks_again = [&] { return timer.asks_again(); };
    const std::string reporting =
        "<script>fetch('/report', { method: 'POST', body: JSON.stringify({ shown: "
        "location.pathname }) });</script>";
    hub.pages["/chosen"] = "<!doctype html><title>Hub</title>" + reporting;
    const std::string box = "position: fixed; left: 0; width: 400px; height: 100px; display: block; top: ";
    hub.html = "<!doctype html>" + row.head + "<title>Hub</title><button id=\"shown\" style=\"" + box +
               "100px\">shown</button><button id=\"moving\" style=\"" + box +
               "220px\">move</button><button id=\"sending\" style=\"" + box +
               "340px\">send</button><form id=\"form\" target=\"_blank\" action=\"" + out +
               "/form\"><input name=\"q\" value=\"x y\"></form><iframe style=\"" + box +
               "460px; height: 200px; border: 0\" src=\"" + out + "/frame\"></iframe><button id=\"inside\" style=\"" +
               box + "680px\">inside</button><script src=\"/hub.js\"></script>";
    hub.script = "const out = '" + out + R"JS(';
// Each move the frame starts stops the page's loads under way: a report
// is sent again until it is answered.
const report = async (what) => {
  for (let n = 0; n < 100; ++n) {
    try { return await fetch('/report', { method: 'POST', body: JSON.stringify(what) }); } catch (_) {}
    await new Promise((r) => setTimeout(r, 20));
  }
};
// The page's own moves follow a move of the frame's at once, whose refusal
// would drop them in the engine unseen: the window starts them again.
const frameMoved = () => new Promise((r) => addEventListener('message', r, { once: true }));
// A move of the frame's scheduled after the page's own, before the engine
// started that one, takes its place there (the later move of a window
// wins): the engine drops the page's move before its navigate event, and
// nobody but the page knows of it. The page makes such a move again.
const move = async (url) => {
  const target = new URL(url, location.href).href;
  let started = false;
  const seen = (e) => { if (e.destination.url === target) started = true; };
  navigation.addEventListener('navigate', seen);
  for (let n = 0; n < 20 && !started; ++n) { location.href = url; await frameMoved(); }
  navigation.removeEventListener('navigate', seen);
};
const awaited = () => window.quorvelBridge.invoke('plugin:app|name', {});
shown.onclick = () => report({ shown: location.pathname });
moving.onclick = async () => { await awaited(); await frameMoved(); await move(out + '/moved-by-hub'); };
sending.onclick = async () => { await awaited(); form.submit(); };
inside.onclick = async () => { await awaited(); await frameMoved(); await move('/inside'); };
)JS";
    hub.pages["/inside"] = hub.html + reporting;
    app.start({QZ_HUB_BINARY});
    ASSERT_FALSE(HasFatalFailure());
    const auto reported = [&](const json& what) {
      return test::eventually([&] {
        const std::vector<json> reports = hub.reports();
        return std::find(reports.begin(), reports.end(), what) != reports.end();
      });
    };
    const std::string held = "desktop.navigation: " + row.asker + " asked to move the window to " + own + "/ " +
                             row.unasked + "; the window stays on its page.";
    // The window shows the Hub's page, its frame at work.
    ASSERT_TRUE(test::eventually([&] { return ticks() > 0; }, std::chrono::minutes(3)))
        << test::read_text(desktop_log_path(app.data));
    ASSERT_TRUE(frame_asks_again()) << "the frame's move replaced the Hub's page";
    ASSERT_TRUE(test::eventually([&] { return logged_times(app.data, held) > 0; }))
        << test::read_text(desktop_log_path(app.data));
    ASSERT_TRUE(click_at(150));
    ASSERT_TRUE(reported({{"shown", "/"}})) << "the window left the Hub's page\n" << json(hub.reports()).dump();

    BrowserOpenings opens{opened, out, {}};
    ASSERT_TRUE(click_at(270));
    ASSERT_TRUE(opens("/moved-by-hub")) << test::read_text(opened) << test::read_text(desktop_log_path(app.data));
    ASSERT_TRUE(frame_asks_again());
    ASSERT_TRUE(click_at(390));
    ASSERT_TRUE(opens("/form?q=x+y")) << test::read_text(opened) << test::read_text(desktop_log_path(app.data));
    ASSERT_TRUE(frame_asks_again());
    EXPECT_EQ(test::read_text(opened), opens.expected) << "each once";
    EXPECT_EQ(logged_times(app.data, held), 1) << test::read_text(desktop_log_path(app.data));

    // The Hub's page at /inside holds the frame too. The frame's next turn
    // may stop the page's move there after its request went out: then it
    // is not sent again, the window stays on its page, and the log says
    // so. Either that or the page shown, never both and never neither.
    const json inside = {{"shown", "/inside"}};
    const auto shown_times = [&](const json& what) {
      const std::vector<json> reports = hub.reports();
      return std::count(reports.begin(), reports.end(), what);
    };
    const std::string cut = "desktop.window: A move of the window to " + own +
                            "/inside was stopped by a frame's move after its request went out; the shell cannot "
                            "tell whether the server acted on it, so it is not sent again, and the window stays on "
                            "its page.";
    ASSERT_TRUE(click_at(730));
    ASSERT_TRUE(test::eventually([&] { return shown_times(inside) > 0 || logged_times(app.data, cut) > 0; }))
        << json(hub.reports()).dump() << "\n"
        << test::read_text(desktop_log_path(app.data));
    ASSERT_TRUE(frame_asks_again());
    // From either page, the frame's own click moves the window. The
    // frame's next turn may take the place of its click's move in the
    // engine before anyone hears of it (its request never reaches the Hub's
    // server), or stop it after its request went out (not sent again, and
    // logged): the user clicks again.
    const json chosen = {{"shown", "/chosen"}};
    const std::string chosen_cut = "desktop.window: A move of the window to " + own +
                                   "/chosen was stopped by a frame's move after its request went out; the shell "
                                   "cannot tell whether the server acted on it, so it is not sent again, and the "
                                   "window stays on its page.";
    for (int clicks = 0; shown_times(chosen) == 0 && clicks < 5; ++clicks) {
      const long asked = asked_times(hub.server, "GET", "/chosen");
      const long cuts = logged_times(app.data, chosen_cut);
      ASSERT_TRUE(click_at(560));
      const long before = timer.ticks();
      ASSERT_TRUE(test::eventually([&] {
        return shown_times(chosen) > 0 || logged_times(app.data, chosen_cut) > cuts ||
               (asked_times(hub.server, "GET", "/chosen") == asked && timer.ticks() >= before + 3);
      })) << test::read_text(desktop_log_path(app.data));
    }
    ASSERT_TRUE(reported(chosen)) << test::read_text(desktop_log_path(app.data));
    EXPECT_EQ(asked_times(hub.server, "GET", "/chosen"), 1 + logged_times(app.data, chosen_cut))
        << "each request once, and each one not shown told";
    EXPECT_EQ(shown_times(inside) + logged_times(app.data, cut), 1) << json(hub.reports()).dump() << "\n"
                                                                    << test::read_text(desktop_log_path(app.data));
    EXPECT_EQ(test::read_text(opened), opens.expected) << "nothing more opened";
    // Each of the page's own moves reached its server once; the form into
    // a new window went to the browser without a request of the window's.
    EXPECT_EQ(asked_times(hub.server, "GET", "/inside"), 1);
    EXPECT_EQ(asked_times(outside, "GET", "/moved-by-hub"), 1);
    EXPECT_EQ(asked_times(outside, "GET", "/form?q=x+y"), 0);
  }
}

// The "session expired, sign in" shape: the Hub's page, holding a frame of
// another site that does nothing, moves itself from a timer to a guarded
// address, which its server answers with a redirect to the sign-in page.
// The redirect is the page's own move carried on: the window follows it,
// whatever referrer the page sends (without one, the redirect's request
// names nobody).
TEST(DesktopApp, TheHubsOwnMoveRedirectedByItsServerFollowsBesideAFrame) {
  REQUIRE_WINDOW_TOOLS();
  const struct {
    const char* why;
    std::string head;  // of the Hub's page
  } rows[] = {
      {"the page sends its referrer", ""},
      {"the page sends no referrer", "<meta name=\"referrer\" content=\"no-referrer\">"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DesktopApp app;
    const fs::path opened = record_browser(app);
    OutsideSite outside;  // another port of the loopback address: outside for the navigation rule
    LoopbackHub hub(app);
    hub.html = "<!doctype html>" + row.head + "<title>Hub</title><iframe src=\"" + outside.origin() +
               "/frame\" onload=\"setTimeout(() => { location.href = '/guarded'; }, 0)\"></iframe>";
    hub.redirects["/guarded"] = "/login";
    hub.pages["/login"] =
        "<!doctype html><title>Hub</title><script>fetch('/report', { method: 'POST', body: JSON.stringify({ "
        "shown: location.pathname }) });</script>";
    app.start({QZ_HUB_BINARY});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::eventually([&] { return hub.report().has_value(); }, std::chrono::minutes(3)))
        << test::read_text(desktop_log_path(app.data));
    EXPECT_EQ(hub.reports(), std::vector<json>{json({{"shown", "/login"}})});
    const std::vector<test::HttpRequest> asked = hub.server.requests();
    for (const char* path : {"/guarded", "/login"})
      EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [&](const test::HttpRequest& r) { return r.path == path; }),
                1)
          << path;
    EXPECT_FALSE(fs::exists(opened)) << test::read_text(opened);
  }
}

// Beside a frame of another site, the Hub's page moves itself, and its
// server holds the answer while the frame's timer moves the window without
// a click: the engine stops the page's move for the frame's after its
// request went out. Such a move is never sent again (a one-time link or a
// sign-out would run twice, a form be submitted twice): its request
// reached the server once, the window stays on its page, and the log says
// so once. The same for the GET a form's redirect named, and whatever
// referrer the page sends.
TEST(DesktopApp, TheHubsOwnMoveStoppedByAFramesAfterItsRequestWentOutIsNotSentAgain) {
  REQUIRE_WINDOW_TOOLS();
  const std::string no_referrer = "<meta name=\"referrer\" content=\"no-referrer\">";
  const std::string not_again =
      " was stopped by a frame's move after its request went out; the shell cannot tell whether the server acted on "
      "it, so it is not sent again, and the window stays on its page.";
  const struct {
    const char* why;
    std::string head;    // of the Hub's page
    std::string move;    // the page's script that moves it
    std::string method;  // of the request held at the server
    std::string held;    // its path
    std::string told;    // what the log says of the move
  } rows[] = {
      {"a plain move", "", "location.href = '/one';", "GET", "/one", "/one" + not_again},
      {"a plain move, no referrer", no_referrer, "location.href = '/one';", "GET", "/one", "/one" + not_again},
      {"a form's POST", "", "form.submit();", "POST", "/two",
       "/two (a form's submission) was stopped by a frame's move; a submission is never sent again, and the window "
       "stays on its page."},
      {"the GET a form's redirect named", "", "form.submit();", "GET", "/three", "/three" + not_again},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DesktopApp app;
    const fs::path opened = record_browser(app);
    test::HttpServer outside;  // another port of the loopback address: outside for the navigation rule
    // Before the Hub: its server's handler asks it until the server stops.
    const FrameTimer timer{outside};
    // The frame's timer asks its server at each turn, and moves the window
    // at each turn while the Hub's server holds the page's request.
    std::atomic<bool> holding{false};
    LoopbackHub hub(app);
    const std::string own = hub.server.origin();
    outside.set_handler([own, &holding](const test::HttpRequest& r) -> std::optional<test::HttpAnswer> {
      if (r.path == "/frame")
        return test::HttpAnswer{200,
                                "<!doctype html><script>parent.postMessage('ready', '*'); let n = 0; setInterval(async "
                                "() => { const r = await fetch('/tick?' + ++n); if (r.status === 200) "
                                "top.location.href = '" +
                                    own + "/?top-nav=1'; }, 150);</script>",
                                {"Content-Type: text/html"}};
      return test::HttpAnswer{holding.load() ? 200 : 204, "", {}};
    });
    hub.holding = [&](const test::HttpRequest& r) {
      if (r.method != row.method || r.path != row.held) return;
      holding.store(true);
      timer.asks_again();
      holding.store(false);
    };
    hub.html = "<!doctype html>" + row.head +
               "<title>Hub</title><form id=\"form\" method=\"post\" action=\"/two\"><input name=\"q\" "
               "value=\"x y\"></form><iframe src=\"" +
               outside.origin() + "/frame\"></iframe><script src=\"/hub.js\"></script>";
    hub.script =
        "fetch('/report', { method: 'POST', body: JSON.stringify({ shown: location.pathname }) });"
        "addEventListener('message', () => { " +
        row.move + " }, { once: true });";
    hub.forms["/two"] = "/three";
    for (const char* page : {"/one", "/three"}) hub.pages[page] = hub.html;
    app.start({QZ_HUB_BINARY});
    ASSERT_FALSE(HasFatalFailure());
    const std::string told = "desktop.window: A move of the window to " + own + row.told;
    ASSERT_TRUE(test::eventually([&] { return logged_times(app.data, told) > 0; }, std::chrono::minutes(3)))
        << json(hub.reports()).dump() << "\n"
        << test::read_text(desktop_log_path(app.data));
    // Long enough for a move started again to reach the server.
    ASSERT_TRUE(timer.asks_again());
    ASSERT_TRUE(timer.asks_again());
    EXPECT_EQ(logged_times(app.data, told), 1) << test::read_text(desktop_log_path(app.data));
    EXPECT_EQ(asked_times(hub.server, row.method, row.held), 1) << test::read_text(desktop_log_path(app.data));
    for (const char* path : {"/one", "/two", "/three"})
      EXPECT_LE(asked_times(hub.server, "GET", path) + asked_times(hub.server, "POST", path), 1) << path;
    EXPECT_EQ(hub.reports(), std::vector<json>{json({{"shown", "/"}})});
    EXPECT_FALSE(fs::exists(opened)) << test::read_text(opened);
  }
}

// Beside a frame of another site that moves the window to the Hub's own
// page every 150 ms without a click (moves the window holds back), the
// Hub's page fetches, moves itself from page to page and submits a form
// answered by a redirect. Its server holds each fetch until the frame has
// moved the window again, so that every fetch is under way while the frame
// asks. The frame's moves are refused before they begin: none of them
// reaches the Hub's server, and none of the page's fetches fails. Each of
// the page's moves reaches the server once and is shown; the engine still
// stops a move of the page's whose request is out as a frame's move begins
// (see docs/window-and-bridge.md): such a one is told once and not sent
// again, and the page stops there.
TEST(DesktopApp, AFramesRefusedMovesCutNoneOfTheHubsPageFetches) {
  REQUIRE_WINDOW_TOOLS();
  constexpr int FETCHES = 4;  // on each page
  constexpr int MOVES = 5;    // pages after the first, then the form
  DesktopApp app;
  const fs::path opened = record_browser(app);
  test::HttpServer outside;  // another port of the loopback address: outside for the navigation rule
  // Before the Hub: its server's handler asks it until the server stops.
  const FrameTimer timer{outside};
  LoopbackHub hub(app);
  const std::string own = hub.server.origin();
  outside.set_handler([own](const test::HttpRequest& r) -> std::optional<test::HttpAnswer> {
    if (r.path == "/frame")
      return test::HttpAnswer{200,
                              "<!doctype html><script>let n = 0; setInterval(() => { top.location.href = '" + own +
                                  "/?top-nav=1'; parent.postMessage('moved', '*'); fetch('/tick?' + ++n); }, "
                                  "150);</script>",
                              {"Content-Type: text/html"}};
    return test::HttpAnswer{204, "", {}};
  });
  hub.holding = [&](const test::HttpRequest& r) {
    if (r.path.starts_with("/data?")) timer.asks_again();
  };
  hub.html =
      "<!doctype html><title>Hub</title><form id=\"form\" method=\"post\" action=\"/submit\"><input name=\"q\" "
      "value=\"x\"></form><iframe src=\"" +
      outside.origin() + "/frame\"></iframe><script src=\"/hub.js\"></script>";
  hub.script = "const FETCHES = " + std::to_string(FETCHES) + ", MOVES = " + std::to_string(MOVES) + R"JS(;
// Reports are no part of the count: one is sent until it is answered.
const report = async (what) => {
  for (let n = 0; n < 100; ++n) {
    try { return await fetch('/report', { method: 'POST', body: JSON.stringify(what) }); } catch (_) {}
    await new Promise((r) => setTimeout(r, 20));
  }
};
const frameMoved = () => new Promise((r) => addEventListener('message', r, { once: true }));
// A move of the frame's scheduled before the engine started the page's
// takes its place there (the later move of a window wins) before anyone
// hears of it: the page moves again until its navigate event says the
// engine started its move.
const move = async (start, target) => {
  let started = false;
  navigation.addEventListener('navigate', (e) => { if (e.destination.url === target) started = true; });
  for (let n = 0; n < 20 && !started; ++n) { start(); await frameMoved(); }
};
(async () => {
  if (location.pathname === '/done') return report({ shown: 'done' });
  const step = Number(new URLSearchParams(location.search).get('step') || 0);
  await frameMoved();
  const failed = [];
  for (let i = 0; i < FETCHES; ++i) {
    try { if (!(await fetch('/data?' + step + '-' + i)).ok) failed.push(i); } catch (_) { failed.push(i); }
  }
  await report({ shown: step, failed });
  if (step < MOVES) {
    const next = new URL('/?step=' + (step + 1), location.href).href;
    await move(() => { location.href = next; }, next);
  } else {
    await move(() => form.submit(), new URL('/submit', location.href).href);
  }
})();
)JS";
  for (int step = 1; step <= MOVES; ++step) hub.pages["/?step=" + std::to_string(step)] = hub.html;
  hub.pages["/done"] = hub.html;
  for (int step = 0; step <= MOVES; ++step)
    for (int i = 0; i < FETCHES; ++i) hub.pages["/data?" + std::to_string(step) + "-" + std::to_string(i)] = "{}";
  hub.forms["/submit"] = "/done";
  app.start({QZ_HUB_BINARY});
  ASSERT_FALSE(HasFatalFailure());
  const json done = {{"shown", "done"}};
  const auto reports = [&] { return hub.reports(); };
  const std::string cut = "was stopped by a frame's move";
  const auto stopped = [&] {
    const std::vector<std::string> log = test::log_entries(app.data);
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& e) { return e.find(cut) != std::string::npos; });
  };
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::vector<json> posted = reports();
        return std::find(posted.begin(), posted.end(), done) != posted.end() || stopped() > 0;
      },
      std::chrono::minutes(3)))
      << json(reports()).dump() << "\n"
      << test::read_text(desktop_log_path(app.data));
  // Long enough for a move started again to reach the server.
  ASSERT_TRUE(timer.asks_again());
  EXPECT_EQ(asked_times(hub.server, "GET", "/?top-nav=1"), 0) << "the frame's moves went out";
  const std::vector<json> posted = reports();
  long failed = 0;
  for (const json& r : posted)
    if (r.contains("failed")) failed += static_cast<long>(r["failed"].size());
  EXPECT_EQ(failed, 0) << json(posted).dump();
  // The pages shown, in order, each once; each move asked once, and shown
  // unless the log told it stopped (then the page stops there).
  const long told = stopped();
  EXPECT_LE(told, 1) << test::read_text(desktop_log_path(app.data));
  long moves_asked = 0;
  for (int step = 1; step <= MOVES; ++step) {
    const long asked = asked_times(hub.server, "GET", "/?step=" + std::to_string(step));
    EXPECT_LE(asked, 1) << step;
    moves_asked += asked;
  }
  const long submitted = asked_times(hub.server, "POST", "/submit");
  EXPECT_LE(submitted, 1);
  EXPECT_LE(asked_times(hub.server, "GET", "/done"), submitted);
  std::vector<json> expected;
  for (long step = 0; step <= moves_asked - (submitted == 0 ? told : 0); ++step)
    expected.push_back({{"shown", step}, {"failed", json::array()}});
  if (submitted == 1 && told == 0) expected.push_back(done);
  EXPECT_EQ(posted, expected) << test::read_text(desktop_log_path(app.data));
  EXPECT_FALSE(fs::exists(opened)) << test::read_text(opened);
}

// A settings file the window will not read, and a data folder it cannot
// make the user's alone, are each logged once with their path and reason;
// the window opens all the same.
TEST(DesktopApp, RefusedSettingsAndDataFolderAreLoggedOnce) {
  REQUIRE_WINDOW_TOOLS();
  const struct {
    const char* why;
    std::function<void(const DesktopApp& app)> make;
    std::function<std::string(const DesktopApp& app)> entry;
  } rows[] = {
      {"nested too deeply",
       [](const DesktopApp& app) {
         test::write_text(app.settings, "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}");
       },
       [](const DesktopApp& app) {
         return "desktop.window: The window's stored settings are not used: settings file " + app.settings.string() +
                " is nested more than 512 levels deep; it was left as it is";
       }},
      {"a folder", [](const DesktopApp& app) { fs::create_directories(app.settings); },
       [](const DesktopApp& app) {
         return "desktop.window: The window's stored settings are not used: settings file " + app.settings.string() +
                " is not a regular file; it was left as it is";
       }},
      {"larger than 16 MiB, sparse",
       [](const DesktopApp& app) {
         test::write_text(app.settings, "{}");
         fs::resize_file(app.settings, std::uintmax_t{1} << 30);
       },
       [](const DesktopApp& app) {
         return "desktop.window: The window's stored settings are not used: settings file " + app.settings.string() +
                " is too large; it was left as it is";
       }},
      {"a link out of the folder",
       [](const DesktopApp& app) {
         test::write_text(app.sb.root() / "elsewhere.json", "{\"window_width\": 1000}");
         fs::create_directories(app.settings.parent_path());
         fs::create_symlink(app.sb.root() / "elsewhere.json", app.settings);
       },
       [](const DesktopApp& app) {
         return "desktop.window: The window's stored settings are not used: settings file " + app.settings.string() +
                ": Not allowed to use store path settings.json";
       }},
      {"the data folder a link",
       [](const DesktopApp& app) {
         fs::create_directories(app.sb.root() / "data-elsewhere");
         fs::create_directories(app.settings.parent_path().parent_path());
         fs::create_directory_symlink(app.sb.root() / "data-elsewhere", app.settings.parent_path());
       },
       [](const DesktopApp& app) {
         return "desktop.window: The window's data folder is not the user's alone: cannot make " +
                app.settings.parent_path().string() + " private: it is a link";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    DesktopApp app;  // without a tray host, closing quits
    row.make(app);
    app.start({QZ_HUB_BINARY});
    ASSERT_FALSE(HasFatalFailure());
    // Closing asks for the settings again, to store the geometry.
    ASSERT_TRUE(app.close_until_ended().has_value()) << test::read_text(desktop_log_path(app.data));
    EXPECT_EQ(logged_times(app.data, row.entry(app)), 1) << test::read_text(desktop_log_path(app.data));
  }
}

}  // namespace
}  // namespace qz
