// Notifications, tray and dialogs in real desktop sessions: each case runs
// in a fresh copy of this binary under dbus-run-session (and xvfb-run where
// it needs a display), because a process keeps its first bus connection.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/services/dialogs.h"
#include "shell/services/notifications.h"
#include "shell/services/test_support.h"
#include "shell/services/tray.h"

extern char** environ;

namespace qz::shell {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

pid_t start_program(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop_program(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool bus_name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

// Runs the main loop until `done` is set by the scenario.
void run_until(const std::atomic<bool>& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

void wake_main_loop() { g_main_context_wakeup(nullptr); }

// One desktop scenario, named by its first argument; prints what it saw.
QZ_CHILD_MODE(desktop) {
  // A broken scenario ends itself instead of hanging the test.
  ::alarm(60);
  const std::string scenario = args.at(0);
  if (scenario == "notify") {
    pid_t daemon = -1;
    if (args.size() > 1 && args[1] == "dunst") {
      daemon = start_program({"dunst"});
      if (!test::eventually([] { return bus_name_owned("org.freedesktop.Notifications"); })) say("daemon not up");
    }
    // From a worker: the service may be called from any thread.
    Status status = ok_status();
    std::thread([&] { status = show_notification({"Quorvel Hub", "The Hub is running.", ""}); }).join();
    say(status.ok() ? "shown" : "error: " + status.error());
    stop_program(daemon);
    return 0;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    say("no display");
    return 0;
  }
  const std::thread::id main_thread = std::this_thread::get_id();
  if (scenario == "tray") {
    std::atomic<bool> done{false};
    TraySpec spec;
    spec.items = {{"show_hide", "Hide Hub", true}, {"", "", true}, {"quit", "Quit", true}};
    spec.log = [](const std::string& message) { say("log: " + message); };
    spec.on_item = [&](const std::string& id) {
      say("item " + id + (std::this_thread::get_id() == main_thread ? " on the main thread" : " elsewhere"));
      done = true;
      wake_main_loop();
    };
    std::shared_ptr<Tray> tray;
    // Built and driven from a worker thread, as the application's tasks do.
    std::thread([&] {
      tray = create_tray(spec);
      tray->set_label("show_hide", "Show Hub");
      tray->set_enabled("quit", true);
      tray->choose_for_testing("quit");
    }).join();
    run_until(done);
    say(std::string("host found: ") + (tray->host_found().value_or(true) ? "yes" : "no"));
    return 0;
  }
  if (scenario == "dialogs") {
    struct Row {
      const char* title;
      // "key …": keys the user presses in the dialog; else the answer given
      // in the process, as a click would.
      const char* how;
    };
    const Row rows[] = {
        {"Clear Tunnel Token?", "key Return"}, {"Clear Tunnel Token?", "cancel"}, {"Couldn't open logs", "key Escape"}};
    for (const Row& row : rows) {
      std::atomic<bool> done{false};
      // Opened from a worker thread; the answer comes back on yet another.
      std::thread([&] {
        MessageDialog dialog{DialogKind::warning, row.title,
                             "This stops the Hub and installed apps and removes only the tunnel token.",
                             std::string("Clear Tunnel Token"), std::string("Cancel")};
        show_message_dialog(dialog, [&](DialogAnswer answer) {
          const char* word = answer == DialogAnswer::ok ? "ok" : answer == DialogAnswer::cancel ? "cancel" : "closed";
          say(std::string(row.title) + ": " + word +
              (std::this_thread::get_id() == main_thread ? " on the main thread" : " off the main thread"));
          done = true;
          wake_main_loop();
        });
      }).join();
      const std::string how = row.how;
      if (how.rfind("key ", 0) == 0) {
        // Real key presses, once the dialog is there and has the focus;
        // xdotool runs beside the loop that must handle them.
        std::string title_pattern = "^";
        for (const char c : std::string(row.title)) {
          if (c == '?' || c == '\'')
            title_pattern += '.';
          else
            title_pattern += c;
        }
        // A key pressed the moment the dialog maps can be lost on a loaded
        // machine: pressed again while this very window is still shown. A
        // search ends with an X error when a window it walks goes away under
        // it (the dialog before this one closing): that search saw nothing,
        // and is made again.
        const std::string name = "--name '" + title_pattern + "$'";
        const std::string command =
            "id=; for j in $(seq 200); do id=$(xdotool search --sync --onlyvisible " + name +
            " | head -n 1); [ -n \"$id\" ] && break; sleep 0.1; done; [ -n \"$id\" ] || exit 0; "
            "for i in $(seq 200); do if shown=$(xdotool search --onlyvisible " +
            name +
            "); then echo \"$shown\" | grep -qx \"$id\" || exit 0; fi; timeout 5 xdotool windowfocus --sync \"$id\" " +
            how + "; sleep 0.3; done >/dev/null 2>&1";
        std::thread([command] { (void)std::system(command.c_str()); }).detach();
      } else {
        const DialogAnswer answer = how == "ok"       ? DialogAnswer::ok
                                    : how == "cancel" ? DialogAnswer::cancel
                                                      : DialogAnswer::closed;
        g_timeout_add(
            10,
            +[](gpointer data) -> gboolean {
              auto* pair = static_cast<std::pair<std::string, DialogAnswer>*>(data);
              if (!answer_dialog_for_testing(pair->first, pair->second)) return G_SOURCE_CONTINUE;
              delete pair;
              return G_SOURCE_REMOVE;
            },
            new std::pair<std::string, DialogAnswer>(row.title, answer));
      }
      run_until(done);
    }
    return 0;
  }
  say("unknown scenario " + scenario);
  return 2;
}

// A bus with no service files: nothing can be started on demand, so no
// notification service answers (dunst would otherwise be activated).
constexpr const char* BARE_BUS_CONFIG =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class DesktopServices : public testing::Test {
 protected:
  std::vector<std::string> run_scenario(const std::vector<std::string>& wrapper, const std::vector<std::string>& args) {
    test::Child child = test::start_child("desktop", args, wrapper);
    std::vector<std::string> lines;
    for (auto line = child.read_line(); line; line = child.read_line()) lines.push_back(*line);
    EXPECT_EQ(child.wait(), 0);
    return lines;
  }
  TempFolder dir_;
  // GTK and the bus libraries keep caches for the process's life; the
  // sessions' children are judged by what they print.
  test::ScopedEnv env_{test::EnvChanges{{"ASAN_OPTIONS", "detect_leaks=0"},
                                        {"HOME", dir_.path().string()},
                                        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                        {"XDG_RUNTIME_DIR", std::nullopt},
                                        {"NO_AT_BRIDGE", "1"}}};
};

const std::vector<std::string> X_SESSION = {"xvfb-run", "-a", "dbus-run-session", "--"};

TEST_F(DesktopServices, NotificationsWithAndWithoutANotificationService) {
  QZ_REQUIRE_TOOL(test::program_found("dbus-run-session"), "dbus-run-session is not installed");
  QZ_REQUIRE_TOOL(test::program_found("xvfb-run") && test::program_found("dunst"), "xvfb-run or dunst is missing");
  test::write_text(dir_.path() / "bare-bus.conf", BARE_BUS_CONFIG);
  const struct {
    const char* why;
    std::vector<std::string> wrapper;
    std::vector<std::string> args;
    test::EnvChanges env;
    std::string want_prefix;
  } cases[] = {
      {"dunst running", X_SESSION, {"notify", "dunst"}, {}, "shown"},
      {"a bus without a notification service",
       {"dbus-run-session", "--config-file=" + (dir_.path() / "bare-bus.conf").string(), "--"},
       {"notify"},
       {{"DISPLAY", std::nullopt}},
       "error: cannot show the notification: "},
      {"no session bus at all",
       {},
       {"notify"},
       {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}},
       "error: cannot show the notification: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::ScopedEnv env(c.env);
    const auto lines = run_scenario(c.wrapper, c.args);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].substr(0, c.want_prefix.size()), c.want_prefix) << lines[0];
  }
}

TEST_F(DesktopServices, ATrayWithoutATrayHostIsLoggedAndStillWorks) {
  QZ_REQUIRE_TOOL(test::program_found("xvfb-run") && test::program_found("dbus-run-session"),
                  "xvfb-run or dbus-run-session is missing");
  const auto lines = run_scenario(X_SESSION, {"tray"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "log: no tray host on this desktop: the tray icon is not shown until one starts",
                       "item quit on the main thread",
                       "host found: no",
                   }));
}

TEST_F(DesktopServices, ADialogOpenedFromAWorkerIsAnsweredOffTheMainThread) {
  QZ_REQUIRE_TOOL(
      test::program_found("xvfb-run") && test::program_found("dbus-run-session") && test::program_found("xdotool"),
      "xvfb-run, dbus-run-session or xdotool is missing");
  const auto lines = run_scenario(X_SESSION, {"dialogs"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Clear Tunnel Token?: ok off the main thread",
                       "Clear Tunnel Token?: cancel off the main thread",
                       "Couldn't open logs: closed off the main thread",
                   }));
}

}  // namespace
}  // namespace qz::shell
