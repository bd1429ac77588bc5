/*
 * Drives the tray menu by passing item ids to handle_tray_menu_event, then compares what its
 * callbacks were asked and what the desktop log holds. Apart from the check of the menu's layout,
 * each test loops over cases, and each case gets a fresh TrayFixture with a fake Docker, an
 * installed hub and a runtime of its own. Items that finish before the handler returns are checked
 * at once; start, stop, the log folder and a waiting Quit end on other threads, so their tests
 * poll with eventually. Several tests then destroy the runtime, so that a late extra effect would
 * still be seen.
 */
#include "app/tray_menu.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/quit.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_work.h"
#include "core/hub_manager/start_state.h"
#include "core/platform/build_settings.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::log_entries;
using test::write_text;

// Names the engine the fixture's hub is installed against; the stop test marks this same address
// as down to play a missing Docker.
const std::string kEngine = "unix:///fake/tray.sock";

// Not a gtest fixture class: the tests build one inside their loops, so no trace, log or Docker
// call carries over from one row to the next.
struct TrayFixture : test::DockerSandbox {
  TrayFixture() { paths = installed_hub(kEngine); }

  // Every service records what it was asked, in order.
  TrayServices services() {
    // The callbacks hold `this`, so the fixture must outlive every task started with them. They
    // append to `trace` without a lock, which suits only calls made on the test's own thread;
    // tests whose callbacks run elsewhere replace them with locked or atomic ones.
    TrayServices s;
    s.set_items = [this](const std::vector<shell::TrayItemUpdate>& updates) {
      // An update without a label is recorded as "?", so one that only disables start_hub reads
      // "item start_hub=?".
      for (const auto& u : updates) trace.push_back("item " + u.id + "=" + u.label.value_or("?"));
    };
    s.show_window = [this] { trace.push_back("show"); };
    s.hide_window = [this] { trace.push_back("hide"); };
    s.open_url = [this](const std::string& url) { trace.push_back("open " + url); };
    s.open_logs_dir = [this](const std::function<void(const std::string&)>&) -> std::optional<std::string> {
      trace.push_back("open logs");
      // Read when the folder is opened, through `this`, so a test may set logs_error before or
      // after it calls services().
      return logs_error;
    };
    s.show_error = [this](const std::string& title, const std::string& message) {
      trace.push_back("error dialog " + title + ": " + message);
    };
    s.confirm_tunnel_token_reset = [this](const HubPaths& given) {
      // Only the folder's last name is kept, since the path before it belongs to the sandbox; the
      // expected text can then be the fixed "quorvel-hub".
      trace.push_back("confirm tunnel token " + given.data_dir.filename().string());
    };
    s.save_window_geometry = [this] { trace.push_back("save geometry"); };
    s.request_exit = [this](int status) { trace.push_back("exit " + std::to_string(status)); };
    // The job is copied here, unlike logs_error: a test must assign `start` before it calls
    // services(), or the default job runs.
    s.start_hub = start;
    s.runtime = rt.get();
    return s;
  }

  HubPaths paths;
  std::vector<std::string> trace;
  std::optional<std::string> logs_error;
  HubStartJob start = [](auto&&...) -> Result<std::string> { return std::string("Hub started successfully"); };
  // Declared last, so destroyed first: the runtime goes while the trace, the paths and the sandbox
  // that its tasks may still use exist.
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>();
};

TEST(TrayMenu, TheMenuAsBuilt) {
  // With a resource folder that does not exist, the menu must still be built in full; the rows
  // below compare its items and not its image.
  const shell::TraySettings menu = tray_menu_settings(fs::path("/nonexistent"));
  std::vector<std::string> rows;
  for (const auto& [id, label] : menu.items) {
    const bool off = std::find(menu.disabled.begin(), menu.disabled.end(), id) != menu.disabled.end();
    // An item with an empty id is a separator and becomes "-", whatever its label. The others
    // become "id=label", with a suffix when the id is also in `disabled`, as in "stop_hub=Stop Hub
    // (disabled)".
    rows.push_back(id.empty() ? "-" : id + "=" + label + (off ? " (disabled)" : ""));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"show_hide=Hide Hub", "-", "start_hub=Start Hub",
                                            "stop_hub=Stop Hub (disabled)", "-", "open_portal=Account Management",
                                            "view_logs=View Logs", "-", "reset_hub=Clear Tunnel Token (not full reset)",
                                            "-", "status=Status: Checking\u2026 (disabled)", "quit=Quit"}));
}

