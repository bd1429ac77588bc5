// The bridge between the page and native code: the scripts placed into every
// page, the page calls they send (admission, then the shell's own command
// table or the application's dispatcher), the answers, and events to the
// page. It never builds or changes the window itself, and decides nothing
// about which page may call what: the application's admission does.
//
// Threads: calls arrive, are admitted and answered on the loop's thread.
// The services' commands (stores, opener, notifications) run on a small
// fixed set of worker threads, as does reading large arguments of the loop's
// commands; a call beyond the workers' bound is refused at once. The
// opener's command only starts xdg-open there and is answered once it runs,
// never waiting for it.
// set_ready_impl(), release_waiting_calls_impl() and emit_event_impl() may be
// called from any thread.
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "core/util/bounded_executor.h"
#include "core/util/json_depth.h"
#include "shell/bridge_scripts.h"
#include "shell/services/notifications.h"
#include "shell/services/opener.h"
#include "shell/services/settings_store.h"
#include "shell/shell_state.h"

namespace qz::shell::gtk {

// A page call that waits for admission and dispatch.
struct PageCall {
  long long id = 0;
  std::string key;
  std::string args_json;
  std::string top_url;  // committed when the call arrived
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  // The user's press that the bridge held this call back for, until it is
  // answered (hold_recent_press).
  std::optional<gint64> held_press;
};

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string not_supported(const std::string& key) { return "Command " + key + " not supported"; }

// A text as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The reply the page's world parses: the command's JSON text goes in as it
// was written, so its members keep the order its writer gave them. A text
// that is not JSON (or not UTF-8) would leave the page's call unanswered, so
// it is replaced. Checking reads the text once and builds nothing; callers
// on other threads build the reply there, before they hop onto the loop.
std::string reply_text(long long id, CommandOutcome outcome) {
  std::string text =
      "{\"id\":" + std::to_string(id) + (outcome.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
  if (json::accept(outcome.json))
    text += outcome.json;
  else
    text += outcome.ok ? "null" : "\"invalid error value\"";
  text += '}';
  return text;
}

// Hands a reply built by reply_text() to the page; on the loop's thread.
void answer_text(const std::shared_ptr<PageCall>& call, const std::string& text) {
  if (call->held_press) unhold_press(*std::exchange(call->held_press, std::nullopt));
  if (call->reply == nullptr) return;
  JSCValue* js = jsc_value_new_string(call->context, text.c_str());
  webkit_script_message_reply_return_value(call->reply, js);
  g_object_unref(js);
  webkit_script_message_reply_unref(call->reply);
  call->reply = nullptr;
  g_object_unref(call->context);
  call->context = nullptr;
}

void answer(const std::shared_ptr<PageCall>& call, CommandOutcome outcome) {
  if (call->reply != nullptr) answer_text(call, reply_text(call->id, std::move(outcome)));
}

// Answers from another thread: the reply is built here, the loop only hands
// it over.
void answer_later(const std::shared_ptr<PageCall>& call, CommandOutcome outcome) {
  on_loop([call, text = reply_text(call->id, std::move(outcome))] { answer_text(call, text); });
}

CommandOutcome ok_value(const json& value) {
  return {true, value.dump(-1, ' ', false, json::error_handler_t::replace)};
}
CommandOutcome failure(const std::string& text) { return {false, json_string(text)}; }

CommandOutcome from_status(const ServiceStatus& status) {
  return status.ok() ? ok_value(nullptr) : failure(status.error());
}

// A string member of a call's arguments; empty when absent or not a string.
template <class Json>
std::string string_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// ---- the commands the shell answers on the loop's thread ----
//
// Their arguments are ordered, so that a payload the page emits keeps its
// members' order.

using MainBody = CommandOutcome (*)(const std::string& key, const ordered_json& args);

CommandOutcome unsupported_on_main(const std::string& key, const ordered_json&) { return failure(not_supported(key)); }

CommandOutcome app_name(const std::string&, const ordered_json&) { return ok_value(shell->config.app.name); }
CommandOutcome app_version(const std::string&, const ordered_json&) { return ok_value(shell->config.app.version); }
CommandOutcome app_identifier(const std::string&, const ordered_json&) {
  return ok_value(shell->config.app.identifier);
}

CommandOutcome os_linux(const std::string&, const ordered_json&) { return ok_value("linux"); }
CommandOutcome os_family(const std::string&, const ordered_json&) { return ok_value("unix"); }

CommandOutcome event_listen(const std::string&, const ordered_json& args) {
  ++shell->listening[string_arg(args, "event")];
  return CommandOutcome{true, args.value("handler", ordered_json(nullptr)).dump()};
}

CommandOutcome event_unlisten(const std::string&, const ordered_json& args) {
  auto it = shell->listening.find(string_arg(args, "event"));
  if (it != shell->listening.end() && --it->second <= 0) shell->listening.erase(it);
  return ok_value(nullptr);
}

CommandOutcome event_emit(const std::string&, const ordered_json& args) {
  emit_event_impl(string_arg(args, "event"),
                  args.value("payload", ordered_json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace));
  return ok_value(nullptr);
}

// Every window command, a name the window does not know included, first
// checks that it is meant for this window.
template <MainBody body>
CommandOutcome in_window(const std::string& key, const ordered_json& args) {
  const std::string label = string_arg(args, "label");
  if (!label.empty() && label != shell->config.window.label) return failure("window not found");
  return body(key, args);
}

// A window command that only acts: its answer is null.
template <void (*act)(GtkWindow*, const ordered_json&)>
CommandOutcome window_act(const std::string&, const ordered_json& args) {
  act(shell->window, args);
  return ok_value(nullptr);
}

void do_minimize(GtkWindow* w, const ordered_json&) { gtk_window_iconify(w); }
void do_maximize(GtkWindow* w, const ordered_json&) { gtk_window_maximize(w); }
void do_unmaximize(GtkWindow* w, const ordered_json&) { gtk_window_unmaximize(w); }
void do_toggle_maximize(GtkWindow*, const ordered_json&) { toggle_maximize(); }
void do_close(GtkWindow*, const ordered_json&) { request_close(); }
void do_show(GtkWindow* w, const ordered_json&) { gtk_widget_show(GTK_WIDGET(w)); }
void do_hide(GtkWindow* w, const ordered_json&) { gtk_widget_hide(GTK_WIDGET(w)); }
void do_focus(GtkWindow* w, const ordered_json&) { gtk_window_present(w); }

void do_start_dragging(GtkWindow* w, const ordered_json&) {
  if (shell->press.button != 0)
    gtk_window_begin_move_drag(w, static_cast<gint>(shell->press.button), shell->press.root_x, shell->press.root_y,
                               shell->press.time);
}

void do_set_title(GtkWindow* w, const ordered_json& args) {
  gtk_window_set_title(
      w, string_arg(args, "value").empty() ? string_arg(args, "title").c_str() : string_arg(args, "value").c_str());
}

CommandOutcome window_title(const std::string&, const ordered_json&) {
  const char* title = gtk_window_get_title(shell->window);
  return ok_value(title != nullptr ? title : "");
}
CommandOutcome window_is_maximized(const std::string&, const ordered_json&) { return ok_value(shell->maximized); }
CommandOutcome window_is_minimized(const std::string&, const ordered_json&) { return ok_value(shell->minimized); }
CommandOutcome window_is_visible(const std::string&, const ordered_json&) {
  return ok_value(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(shell->window))));
}

