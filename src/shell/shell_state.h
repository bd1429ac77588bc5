// What the window module's files share: the one running shell's state and
// the few functions one file calls in another. Private to the module
// (window.cc, bridge.cc, module.cc); nothing outside src/shell includes it.
//
// Threads: the state belongs to the loop's thread, except the stores, which
// the services' commands reach from worker threads under `stores_mu`.
// on_loop() may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/services/reload_pacing.h"
#include "shell/services/settings_store.h"
#include "shell/services/single_instance.h"
#include "shell/services/tray.h"
#include "shell/shell.h"

namespace qz::shell::gtk {

struct PageCall;  // bridge.cc

struct Shell {
  ShellConfig config;
  // The pages' stores, opened on first use.
  std::unique_ptr<StoreFolder> stores;
  // Every store a page loaded, by the resource id it was handed. Service
  // commands run on worker threads.
  std::mutex stores_mu;
  std::map<long long, std::shared_ptr<SettingsStore>> store_ids;
  // The defaults each store was first loaded with: a reset returns to them.
  std::map<long long, nlohmann::json> store_defaults;
  long long next_store_id = 1;
  // The application's settings file is refused once a launch at most in
  // the log, however often it is asked for.
  std::once_flag settings_refusal_told;
  // So is a refused save of the window's own settings.
  std::once_flag settings_save_refusal_told;
  // Held for the life of the process: releasing it would let a later
  // launch open a second window.
  std::unique_ptr<PrimaryInstance> primary;
  std::shared_ptr<Tray> tray;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_status = 0;

  // The committed top-level address; a load that has started but not yet
  // committed never changes it.
  std::string committed_url;
  bool provisional = false;
  // Whether a frame of a site the navigation rule refuses arrived since the
  // last commit; a frame that left the page again still counts.
  bool other_site_framed = false;
  // The user's last press of a button or key on the view (monotonic time,
  // microseconds), and the last few presses that opened an address in the
  // browser, newest last.
  std::optional<gint64> pressed_at;
  std::deque<gint64> spent_presses;
  // The presses whose calls the bridge holds back (until the application is
  // ready, or while calls_wait keeps them): the page's work after the click
  // waits on the shell then, and that time is not the press's. By press:
  // its held calls not answered yet, since when one has been held, and how
  // long calls held it before.
  struct HeldPress {
    int calls = 0;
    gint64 held_since = 0;
    gint64 held_for = 0;
  };
  std::map<gint64, HeldPress> held_presses;
  // Who asked for a navigation the engine decided on lately (main frame or
  // frame: its request does not say): whether the window's own document
  // asked, whether a document of another site did (neither: it cannot be
  // told), and whether a gesture of the user's in the asking document
  // started it. Newest last, a few at most.
  // `press`: the user's last press when the engine decided on it, the one
  // it may open an address for.
  struct Asker {
    bool own_document = false;
    bool other_site = false;
    bool own_gesture = false;
    std::optional<gint64> press = std::nullopt;
  };
  // `resumable`: a GET, which the shell can start again itself.
  struct RecentNavigation {
    std::string uri;
    Asker asker;
    bool resumable = false;
  };
  std::deque<RecentNavigation> recent_navigations;
  // Who asked for the window's navigation under way, from its start on
  // (redirects included), whether that is still to be found, and whether
  // the shell can start it again.
  // Also whether its request went out (the one a redirect named, after a
  // redirect), and whether it is a GET, a POST redirected to one included.
  Asker move_asker;
  bool move_asker_pending = false;
  bool move_resumable = false;
  bool move_sent = false;
  // The user's move of the window that the engine may still drop for
  // another: decided on but not started yet (its document told of it), or
  // stopped before it was judged. Started again in place of a navigation
  // nobody asked for that comes next (see window.cc).
  // `resumable`: a GET whose request never went out; else `post` says why
  // not (a body the shell does not hold, or a request that went out).
  struct AskedMove {
    std::string uri;
    Asker asker;
    bool resumable = false;
    bool post = false;
  };
  std::optional<AskedMove> asked_move;
  // What the window's document told of its own requests lately, before
  // the engine asks for them (window.open, its forms, its moves of the
  // window): the address, whether a request for it with another query
  // counts too (a form's fields make its query), and whether it moves the
  // window. Newest last, a few at most; a new document starts with none.
  struct DocumentRequest {
    std::string url;
    bool any_query = false;
    bool move = false;
  };
  std::deque<DocumentRequest> document_requests;
  // Who asked for the load the shell itself starts next in the window.
  std::optional<Asker> application_load;
  // Navigations held back while the window's own move is under way (each
  // referenced until decided), a few at most.
  std::vector<WebKitPolicyDecision*> held_decisions;

  // The reloads after the page's process ended: their pacing, and the
  // timer of one that waits (0: none).
  ReloadPacing reload_pacing;
  guint waiting_reload = 0;

  bool ready = false;
  std::vector<std::shared_ptr<PageCall>> held;

  // Listener counts of the current document, by event name; a new document
  // starts with none.
  std::map<std::string, int> listening;

  // The last primary press on the web view: a move starts from it.
  struct Press {
    guint button = 0;
    int root_x = 0, root_y = 0;
    guint32 time = 0;
  } press;
  bool maximized = false;
  bool minimized = false;
};

extern Shell* shell;  // set for the life of run()

// module.cc: runs `work` on the loop's thread: at once when already there,
// else from an idle callback.
void on_loop(std::function<void()> work);

// window.cc: builds the window and its view from shell->config.
void make_window();
// The window's document asked for a request itself: a window.open, a form
// (whose query counts for nothing) or a move of the window. The bridge's
// relay says so before the engine asks.
void note_document_request(Shell::DocumentRequest request);
// A call that the bridge holds back arrived: the user's recent press, if
// any, keeps its right to open the browser until the call is answered
// (unhold_press). The press so held; none when no press is recent.
std::optional<gint64> hold_recent_press();
void unhold_press(gint64 press);
// The window's own commands and its close button share these.
void toggle_maximize();
void request_close();
// The module's window entry points (see shell.h for each).
void show_window_impl();
void hide_window_impl();
void navigate_impl(const std::string& url);
void eval_in_page_impl(const std::string& body, std::function<void(bool, std::string)> done);
WindowState window_state_impl();
std::vector<std::pair<std::string, long>> window_colours_impl();
void resize_window_impl(int width, int height);
void move_window_impl(int x, int y);

// bridge.cc: places the bridge's scripts into every page of the view and
// takes the page calls they send.
void add_bridge_scripts(WebKitUserContentManager* content);
// Switches on what the bridge's page script needs of the engine in `view`,
// before its first load.
void enable_bridge_features(WebKitWebView* view);
// Lets the held page calls through, once; any thread.
void set_ready_impl();
// Asks again about the calls that wait (ShellConfig::calls_wait); any
// thread.
void release_waiting_calls_impl();
// Hands an event to the page if it listens to it; any thread.
void emit_event_impl(const std::string& event, const std::string& payload_json);

}  // namespace qz::shell::gtk