TEST(TrayMenu, EachItemDoesItsOwnThing) {
  const struct {
    const char* id;
    bool visible;                           // the window before the click
    std::optional<std::string> logs_error;  // what opening the logs answers
    std::vector<std::string> trace;
    // The flag must follow the window: a click on show_hide while it is visible hides it, leaves
    // false here and turns the label to "Show Hub", the action the next click would take.
    bool visible_after;
  } rows[] = {
      {"quit", true, std::nullopt, {"save geometry", "exit 0"}, true},
      {"show_hide", true, std::nullopt, {"hide", "item show_hide=Show Hub"}, false},
      {"show_hide", false, std::nullopt, {"show", "item show_hide=Hide Hub"}, true},
      {"open_portal", true, std::nullopt, {"open " + std::string(PORTAL_URL)}, true},
      {"reset_hub", true, std::nullopt, {"confirm tunnel token quorvel-hub"}, true},
      // Ids are compared exactly.
      {"Quit", true, std::nullopt, {}, true},
      {"status", true, std::nullopt, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id) + (row.visible ? " (visible)" : " (hidden)"));
    TrayFixture f;
    f.logs_error = row.logs_error;
    TrayMenuHandles handles;
    handles.window_visible->store(row.visible);
    // The trace is compared with no waiting, so these items must do their work before the handler
    // returns. Quit belongs here only because no start or stop is under way; otherwise it would
    // wait.
    handle_tray_menu_event(row.id, f.services(), handles, f.paths);
    EXPECT_EQ(f.trace, row.trace);
    EXPECT_EQ(handles.window_visible->load(), row.visible_after);
    // None of them touches the stack: Quit leaves it running.
    EXPECT_EQ(f.docker.count(), 0u);
  }
}

// View Logs opens the folder off the thread that delivered the click (the
// window's), and its error dialog, when opening failed, comes from there; a
// failure the opener's watch finds after the opening started (xdg-open and
// the file browser both failed) shows the same dialog from the watch's
// thread.
TEST(TrayMenu, ViewLogsOpensOffTheMenusThreadAndShowsItsErrorFromThere) {
  const struct {
    // The two errors take different ways: this one is the opener's return value, known at once,
    // while late_error is told through failed_later after the opener has returned success.
    std::optional<std::string> logs_error;
    std::optional<std::string> late_error;
    std::vector<std::string> trace;
  } rows[] = {
      {std::nullopt, std::nullopt, {"open logs elsewhere"}},
      {"No application knows how to open /x/logs",
       std::nullopt,
       {"open logs elsewhere", "error dialog Couldn't open logs: No application knows how to open /x/logs"}},
      {std::nullopt,
       "dbus-send exited with status 1",
       {"open logs elsewhere", "error dialog Couldn't open logs: dbus-send exited with status 1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logs_error.value_or(row.late_error.value_or("opened")));
    TrayFixture f;
    std::mutex mu;
    std::vector<std::string> trace;
    // Called from the runtime's pool and from the watch thread while the test polls the size,
    // hence the lock.
    const auto add = [&](const std::string& what) {
      std::lock_guard lock(mu);
      trace.push_back(what);
    };
    const std::thread::id menu_thread = std::this_thread::get_id();
    std::thread watch;
    TrayServices services = f.services();
    services.open_logs_dir = [&](std::function<void(const std::string&)> failed_later) -> std::optional<std::string> {
      add(std::this_thread::get_id() == menu_thread ? "open logs on the menu's thread" : "open logs elsewhere");
      // Both the callback and the text are copied into the thread, which may outlive this call. It
      // starts after "open logs elsewhere" was added, so the order of the two trace entries is
      // fixed.
      if (row.late_error) watch = std::thread([failed_later, late = *row.late_error] { failed_later(late); });
      return row.logs_error;
    };
    services.show_error = [&](const std::string& title, const std::string& message) {
      add("error dialog " + title + ": " + message);
    };
    TrayMenuHandles handles;
    handle_tray_menu_event("view_logs", services, handles, f.paths);
    // EXPECT and not ASSERT: returning early would skip the reset and the join below, and
    // destroying a std::thread that is still joinable ends the whole test program.
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(mu);
      return trace.size() == row.trace.size();
    }));
    // Let the runtime and the watch finish before the trace is read whole.
    f.rt.reset();
    // `watch` is assigned on a pool thread, so it may be looked at only after the runtime is gone.
    // Once it is joined no writer is left, and the trace can be read without the lock.
    if (watch.joinable()) watch.join();
    EXPECT_EQ(trace, row.trace);
  }
}

