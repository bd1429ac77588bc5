// The module's entry: the table the loader reaches (see module_api.h),
// run() with its event loop, and the fronts through which the application
// reaches the shell's services directly (its settings store, the tray, the
// message dialog, the opener). It builds no widget itself (window.cc does)
// and answers no page call (bridge.cc does).
//
// Threads: run() holds the loop on the thread that calls it; on_loop() and
// the entry points that use it may be called from any thread.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "core/util/bounded_executor.h"
#include "core/util/json_depth.h"
#include "shell/module_api.h"
#include "shell/services/dialogs.h"
#include "shell/services/opener.h"
#include "shell/services/settings_store.h"
#include "shell/services/single_instance.h"
#include "shell/services/tray.h"
#include "shell/shell_state.h"

namespace qz::shell::gtk {

Shell* shell = nullptr;

// Runs `work` on the loop's thread: at once when already there, else from
// an idle callback.
void on_loop(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

using nlohmann::json;

// The tray as the application describes it, its items' states resolved.
TraySpec tray_spec(const ShellConfig& config) {
  TraySpec spec;
  spec.id = config.app.identifier;
  spec.tooltip = config.tray->tooltip;
  spec.icon_path = config.tray->icon_path;
  spec.icon_png = config.tray->icon_png;
  // The user's runtime folder lasts as long as the session that shows the
  // tray.
  spec.icon_folder = (std::filesystem::path(g_get_user_runtime_dir()) / config.app.identifier).string();
  const auto& disabled = config.tray->disabled;
  for (const auto& [id, label] : config.tray->items) {
    const bool enabled = std::find(disabled.begin(), disabled.end(), id) == disabled.end();
    spec.items.push_back({.id = id, .label = label, .enabled = enabled});
  }
  spec.on_item = config.tray->on_item;
  spec.log = config.tray->log;
  return spec;
}

RunOutcome run(const ShellConfig& config) {
  if (shell != nullptr) return {.start_error = "the window shell is already running"};
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    const char* name = gdk_get_display_arg_name();
    if (name == nullptr) name = g_getenv("DISPLAY");
    return {.start_error = std::string("cannot open display: ") + (name != nullptr ? name : "")};
  }
  std::unique_ptr<PrimaryInstance> primary;
  if (config.single_instance) {
    const SingleInstance& single = *config.single_instance;
    InstanceOptions options;
    options.identifier = single.identifier;
    auto claimed = claim_single_instance(
        single.args, single.cwd,
        [on_launch = single.on_second_launch](SecondLaunch launch) {
          if (on_launch) on_launch(launch.args, launch.cwd);
        },
        options);
    if (!claimed.ok()) return {.start_error = claimed.error()};
    // Handed to the running process, which brings its window forward.
    if (!claimed->primary) return {.start_error = std::nullopt, .status = 0};
    primary = std::move(claimed->primary);
  }
  shell = new Shell();
  shell->config = config;
  shell->primary = std::move(primary);
  if (!config.store_dir.empty()) shell->stores = std::make_unique<StoreFolder>(config.store_dir);
  make_window();
  if (config.tray) shell->tray = create_tray(tray_spec(config));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        if (shell->config.on_started) shell->config.on_started();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  gtk_main();
  // The shell stays allocated: callbacks of web processes and threads may
  // still arrive while the process ends.
  RunOutcome outcome;
  outcome.status = shell->exit_status;
  return outcome;
}

void request_exit_impl(int status) {
  on_loop([status] {
    if (shell == nullptr) return;
    shell->exit_status = status;
    gtk_main_quit();
  });
}

// Logs `what` and the reason, once a launch for each `told`. A reason that
// names no path of its own (a refused name, a failed write) is given the
// file's.
void log_settings_refusal(std::once_flag& told, const std::string& what, std::string reason) {
  std::call_once(told, [&] {
    if (!shell->config.log) return;
    const std::string path = (shell->config.store_dir / SETTINGS_STORE_NAME).string();
    if (reason.find(path) == std::string::npos) reason = "settings file " + path + ": " + reason;
    shell->config.log(what + reason);
  });
}

std::shared_ptr<SettingsStore> app_settings() {
  if (shell == nullptr || !shell->stores) return nullptr;
  auto store = shell->stores->open(SETTINGS_STORE_NAME);
  if (store.ok()) return *store;
  // Otherwise the user would lose the stored geometry without a word.
  log_settings_refusal(shell->settings_refusal_told, "The window's stored settings are not used: ", store.error());
  return nullptr;
}

std::optional<std::string> load_settings_impl() {
  std::shared_ptr<SettingsStore> store = app_settings();
  if (!store) return std::nullopt;
  return store->entries().dump();
}

void save_settings_impl(const std::string& entries_json) {
  std::shared_ptr<SettingsStore> store = app_settings();
  const json entries = parse_json_bounded(entries_json);
  if (!store || !entries.is_object()) return;
  Status saved = store->set_own(entries);
  if (saved) saved = store->save();
  // Otherwise the window would come back at its built-in size and place
  // at every launch without a word.
  if (!saved)
    log_settings_refusal(shell->settings_save_refusal_told,
                         "The window's own settings were not saved: ", saved.error());
}

void set_tray_items_impl(const std::vector<TrayItemUpdate>& updates) {
  // Through the loop, so that changes made before the tray exists are not
  // lost and changes from several threads keep each caller's order.
  on_loop([updates] {
    if (shell == nullptr || !shell->tray) return;
    for (const TrayItemUpdate& update : updates) {
      if (update.label) shell->tray->set_label(update.id, *update.label);
      if (update.enabled) shell->tray->set_enabled(update.id, *update.enabled);
    }
  });
}

std::vector<TrayItemState> tray_items_impl() {
  std::vector<TrayItemState> items;
  if (shell == nullptr || !shell->tray) return items;
  for (const TrayItem& item : shell->tray->items())
    items.push_back({.id = item.id, .label = item.label, .enabled = item.enabled});
  return items;
}

void show_dialog_impl(const DialogRequest& request, std::function<void(bool)> on_answer) {
  MessageDialog dialog;
  dialog.kind = request.kind == DialogRequest::Kind::warning ? DialogKind::warning
                : request.kind == DialogRequest::Kind::error ? DialogKind::error
                                                             : DialogKind::info;
  dialog.title = request.title;
  dialog.message = request.message;
  dialog.ok_label = request.ok_label;
  dialog.cancel_label = request.cancel_label;
  show_message_dialog(std::move(dialog), [on_answer = std::move(on_answer)](DialogAnswer answer) {
    if (on_answer) on_answer(answer == DialogAnswer::ok);
  });
}

// The openings on their way to xdg-open: started off the caller's thread,
// which is the window's for its navigations and its tray. Starting one only
// spawns xdg-open (the opener's own thread waits for it), so one thread
// keeps up with any click rate; the queue bounds what a page asking without
// end can hold, and the opener bounds the xdg-open still running. Never
// destroyed, like the shell: an opening may still be on its way while the
// process ends.
constexpr unsigned OPENER_THREADS = 1;
constexpr std::size_t OPENER_QUEUE = 64;

BoundedExecutor& openers() {
  static BoundedExecutor* const pool = new BoundedExecutor(OPENER_THREADS, OPENER_QUEUE);
  return *pool;
}

void open_external_url_impl(const std::string& url, std::function<void(const std::string&)> failed) {
  auto told = std::make_shared<std::function<void(const std::string&)>>(std::move(failed));
  const auto tell = [told](const std::string& reason) {
    if (*told) (*told)(reason);
  };
  const bool accepted = openers().try_submit([url, tell] {
    const ServiceStatus started = start_opening(url, OpeningReport{.settled =
                                                                       [tell](std::optional<std::string> error) {
                                                                         if (error) tell(*error);
                                                                       },
                                                                   .failed_later = tell});
    if (!started.ok()) tell(started.error());
  });
  if (!accepted) tell("not opened: " + std::to_string(openers().capacity()) + " earlier openings still wait to start");
}

const ModuleApi module_api = {
    .run = run,
    .set_ready = set_ready_impl,
    .release_waiting_calls = release_waiting_calls_impl,
    .emit_event = emit_event_impl,
    .request_exit = request_exit_impl,
    .show_window = show_window_impl,
    .hide_window = hide_window_impl,
    .navigate = navigate_impl,
    .eval_in_page = eval_in_page_impl,
    .window_state = window_state_impl,
    .window_colours = window_colours_impl,
    .resize_window = resize_window_impl,
    .move_window = move_window_impl,
    .load_settings = load_settings_impl,
    .save_settings = save_settings_impl,
    .set_tray_items = set_tray_items_impl,
    .tray_items = tray_items_impl,
    .show_dialog = show_dialog_impl,
    .open_external_url = open_external_url_impl,
    .tray_host_registered = tray_host_registered,
    .use_openers_of = use_openers_of,
};

}  // namespace
}  // namespace qz::shell::gtk

extern "C" __attribute__((visibility("default"))) const qz::shell::ModuleApi* qz_shell_module_api() {
  return &qz::shell::gtk::module_api;
}
