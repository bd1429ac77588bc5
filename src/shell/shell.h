// The window shell: the one window "main" with its web view, the asset
// scheme, and the script bridge through which pages call native commands.
//
// The shell knows nothing of the Hub. The application hands it everything it
// decides: the window's settings, the assets and their headers, which page
// may call which command (admission), and what a command does (dispatch).
// The shell itself answers only its own commands: the window commands, the
// application information, the OS information, event subscriptions and the
// services' commands (stores, the opener, notifications), each only once
// the application's admission let the call through.
//
// GTK and WebKitGTK live in a module of their own that load_shell() opens,
// so that the command-line modes never load them. Every function below but
// load_shell() and run_shell() forwards to that module and does nothing when
// it is not loaded.
//
// Threads: run_shell() runs the event loop on the thread that calls it (the
// main thread). set_ready, emit_event, request_exit, show_window,
// hide_window, move_window, resize_window, window_state, set_tray_items,
// show_dialog and a dispatcher's reply may be called from any thread; they
// take effect on the loop's thread, in the order they were called
// (window_state waits for it there). open_external_url may be called from
// any thread and runs on threads of its own. eval_in_page and tray_items
// belong to the loop's thread (callbacks of the shell run there).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::shell {

// One answer on the asset scheme. The content type is one of the headers,
// in the same set as the policy header.
struct AssetReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request on the asset scheme for the host "localhost". `path` is
// the request's path and query as sent (percent-encoding kept). Runs on a
// worker thread; may block.
using AssetHandler = std::function<AssetReply(const std::string& path)>;

// Decides whether the page at `top_url` in the window `label` may call
// `key`: nothing when admitted, else the error text the page receives.
// `top_url` is the address of the window's committed top-level document,
// never one that is still loading and never one the page reports.
using Admission = std::function<std::optional<std::string>(const std::string& key, const std::string& label,
                                                           const std::string& top_url)>;

// The outcome of one command: the result as JSON on success, the error value
// as JSON (for the application's commands a JSON string) on failure. The
// page receives this text as it is, its members in the order written here.
struct CommandOutcome {
  bool ok = true;
  std::string json = "null";
};
using Reply = std::function<void(CommandOutcome)>;

// Runs an admitted command the shell does not answer itself. `args_json` is
// the arguments' JSON text exactly as the page's script wrote it ("{}" when
// it passed none), unread: the dispatcher reads it, off the loop's thread
// where it may be large, and treats a text that is not a JSON object as no
// arguments. `page_url` is
// the address of the window's committed top-level document when the call
// arrived (the one admission judged), never one the page reports. The reply
// may come later and from any thread; only its first call counts.
using Dispatcher =
    std::function<void(const std::string& key, std::string args_json, const std::string& page_url, Reply reply)>;

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // Shown behind the page before its first paint and wherever it leaves
  // its background unpainted.
  unsigned char background_rgb[3] = {0, 0, 0};
  // A PNG image: the window's icon, which window lists and switchers show.
  // None when empty or when it does not decode.
  std::string icon_png;
};

// Answers of the shell's "plugin:app|…" commands.
struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// One window per user: before the window is made, the shell claims the
// single instance named `identifier`; a later launch hands `args` (the whole
// argv, program first) and `cwd` to the first process and run_shell returns
// status 0 without a window.
struct SingleInstance {
  std::string identifier;
  std::vector<std::string> args;
  std::string cwd;
  // In the first process, once per later launch, on a thread of its own.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_launch;
};

// The tray icon and its menu, built once the window exists. A desktop
// without a tray host is told to `log`, and is not a failure.
struct TraySettings {
  std::string tooltip;
  // The image: the PNG file `icon_path` when it decodes, else the PNG bytes
  // `icon_png` (written to a private file, since a tray host reads images
  // from files); no image when neither serves, which is logged.
  std::string icon_path;
  std::string icon_png;
  // Menu items as id and label; an empty id is a separator.
  std::vector<std::pair<std::string, std::string>> items;
  // Ids of the items built disabled; the others start enabled.
  std::vector<std::string> disabled{};
  // The user chose an item; on the loop's thread.
  std::function<void(const std::string& id)> on_item;
  std::function<void(const std::string& message)> log;
};

// A change of one tray item after the tray was built; what is absent stays
// as it is.
struct TrayItemUpdate {
  std::string id;
  std::optional<std::string> label{};
  std::optional<bool> enabled{};
};

// One item of the tray's menu as it stands.
struct TrayItemState {
  std::string id;  // empty: a separator
  std::string label;
  bool enabled = true;
};