TEST(TrayMenu, AccountManagementOpensAnHttpCloudUrlAsWritten) {
  const std::string portal(PORTAL_URL);
  const struct {
    const char* env;
    std::string opened;
  } rows[] = {
      {"QZ_CLOUD_URL=\"https://portal.example.test/account\"\n", "https://portal.example.test/account"},
      {"QZ_CLOUD_URL='http://127.0.0.1:8080'\n", "http://127.0.0.1:8080"},
      {"QZ_CLOUD_URL=HTTPS://Portal.Example.test/A\n", "HTTPS://Portal.Example.test/A"},
      {"QZ_CLOUD_URL=  https://spaced.example.test  \n", "https://spaced.example.test"},
      {"HUB_VERSION=v0.3.9\n", portal},
      {"QZ_CLOUD_URL=\n", portal},
      {"QZ_CLOUD_URL=ftp://files.example.test\n", portal},
      {"QZ_CLOUD_URL=portal.example.test\n", portal},
      {"QZ_CLOUD_URL=\"\"\n", portal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.env);
    TrayFixture f;
    write_text(f.paths.env_file, row.env);
    // Only the stack's file counts, never the data folder's .env.
    write_text(f.paths.data_dir / ".env", "QZ_CLOUD_URL=https://overlay.example.test\n");
    handle_tray_menu_event("open_portal", f.services(), TrayMenuHandles{}, f.paths);
    EXPECT_EQ(f.trace, std::vector<std::string>{"open " + row.opened});
  }
}

TEST(TrayMenu, StartHubLogsTheStartsOutcome) {
  const struct {
    const char* why;
    // Covers the ways a start can end: a success text, which is logged as it is, an error, which
    // gets a prefix, and an exception, which must end as a log entry and not bring the program
    // down.
    HubStartJob job;
    std::string logged;  // a task number stands where "#" is
  } rows[] = {
      {"started", [](auto&&...) -> Result<std::string> { return std::string("Hub started successfully"); },
       "tray.start: Hub started successfully"},
      {"a duplicate is a success",
       [](auto&&...) -> Result<std::string> {
         return std::string("A Hub start operation is already in progress \u2014 skipping duplicate request.");
       },
       "tray.start: A Hub start operation is already in progress \u2014 skipping duplicate request."},
      {"failed", [](auto&&...) -> Result<std::string> { return make_error("Port 80 is in use"); },
       "tray.start: Tray start request failed: Port 80 is in use"},
      {"threw", [](auto&&...) -> Result<std::string> { throw std::runtime_error("boom"); },
       "tray.start: start_hub task panicked: task # panicked with message \"boom\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    TrayFixture f;
    HubPaths given;
    f.start = [&](const fs::path& compose, const fs::path& env, const fs::path& data) {
      // The job receives the data folder last, while HubPaths is filled with it first; the three
      // checks at the end would catch the handler passing the paths in a wrong order.
      given = {data, compose, env};
      return row.job(compose, env, data);
    };
    handle_tray_menu_event("start_hub", f.services(), TrayMenuHandles{}, f.paths);
    // One entry for the request and one for the outcome. The second is written after the job has
    // returned, so `given` is filled by then; ASSERT protects the entries[1] below.
    ASSERT_TRUE(test::eventually([&] { return log_entries(f.paths.data_dir).size() == 2; }));
    std::vector<std::string> entries = log_entries(f.paths.data_dir);
    if (const auto at = row.logged.find('#'); at != std::string::npos) {
      // The text before "#" is the same in both strings, so the number starts at the same index.
      // For "task 17 panicked" the index is 42, the first character that is no digit is at 44, and
      // the two characters between become "#".
      entries[1].replace(at, entries[1].find_first_not_of("0123456789", at) - at, "#");
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"tray.start: Start Hub requested from the tray menu.", row.logged}));
    EXPECT_EQ(given.compose_file, f.paths.compose_file);
    EXPECT_EQ(given.env_file, f.paths.env_file);
    EXPECT_EQ(given.data_dir, f.paths.data_dir);
  }
}