// ---- the services' commands, on a worker thread ----
//
// They may block (a file write, the notification bus). The opener's only
// starts xdg-open there and answers once it runs with the address.

using WorkerBody = CommandOutcome (*)(const std::string& key, const json& args);

CommandOutcome unsupported_on_worker(const std::string& key, const json&) { return failure(not_supported(key)); }

CommandOutcome store_get_store(const std::string&, const json& args) {
  // Only a store a page has loaded already; null otherwise.
  auto file = resolve_store_path(shell->config.store_dir, string_arg(args, "path"));
  if (!file.ok()) return failure(file.error());
  std::lock_guard lock(shell->stores_mu);
  for (const auto& [id, open] : shell->store_ids)
    if (open->file() == *file) return ok_value(id);
  return ok_value(nullptr);
}

CommandOutcome store_load(const std::string&, const json& args) {
  std::string path = string_arg(args, "path");
  if (!shell->stores) return failure("the stores have no folder");
  auto store = shell->stores->open(path);
  if (!store.ok()) return failure(store.error());
  std::lock_guard lock(shell->stores_mu);
  // A store loaded before keeps what it holds and its first defaults.
  for (const auto& [id, open] : shell->store_ids)
    if (open == *store) return ok_value(id);
  json defaults = json::object();
  if (auto options = args.find("options"); options != args.end() && options->is_object())
    if (auto given = options->find("defaults"); given != options->end() && given->is_object()) defaults = *given;
  if (Status filled = (*store)->fill_missing(defaults); !filled) return failure(filled.error());
  const long long id = shell->next_store_id++;
  shell->store_ids.emplace(id, *store);
  shell->store_defaults.emplace(id, std::move(defaults));
  return ok_value(id);
}