// What the application does with an address its navigation rule refuses.
// A page of the application's own may send the user to the browser: it is
// opened. Once the page holds a frame of another site (which could move the
// window by itself), it is opened only for a press of the user's (a button
// or a key on the view) within the last 10 s that has opened nothing yet,
// and only for the one it belongs to: the window's own document, or a frame
// the engine says the press was made in; one press opens one address at
// most. A request for a new window always needs such a press. The report
// kinds say why one was not opened, for the application to tell the user.
// The window's document is known by the referrer its requests carry and by
// what the bridge's script tells of its own requests as it makes them; a
// request with neither is nobody's in particular.
enum class RefusedNavigation {
  open,              // opened elsewhere (the user's browser)
  report,            // not opened: nobody pressed anything within the last 10 s
  report_spent,      // not opened: the press had opened another address already
  report_elsewhere,  // not opened: a frame of another site asked, and the press was not made in it
  report_unclaimed,  // not opened: who asked cannot be told, and no press in it started the request
  verdict_only,      // a frame's document: nothing to open, the verdict alone counts
};

// A move of the window that the shell holds back whatever the rule says of
// its address: the page holds a frame of another site, and the move was
// neither its own document's nor started by a gesture of the user's in the
// document that asked. The window stays on its page.
enum class UnaskedMove {
  by_other_site,  // a frame of another site asked (its requests say so)
  by_anyone,      // who asked cannot be told
};

// The window's page process ended without the window asking (it crashed, a
// signal or the system's out-of-memory killer ended it): the window would
// keep its last picture and answer nothing. The shell loads the page it
// showed again in a new process: at once, or after a pause that grows while
// the process keeps ending soon after each reload (at most a minute), so
// that a page that ends its process at every load never loops fast.
struct PageProcessEnd {
  // Why it ended, as a phrase: "it crashed or was killed", "it went over its
  // memory limit", "the shell ended it".
  std::string reason;
  // The committed top-level address it showed; the start address when none
  // had committed. The address that is loaded again.
  std::string url;
  // How long the shell waits before it loads `url`; zero: at once.
  std::chrono::milliseconds reload_after{0};
};

struct ShellConfig {
  AppInfo app;
  // None: any number of windows may run.
  std::optional<SingleInstance> single_instance;
  // None: no tray icon.
  std::optional<TraySettings> tray;
  WindowSettings window;
  // The scheme of the assets; pages load from "<scheme>://localhost/…".
  std::string asset_scheme;
  // The first address the window loads.
  std::string start_url;
  // The web view keeps cookies, storage and caches here, and nowhere else.
  std::filesystem::path website_data_dir;
  // The pages' key-value stores ("plugin:store|…") are files in this folder,
  // and nowhere outside it.
  std::filesystem::path store_dir;
  AssetHandler serve_asset;
  Admission admit;
  // Asked on the loop's thread, before admission, for each page call with
  // the committed address of the document that sent it: true makes the
  // call wait (whatever its command) until release_waiting_calls() lets it
  // go; it is then admitted as it would have been when it came. At most
  // 256 calls wait at once; a call beyond them is refused at once. None: no
  // call waits.
  std::function<bool(const std::string& top_url)> calls_wait;
  Dispatcher dispatch;
  // The user (or a page) asked to close the window; the window stays.
  std::function<void()> on_close_requested;
  // The loop runs and the window exists; called once.
  std::function<void()> on_started;
  // Asked on the loop's thread with the committed address and the target of
  // each navigation of the window's own document (when its response comes,
  // or when its load failed without one) and of each request for a new
  // window (before anything loads); false refuses it, and `refused` says
  // what then becomes of the target (see RefusedNavigation). Each frame's
  // document is asked too, as it arrives, for the verdict alone: one the
  // rule would refuse is another site's, and the page then holds it until
  // the window's next document. None: every navigation but one to a file
  // goes on.
  std::function<bool(const std::string& current_url, const std::string& target_url, RefusedNavigation refused)>
      allow_navigation;
  // Told, on the loop's thread, of each move of the window the shell held
  // back although the rule admits its address (see UnaskedMove); one the
  // rule refuses is reported through allow_navigation.
  std::function<void(const std::string& current_url, const std::string& target_url, UnaskedMove who)> on_unasked_move;
  // A top-level document of the window was committed (it replaces the one
  // shown; its scripts run next), with its address; on the loop's thread,
  // before any call of that document arrives. A navigation held back or
  // refused never commits.
  std::function<void(const std::string& url)> on_load_committed;
  // A top-level document finished loading, with its address.
  std::function<void(const std::string& url)> on_load_finished;
  // The page's process ended while the window showed it (see PageProcessEnd);
  // on the loop's thread, before the shell loads the page again.
  std::function<void(const PageProcessEnd& end)> on_page_process_ended;
  // Told, once each, of what the shell refuses on its own where nobody else
  // would hear of it: the application's settings file it will not read (the
  // stored geometry is then not used), the web view's data folder it cannot
  // make the user's alone. Each text names the path and the reason. Any
  // thread.
  std::function<void(const std::string& message)> log;
};