TEST(TrayMenu, StopHubStopsTheStackThenTheAppsWhateverTheStopGave) {
  const struct {
    const char* why;
    bool docker_down;
    // Without a value no reply is set for `down`, as in the row where the engine itself is
    // unavailable.
    std::optional<test::FakeReply> down;  // the compose down's answer
    test::FakeReply apps;                 // `docker ps` of the app containers
    // A clean-up that finds no app containers adds no line, so the first row expects one entry,
    // while a failed `down` followed by one stopped app gives two.
    std::vector<std::string> logged;      // after the request line; "…" ends a prefix
  } rows[] = {
      {"stopped, no apps", false, test::FakeReply{}, {}, {"tray.stop: Hub stopped"}},
      {"Docker down: both succeed", true, std::nullopt, {}, {"tray.stop: Docker is not available (\u2026"}},
      {"compose down fails: the apps are still stopped",
       false,
       test::FakeReply{.stderr_text = "network busy\n", .exit = 1},
       {.stdout_text = "c0ffee\n"},
       {"tray.stop: Tray stop request failed: docker compose down failed. network busy\u2026",
        "tray.stop: Stopped 1 running app container(s).\u2026"}},
      {"the app listing fails",
       false,
       test::FakeReply{},
       {.stderr_text = "daemon busy\n", .exit = 1},
       {"tray.stop: Hub stopped", "tray.stop: Managed app containers cleanup failed: \u2026"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    TrayFixture f;
    if (row.docker_down) f.docker.set_engine(kEngine, {{"down", true}});
    if (row.down) f.docker.set_compose_reply("down", *row.down);
    // Managed containers are looked up under two labels. Only the first gives the row's answer and
    // the second finds nothing, so one listed id must be reported as exactly 1 stopped container.
    f.docker.answer_prefix({"ps", "-q", "--filter", "label=qz-hub.managed=true"}, {row.apps});
    f.docker.answer_prefix({"ps", "-q", "--filter", "label=qz-os-hub.managed=true"}, {test::FakeReply{}});
    f.docker.answer_prefix({"stop"}, {test::FakeReply{.stdout_text = "c0ffee\n"}});
    handle_tray_menu_event("stop_hub", f.services(), TrayMenuHandles{}, f.paths);

    const auto tray_entries = [&] {
      std::vector<std::string> entries;
      // Other parts may write to the same log, so only the entries of this item are counted and
      // compared.
      for (const std::string& e : log_entries(f.paths.data_dir))
        if (e.starts_with("tray.stop: ")) entries.push_back(e);
      return entries;
    };
    // The extra one is the request line, written ahead of the outcome; this is also why the loop
    // below compares logged[i] with entries[i + 1].
    ASSERT_TRUE(test::eventually([&] { return tray_entries().size() == row.logged.size() + 1; }))
        << ::testing::PrintToString(log_entries(f.paths.data_dir));
    // The task is over once the runtime is gone: nothing may follow.
    f.rt.reset();
    // Read again, not reused from the poll: a line added between the poll and the runtime's end
    // makes the count below fail.
    const std::vector<std::string> entries = tray_entries();
    ASSERT_EQ(entries.size(), row.logged.size() + 1) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0], "tray.stop: Stop Hub requested from the tray menu.");
    for (std::size_t i = 0; i < row.logged.size(); ++i) {
      const std::string& want = row.logged[i];
      if (want.ends_with("\u2026")) {
        // The ellipsis takes three bytes in UTF-8, so cutting three leaves the text before it,
        // which the entry must begin with.
        EXPECT_TRUE(entries[i + 1].starts_with(want.substr(0, want.size() - 3))) << entries[i + 1];
      } else {
        EXPECT_EQ(entries[i + 1], want);
      }
    }
    // The user's wish is recorded, Docker or not.
    EXPECT_TRUE(fs::exists(f.paths.data_dir / USER_STOPPED_MARKER));
  }
}