// A store a page loaded, as a command on it sees it.
struct LoadedStore {
  std::shared_ptr<SettingsStore> store;
  json defaults;     // the ones it was first loaded with
  std::string item;  // the call's "key"
};

using StoreBody = CommandOutcome (*)(const std::string& key, LoadedStore& loaded, const json& args);

// Every command on a loaded store, a name the store does not know included,
// first finds the store by the resource id the call names.
template <StoreBody body>
CommandOutcome on_loaded_store(const std::string& key, const json& args) {
  LoadedStore loaded;
  {
    std::lock_guard lock(shell->stores_mu);
    auto rid = args.find("rid");
    auto it = rid != args.end() && rid->is_number_integer() ? shell->store_ids.find(rid->get<long long>())
                                                            : shell->store_ids.end();
    if (it == shell->store_ids.end()) return failure("The store is not loaded");
    loaded.store = it->second;
    loaded.defaults = shell->store_defaults[it->first];
  }
  loaded.item = string_arg(args, "key");
  return body(key, loaded, args);
}

CommandOutcome store_unsupported(const std::string& key, LoadedStore&, const json&) {
  return failure(not_supported(key));
}

CommandOutcome store_get(const std::string&, LoadedStore& loaded, const json&) {
  std::optional<json> value = loaded.store->get(loaded.item);
  return ok_value(json::array({value ? *value : json(nullptr), value.has_value()}));
}

CommandOutcome store_set(const std::string&, LoadedStore& loaded, const json& args) {
  return from_status(loaded.store->set(loaded.item, args.value("value", json(nullptr))));
}

CommandOutcome store_has(const std::string&, LoadedStore& loaded, const json&) {
  return ok_value(loaded.store->has(loaded.item));
}

CommandOutcome store_delete(const std::string&, LoadedStore& loaded, const json&) {
  return ok_value(loaded.store->remove(loaded.item));
}

CommandOutcome store_clear(const std::string&, LoadedStore& loaded, const json&) {
  loaded.store->clear();
  return ok_value(nullptr);
}

CommandOutcome store_reset(const std::string&, LoadedStore& loaded, const json&) {
  // Back to the defaults it was loaded with; without any, the same as clear.
  return from_status(loaded.store->reset_to(loaded.defaults));
}

CommandOutcome store_keys(const std::string&, LoadedStore& loaded, const json&) {
  return ok_value(loaded.store->keys());
}

CommandOutcome store_length(const std::string&, LoadedStore& loaded, const json&) {
  return ok_value(loaded.store->length());
}

// entries() hands out a copy: it is held here for the loop, which would
// otherwise read a value destroyed before its first step.
CommandOutcome store_entries(const std::string&, LoadedStore& loaded, const json&) {
  const json entries = loaded.store->entries();
  json pairs = json::array();
  for (const auto& [k, v] : entries.items()) pairs.push_back(json::array({k, v}));
  return ok_value(pairs);
}

CommandOutcome store_values(const std::string&, LoadedStore& loaded, const json&) {
  const json entries = loaded.store->entries();
  json values = json::array();
  for (const auto& [k, v] : entries.items()) values.push_back(v);
  return ok_value(values);
}

CommandOutcome store_save(const std::string&, LoadedStore& loaded, const json&) {
  return from_status(loaded.store->save());
}

CommandOutcome store_reload(const std::string&, LoadedStore& loaded, const json&) {
  return from_status(loaded.store->reload());
}