// Opens the module at `module`: nothing on success, else the loader's text.
std::optional<std::string> load_shell(const std::filesystem::path& module);

// How run_shell ended: `start_error` when no window could be made (no
// display, the single instance held by another user…), else the status
// request_exit gave (0 when the launch was handed to the first process).
struct RunOutcome {
  std::optional<std::string> start_error;
  int status = 0;
};

// Makes the window and runs the event loop until request_exit().
RunOutcome run_shell(const ShellConfig& config);

// Page calls of the application's commands and of the services (stores,
// opener, notifications) wait until this is called once; then they run in
// order. The shell's window, application, OS and event commands are
// answered at once.
void set_ready();
// Asks calls_wait again about each call that waits for it: those it lets go
// run (or wait for set_ready) in the order they came.
void release_waiting_calls();
// Delivers an event to the current document when it listens to `event`.
void emit_event(const std::string& event, const std::string& payload_json);
// Ends the event loop; run_shell returns `status`.
void request_exit(int status);
void show_window();
void hide_window();
// Loads `url` as the window's top-level document.
void navigate(const std::string& url);

// Runs `body` as the body of an async function in the page's own world,
// awaiting its promise: `done(true, result as JSON)` or `done(false, the
// engine's error text)`.
void eval_in_page(const std::string& body, std::function<void(bool ok, std::string json)> done);

struct WindowState {
  std::string title;
  int x = 0;  // position of the window's top left corner on the screen
  int y = 0;
  int width = 0;
  int height = 0;
  bool decorated = true;
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  std::string url;  // the committed top-level address
};
WindowState window_state();
// The colours the window shows on screen, counted per "rrggbb" text;
// empty when it is not on screen.
std::vector<std::pair<std::string, long>> window_colours();
// Asks for a new inner size, as a user's drag of an edge would.
void resize_window(int width, int height);
// Asks for a new position of the window's top left corner on the screen.
void move_window(int x, int y);

// The application's own settings store ("settings.json" in the store
// folder), shared with the pages that open it. Any thread. The whole store
// as a JSON object, or none when it cannot be opened (no folder, a file
// that is not a JSON object).
std::optional<std::string> load_settings();
// Sets the members of the JSON object `entries` in that store, all or none
// (they may use the room kept for the application's own settings), and
// writes its file. A refusal or a failed write is logged once a launch.
void save_settings(const std::string& entries_json);

// A message dialog the application shows: of the information, warning or
// error kind, with the default OK button or custom OK and Cancel labels.
struct DialogRequest {
  enum class Kind { info, warning, error };
  Kind kind = Kind::info;
  std::string title;
  std::string message;
  std::optional<std::string> ok_label{};      // "OK" when absent
  std::optional<std::string> cancel_label{};  // no Cancel button when absent
};
// Shows the dialog without waiting for it; `on_answer` gets true when the
// user chose OK (false for Cancel or a dialog closed without a button), on
// a thread of its own. From any thread; nothing happens without the module.
void show_dialog(const DialogRequest& dialog, std::function<void(bool ok)> on_answer = {});

// Opens an http, https, mailto or tel address with the user's programs, off
// the caller's thread: it returns at once, and never waits for the program
// (which may stay with the browser it started), nor does any thread of the
// shell's while it runs. `failed`, when given, is told the reason when the
// opening fails: on a thread of the shell's when xdg-open cannot start or
// ends with a failure, however long after it started; or at once on the
// caller's thread when the opening cannot be taken on (too many openings on
// their way, no module). Nothing is told of an opening that went well. From
// any thread.
void open_external_url(const std::string& url, std::function<void(const std::string& reason)> failed = {});

// Changes the tray's items in order. Ids the menu does not have, and a
// shell without a tray, are ignored.
void set_tray_items(const std::vector<TrayItemUpdate>& updates);
// The tray's menu, top to bottom; empty without a tray.
std::vector<TrayItemState> tray_items();
// Whether a tray host (a panel showing tray icons) is registered on the
// session bus now; false without the module, a bus or a host. Any thread;
// waits a few seconds at most.
bool tray_host_registered();

}  // namespace qz::shell