// Quit while a stop runs waits for the whole stop to end (the stack's, with
// its clean-up after `down`, then the apps'), said in the log: ended at
// once, the app would cut the clean-up off. The wait has its bound, past
// which the app ends all the same. With nothing under way Quit ends the app
// at once (EachItemDoesItsOwnThing).
TEST(TrayMenu, QuitWaitsForAStopUnderWayWithinItsBound) {
  // The case with the unchanged limit runs first, before the other one shortens the shared wait
  // setting.
  for (const bool outlasted : {false, true}) {
    SCOPED_TRACE(outlasted ? "the stop outlasts the wait" : "the stop ends first");
    TrayFixture f;
    if (outlasted) waits().quit_wait_limit = Millis{50};
    const fs::path down_done = f.sb.root() / "down-done";
    // The fake `down` does not return until this file exists, so the test decides when the stop
    // can end.
    f.docker.set_compose_reply("down", {.hold_until = down_done.string()});
    f.docker.answer_prefix({"ps", "-q", "--filter", "label=qz-hub.managed=true"}, {test::FakeReply{}});
    f.docker.answer_prefix({"ps", "-q", "--filter", "label=qz-os-hub.managed=true"}, {test::FakeReply{}});
    // Atomic because a waiting Quit asks for the exit from another thread than the one that polls
    // it here.
    std::atomic<bool> exited{false};
    TrayServices services = f.services();
    services.request_exit = [&](int status) {
      EXPECT_EQ(status, 0);
      exited.store(true);
    };
    handle_tray_menu_event("stop_hub", services, TrayMenuHandles{}, f.paths);
    // Waits until Docker has really been asked for `down`. Without this, Quit could come before
    // the stop got that far, and the test would not show a wait on a running clean-up.
    ASSERT_TRUE(test::eventually([&] {
      for (const test::FakeDockerCall& call : f.docker.calls())
        if (std::find(call.argv.begin(), call.argv.end(), "down") != call.argv.end()) return true;
      return false;
    }));
    handle_tray_menu_event("quit", services, TrayMenuHandles{}, f.paths);
    const auto logged = [&](const std::string& entry) {
      const std::vector<std::string> log = log_entries(f.paths.data_dir);
      return std::find(log.begin(), log.end(), entry) != log.end();
    };
    // Checked without polling, so the entry must be in the log before the handler returns. It
    // gives whole seconds rounded up: the 50 ms limit reads as 1 and not 0, the normal one as 60.
    EXPECT_TRUE(logged(fmt::format(
        "desktop.tray: Quit requested while the Hub's stop runs; the app ends once it has ended (at most {} s).",
        outlasted ? 1 : 60)))
        << ::testing::PrintToString(log_entries(f.paths.data_dir));
    if (outlasted) {
      ASSERT_TRUE(test::eventually([&] { return exited.load(); }));
      EXPECT_TRUE(logged("desktop.tray: The Hub's stop still runs; quitting without waiting longer."));
      // The exit has been asked for, but the stop's task still waits on the held `down`; letting
      // it go allows the fixture's runtime to finish.
      test::write_text(down_done, "");
      continue;
    }
    // `down` is still held at this point, so an exit seen here would mean Quit had not waited.
    EXPECT_FALSE(exited.load()) << "the stop still runs";
    test::write_text(down_done, "");
    ASSERT_TRUE(test::eventually([&] { return exited.load(); }));
    const std::vector<std::string> log = log_entries(f.paths.data_dir);
    const auto stopped = std::find(log.begin(), log.end(), "tray.stop: Hub stopped");
    const auto quitting = std::find(log.begin(), log.end(), "desktop.tray: The Hub's stop has ended; quitting.");
    ASSERT_NE(quitting, log.end()) << ::testing::PrintToString(log);
    // Compares positions in the log. If "Hub stopped" is missing, `stopped` is the end of the
    // list, which is never less than `quitting`, so that case fails as well.
    EXPECT_LT(stopped, quitting);
  }
}