// Answered once xdg-open runs with the address (or could not be started,
// or the bound of running openers refused it): the page worker is free at
// once, and no answer waits for xdg-open, which may stay with the browser.
// A failure of xdg-open, within the opener's wait or after it, reaches the
// application's log.
CommandOutcome opener_open_url(const std::string&, const json& args) {
  const std::string url = string_arg(args, "url");
  const auto log_failure = [url](const std::string& error) {
    if (shell->config.log) shell->config.log(late_opening_failure(url, error));
  };
  return from_status(start_opening(url, OpeningReport{.settled =
                                                          [log_failure](std::optional<std::string> error) {
                                                            if (error) log_failure(*error);
                                                          },
                                                      .failed_later = log_failure}));
}

// Pages never open or reveal a path; the opener says why.
CommandOutcome opener_refuse_path(const std::string&, const json& args) {
  return from_status(refuse_page_path(string_arg(args, "path")));
}

// The notification service decides what is shown; asking the user first is
// not the page's business.
CommandOutcome notification_granted(const std::string&, const json&) { return ok_value(true); }
CommandOutcome notification_state(const std::string&, const json&) { return ok_value("granted"); }

CommandOutcome notification_notify(const std::string&, const json& args) {
  const json options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  return from_status(show_notification({.title = string_arg(options, "title"),
                                        .body = string_arg(options, "body"),
                                        .icon = string_arg(options, "icon")}));
}

// ---- the command table ----

enum class Runs {
  main,    // on the loop's thread
  worker,  // on one of the page workers: the command may block
};

// One row of the table. Its body's argument type follows its thread: a row
// whose body does not match the thread named does not compile (the table is
// built at compile time, where the throw is an error).
struct ShellCommand {
  std::string_view key;
  Runs runs;
  MainBody on_main = nullptr;
  WorkerBody on_worker = nullptr;

  constexpr ShellCommand(std::string_view name, Runs where, MainBody body) : key(name), runs(where), on_main(body) {
    if (where != Runs::main) throw std::logic_error("a body that reads ordered arguments runs on the loop's thread");
  }
  constexpr ShellCommand(std::string_view name, Runs where, WorkerBody body) : key(name), runs(where), on_worker(body) {
    if (where != Runs::worker) throw std::logic_error("a body that reads plain arguments runs on a worker thread");
  }
};