// A Quit that waits shows it: the window goes out of the way and the tray's
// status line says what the app waits for, and the health poller's next
// status does not replace that line; seen doing nothing for up to a minute,
// the app is killed, the harm the wait avoids. A second Quit then ends the
// app at once, and the log says what it left unfinished. Rows: a stop of the
// tray's (its `down` held), and a start under way.
TEST(TrayMenu, QuitThatWaitsSaysSoAndASecondQuitEndsAtOnce) {
  for (const std::string work : {"stop", "start"}) {
    SCOPED_TRACE(work);
    TrayFixture f;
    const fs::path down_done = f.sb.root() / "down-done";
    if (work == "stop") {
      f.docker.set_compose_reply("down", {.hold_until = down_done.string()});
      f.docker.answer_prefix({"ps", "-q", "--filter", "label=qz-hub.managed=true"}, {test::FakeReply{}});
      f.docker.answer_prefix({"ps", "-q", "--filter", "label=qz-os-hub.managed=true"}, {test::FakeReply{}});
      handle_tray_menu_event("stop_hub", f.services(), TrayMenuHandles{}, f.paths);
      ASSERT_TRUE(test::eventually([&] {
        for (const test::FakeDockerCall& call : f.docker.calls())
          if (std::find(call.argv.begin(), call.argv.end(), "down") != call.argv.end()) return true;
        return false;
      }));
    } else {
      // Claims the start directly instead of running a job. The claim is process-wide and not part
      // of the fixture, so it must be given back below, or later tests would find a start under
      // way.
      ASSERT_TRUE(try_claim_start());
    }
    std::mutex mu;
    std::vector<std::string> trace;
    // A count and not a flag, so that a second request to exit, made when the wait itself ends,
    // would show.
    std::atomic<int> exits{0};
    TrayServices services = f.services();
    services.set_items = [&](const std::vector<shell::TrayItemUpdate>& updates) {
      std::lock_guard lock(mu);
      for (const auto& u : updates) trace.push_back("item " + u.id + "=" + u.label.value_or("?"));
    };
    services.hide_window = [&] {
      std::lock_guard lock(mu);
      trace.push_back("hide");
    };
    services.request_exit = [&](int status) {
      EXPECT_EQ(status, 0);
      ++exits;
    };
    // Both Quits get the same handles. The object is const, yet the handler can still change the
    // flag it shares through the pointer.
    const TrayMenuHandles handles;
    handle_tray_menu_event("quit", services, handles, f.paths);
    // The poller's next cycle, as the application hands it to the tray.
    set_tray_items_beside_quit(services.set_items, {{.id = std::string(TRAY_STATUS), .label = "Status: Connected"},
                                                    {.id = std::string(TRAY_START_HUB), .enabled = false}});
    {
      // Held only for this block: set_items takes the same mutex, which a thread cannot lock
      // twice, and it is called from this thread again further down.
      std::lock_guard lock(mu);
      EXPECT_EQ(trace, (std::vector<std::string>{"item status=Quitting once the " + work + " has ended\u2026", "hide",
                                                 "item show_hide=Show Hub", "item status=?", "item start_hub=?"}));
    }
    EXPECT_FALSE(handles.window_visible->load());
    EXPECT_EQ(exits.load(), 0) << "the " << work << " still runs";

    handle_tray_menu_event("quit", services, handles, f.paths);
    // No polling here: the second Quit must ask for the exit before the handler returns, although
    // the work is still held.
    EXPECT_EQ(exits.load(), 1) << "a second Quit ends the app at once";
    const std::vector<std::string> log = log_entries(f.paths.data_dir);
    EXPECT_NE(
        std::find(log.begin(), log.end(),
                  fmt::format("desktop.tray: Quit chosen again while the Hub's {} runs; quitting now, with the {} "
                              "left unfinished.",
                              work, work)),
        log.end())
        << ::testing::PrintToString(log);

    // The wait's own end asks nothing more of the app.
    if (work == "stop") {
      // Releases the held stop only now, after the exit was requested, so that the first Quit's
      // wait ends normally and gets its chance to ask for a second exit.
      test::write_text(down_done, "");
    } else {
      // Gives back the claim made above. The flag is cleared before the notice, so that a waiter
      // that looks at it on being told finds the start ended.
      START_IN_PROGRESS.store(false);
      notify_stack_work_ended();
    }
    // Ends the tasks, the first Quit's wait among them, so the count checked next is final.
    f.rt.reset();
    EXPECT_EQ(exits.load(), 1);
    // And the next Quit is a first one again.
    set_tray_items_beside_quit(services.set_items, {{.id = std::string(TRAY_STATUS), .label = "Status: Connected"}});
    std::lock_guard lock(mu);
    // The label comes through again, which shows that the end of the wait also lifted the hold on
    // the status line.
    EXPECT_EQ(trace.back(), "item status=Status: Connected");
  }
}

}  // namespace
}  // namespace qz