// Every command the shell answers itself. A key ending in '|' names a group:
// its row answers every name of the group that has no row of its own. The
// application's dispatcher gets every key outside these groups.
constexpr ShellCommand kShellCommands[] = {
    {"plugin:app|", Runs::main, unsupported_on_main},
    {"plugin:app|name", Runs::main, app_name},
    {"plugin:app|version", Runs::main, app_version},
    {"plugin:app|identifier", Runs::main, app_identifier},

    {"plugin:os|", Runs::main, unsupported_on_main},
    {"plugin:os|os_type", Runs::main, os_linux},
    {"plugin:os|platform", Runs::main, os_linux},
    {"plugin:os|family", Runs::main, os_family},

    {"plugin:event|", Runs::main, unsupported_on_main},
    {"plugin:event|listen", Runs::main, event_listen},
    {"plugin:event|unlisten", Runs::main, event_unlisten},
    {"plugin:event|emit", Runs::main, event_emit},

    {"plugin:window|", Runs::main, in_window<unsupported_on_main>},
    {"plugin:window|minimize", Runs::main, in_window<window_act<do_minimize>>},
    {"plugin:window|maximize", Runs::main, in_window<window_act<do_maximize>>},
    {"plugin:window|unmaximize", Runs::main, in_window<window_act<do_unmaximize>>},
    {"plugin:window|toggle_maximize", Runs::main, in_window<window_act<do_toggle_maximize>>},
    {"plugin:window|internal_toggle_maximize", Runs::main, in_window<window_act<do_toggle_maximize>>},
    {"plugin:window|is_maximized", Runs::main, in_window<window_is_maximized>},
    {"plugin:window|is_minimized", Runs::main, in_window<window_is_minimized>},
    {"plugin:window|is_visible", Runs::main, in_window<window_is_visible>},
    {"plugin:window|close", Runs::main, in_window<window_act<do_close>>},
    {"plugin:window|start_dragging", Runs::main, in_window<window_act<do_start_dragging>>},
    {"plugin:window|set_title", Runs::main, in_window<window_act<do_set_title>>},
    {"plugin:window|title", Runs::main, in_window<window_title>},
    {"plugin:window|show", Runs::main, in_window<window_act<do_show>>},
    {"plugin:window|hide", Runs::main, in_window<window_act<do_hide>>},
    {"plugin:window|set_focus", Runs::main, in_window<window_act<do_focus>>},

    {"plugin:store|", Runs::worker, on_loaded_store<store_unsupported>},
    {"plugin:store|get_store", Runs::worker, store_get_store},
    {"plugin:store|load", Runs::worker, store_load},
    {"plugin:store|get", Runs::worker, on_loaded_store<store_get>},
    {"plugin:store|set", Runs::worker, on_loaded_store<store_set>},
    {"plugin:store|has", Runs::worker, on_loaded_store<store_has>},
    {"plugin:store|delete", Runs::worker, on_loaded_store<store_delete>},
    {"plugin:store|clear", Runs::worker, on_loaded_store<store_clear>},
    {"plugin:store|reset", Runs::worker, on_loaded_store<store_reset>},
    {"plugin:store|keys", Runs::worker, on_loaded_store<store_keys>},
    {"plugin:store|length", Runs::worker, on_loaded_store<store_length>},
    {"plugin:store|entries", Runs::worker, on_loaded_store<store_entries>},
    {"plugin:store|values", Runs::worker, on_loaded_store<store_values>},
    {"plugin:store|save", Runs::worker, on_loaded_store<store_save>},
    {"plugin:store|reload", Runs::worker, on_loaded_store<store_reload>},

    {"plugin:opener|", Runs::worker, unsupported_on_worker},
    {"plugin:opener|open_url", Runs::worker, opener_open_url},
    {"plugin:opener|open_path", Runs::worker, opener_refuse_path},
    {"plugin:opener|reveal_item_in_dir", Runs::worker, opener_refuse_path},

    {"plugin:notification|", Runs::worker, unsupported_on_worker},
    {"plugin:notification|is_permission_granted", Runs::worker, notification_granted},
    {"plugin:notification|request_permission", Runs::worker, notification_state},
    {"plugin:notification|permission_state", Runs::worker, notification_state},
    {"plugin:notification|notify", Runs::worker, notification_notify},
    {"plugin:notification|show", Runs::worker, notification_notify},
};

// The row that answers `key`: its own, else its group's; null when the key
// is the application's.
const ShellCommand* find_shell_command(std::string_view key) {
  const ShellCommand* group = nullptr;
  for (const ShellCommand& command : kShellCommands) {
    if (command.key == key) return &command;
    if (command.key.back() == '|' && key.starts_with(command.key)) group = &command;
  }
  return group;
}

// ---- page calls ----

// Arguments nested past the bound are refused before any value is built
// from them: copying or printing a deep value recurses once per level, and
// the store would write what it could never read back.
CommandOutcome nested_too_deeply(const std::string& key) { return failure(arguments_nested_too_deeply(key)); }

// A page call's arguments for the loop's commands: the JSON object, or an
// empty one for anything else.
ordered_json parse_args(const std::string& text) {
  ordered_json args = ordered_json::parse(text, nullptr, false);
  return args.is_object() ? args : ordered_json::object();
}

// The loop's commands carry a few short members; larger arguments are read
// off the loop's thread, so that no page holds the window up by sending
// megabytes to one of them (their answer may then overtake an earlier
// call's).
constexpr std::size_t OWN_ARGS_INLINE_LIMIT = 64 * 1024;

// The threads that run the calls which may block or take long. A page that
// fires calls without waiting for their answers meets the bound: the calls
// beyond it are answered at once, so that threads and the arguments held
// stay bounded and the window goes on answering. Never destroyed, like the
// shell itself: answers may still be on their way while the process ends.
constexpr unsigned PAGE_WORKER_THREADS = 4;
constexpr std::size_t PAGE_WORKER_QUEUE = 256;

BoundedExecutor& page_workers() {
  static BoundedExecutor* const workers = new BoundedExecutor(PAGE_WORKER_THREADS, PAGE_WORKER_QUEUE);
  return *workers;
}

// Runs `job` on a page worker, or answers the call with the refusal.
void on_page_worker(const std::shared_ptr<PageCall>& call, std::function<void()> job) {
  if (page_workers().try_submit(std::move(job))) return;
  answer(call, failure("Command " + call->key + " refused: " + std::to_string(page_workers().capacity()) +
                       " earlier calls still wait for their answers; try again once they are answered"));
}

void run_on_main(const std::shared_ptr<PageCall>& call, MainBody body) {
  if (call->args_json.size() <= OWN_ARGS_INLINE_LIMIT) {
    answer(call, json_depth_within_limit(call->args_json) ? body(call->key, parse_args(call->args_json))
                                                          : nested_too_deeply(call->key));
    return;
  }
  on_page_worker(call, [call, body] {
    if (!json_depth_within_limit(call->args_json)) {
      answer_later(call, nested_too_deeply(call->key));
      return;
    }
    ordered_json args = parse_args(call->args_json);
    on_loop([call, body, args = std::move(args)] { answer(call, body(call->key, args)); });
  });
}

// On a page worker: the call's arguments as an object (anything else reads
// as none), or nothing once the call is answered as nested too deeply.
std::optional<json> worker_args(const std::shared_ptr<PageCall>& call) {
  if (!json_depth_within_limit(call->args_json)) {
    answer_later(call, nested_too_deeply(call->key));
    return std::nullopt;
  }
  json args = json::parse(call->args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  return args;
}

void run_on_worker(const std::shared_ptr<PageCall>& call, WorkerBody body) {
  on_page_worker(call, [call, body] {
    if (std::optional<json> args = worker_args(call)) answer_later(call, body(call->key, *args));
  });
}

// A key outside the shell's groups goes to the application; its reply may
// come from any thread, and only the first one counts.
void run_in_application(const std::shared_ptr<PageCall>& call) {
  const ShellConfig& config = shell->config;
  if (!config.dispatch) {
    answer(call, failure("Command " + call->key + " not found"));
    return;
  }
  auto once = std::make_shared<std::once_flag>();
  config.dispatch(call->key, std::move(call->args_json), call->top_url, [call, once](CommandOutcome outcome) {
    std::call_once(*once, [&] { answer_later(call, std::move(outcome)); });
  });
}

// Admits, then answers or dispatches one call. The arguments are read once,
// where the command runs; the loop's thread only moves their text, which may
// hold a file of many megabytes.
void run_call(const std::shared_ptr<PageCall>& call) {
  const ShellConfig& config = shell->config;
  std::optional<std::string> refusal = config.admit
                                           ? config.admit(call->key, config.window.label, call->top_url)
                                           : std::optional<std::string>("Command " + call->key + " not allowed by ACL");
  if (refusal) {
    answer(call, failure(*refusal));
    return;
  }
  const ShellCommand* command = find_shell_command(call->key);
  if (command == nullptr)
    run_in_application(call);
  else if (command->runs == Runs::main)
    run_on_main(call, command->on_main);
  else
    run_on_worker(call, command->on_worker);
}

// The calls that wait for the application's calls_wait to let them go, in
// the order they came. The loop's thread only.
constexpr std::size_t WAITING_CALLS_LIMIT = 256;
std::vector<std::shared_ptr<PageCall>>& waiting_calls() {
  static auto* const waiting = new std::vector<std::shared_ptr<PageCall>>();
  return *waiting;
}

// Runs a call that has come, or keeps it waiting.
void route_call(const std::shared_ptr<PageCall>& call) {
  const ShellConfig& config = shell->config;
  if (config.calls_wait && config.calls_wait(call->top_url)) {
    if (waiting_calls().size() >= WAITING_CALLS_LIMIT) {
      answer(call, failure("Command " + call->key + " refused: " + std::to_string(WAITING_CALLS_LIMIT) +
                           " earlier calls of the page still wait; try again once they are answered"));
      return;
    }
    // The click that made the call keeps its right to open the browser
    // until the call has been answered: the page's window.open after it
    // comes only then.
    if (!call->held_press) call->held_press = hold_recent_press();
    waiting_calls().push_back(call);
    return;
  }
  // The shell's own commands of the loop (the window's, the application's
  // and OS information, events) need nothing the application prepares: the
  // user moves, minimises or closes the window while the application still
  // gets ready.
  const ShellCommand* own = find_shell_command(call->key);
  if (shell->ready || (own != nullptr && own->runs == Runs::main)) {
    run_call(call);
  } else {
    if (!call->held_press) call->held_press = hold_recent_press();
    shell->held.push_back(call);
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto call = std::make_shared<PageCall>();
  call->reply = webkit_script_message_reply_ref(reply);
  call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  call->top_url = shell->committed_url;
  // The head is read here; the arguments after it are only copied out.
  json head;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    const char* begin = text;
    const char* end = std::strchr(begin, '\n');
    head = json::parse(begin, end != nullptr ? end : begin + std::strlen(begin), nullptr, false);
    call->args_json = end != nullptr ? std::string(end + 1) : std::string("{}");
    g_free(text);
  }
  // The relay's notice of a request the document made itself: only the
  // window hears of it, before the engine asks for the request.
  if (head.is_object() && head.contains("notice") && head["notice"] == "request") {
    const json args = json::parse(call->args_json, nullptr, false);
    const auto flag = [&](const char* name) {
      const auto found = args.find(name);
      return found != args.end() && found->is_boolean() && found->get<bool>();
    };
    if (args.is_object() && args.contains("url") && args["url"].is_string())
      note_document_request(
          {.url = args["url"].get<std::string>(), .any_query = flag("anyQuery"), .move = flag("move")});
    answer(call, ok_value(nullptr));
    return TRUE;
  }
  if (!head.is_object() || !head.contains("cmd") || !head["cmd"].is_string()) {
    answer(call, failure("invalid bridge message"));
    return TRUE;
  }
  if (auto id = head.find("id"); id != head.end() && id->is_number_integer()) call->id = id->get<long long>();
  call->key = head["cmd"].get<std::string>();
  route_call(call);
  return TRUE;
}

}  // namespace

void add_bridge_scripts(WebKitUserContentManager* content) {
  const std::string page = replace_all(
      replace_all(replace_all(PAGE_SCRIPT, "@BRIDGE@", BRIDGE_GLOBAL), "@OS@", OS_GLOBAL), "@OS_TYPE@", "linux");
  std::string relay = replace_all(RELAY_SCRIPT, "@HANDLER@", RELAY_HANDLER);
  relay = replace_all(replace_all(relay, "@DELIVER@", RELAY_DELIVER), "@DRAG@", DRAG_ATTRIBUTE);
  relay = replace_all(relay, "@LABEL@", shell->config.window.label);
  // Top frame only: a frame of another origin inside the page gets no bridge.
  WebKitUserScript* page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* relay_script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, RELAY_WORLD, nullptr, nullptr);
  // The relay first, so that its listener is in place before the page's
  // world can send.
  webkit_user_content_manager_add_script(content, relay_script);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_script_unref(relay_script);
  webkit_user_script_unref(page_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, RELAY_HANDLER, RELAY_WORLD);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + RELAY_HANDLER).c_str(),
                   G_CALLBACK(on_script_message), nullptr);
}

void enable_bridge_features(WebKitWebView* view) {
  // The page script tells the document's own moves of the window from the
  // engine's navigate event; this engine has it as a feature that is off
  // unless the view switches it on. Where it is missing, those moves go
  // untold, and beside a frame of another site the shell takes them for
  // anybody's.
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0)
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}

void set_ready_impl() {
  on_loop([] {
    if (shell == nullptr || shell->ready) return;
    shell->ready = true;
    auto held = std::move(shell->held);
    for (auto& call : held) run_call(call);
  });
}

void release_waiting_calls_impl() {
  on_loop([] {
    if (shell == nullptr) return;
    auto waiting = std::move(waiting_calls());
    waiting_calls().clear();
    for (auto& call : waiting) route_call(call);
  });
}

void emit_event_impl(const std::string& event, const std::string& payload_json) {
  // Built on the caller's thread, the payload's text as it was written: the
  // page's world parses it, so its members keep their order. A payload that
  // is not JSON arrives as null.
  const std::string message =
      "{\"event\":" + json_string(event) + ",\"payload\":" + (json::accept(payload_json) ? payload_json : "null") + "}";
  std::string script = std::string("window.") + RELAY_DELIVER + "(" + json_string(message) + ")";
  on_loop([event, script = std::move(script)] {
    if (shell == nullptr || shell->listening.count(event) == 0) return;
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(), -1, RELAY_WORLD, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

}  // namespace qz::shell::gtk
