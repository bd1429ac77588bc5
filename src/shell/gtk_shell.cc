// The GTK 3 / WebKitGTK 4.1 backend of the window shell, built as a module of
// its own (see shell.h). Everything here runs on the loop's thread, except
// the entry points that say they hop onto it.
#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/bridge_scripts.h"
#include "shell/module_api.h"
#include "shell/services/dialogs.h"
#include "shell/services/notifications.h"
#include "shell/services/opener.h"
#include "shell/services/private_folder.h"
#include "shell/services/settings_store.h"
#include "shell/services/single_instance.h"
#include "shell/services/tray.h"
#include "shell/shell.h"

namespace qz::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A page call that waits for admission and dispatch.
struct PageCall {
  long long id = 0;
  std::string key;
  std::string args_json;
  std::string top_url;  // committed when the call arrived
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

struct Shell {
  ShellConfig config;
  // The pages' stores, opened on first use.
  std::unique_ptr<StoreFolder> stores;
  // Every store a page loaded, by the resource id it was handed. Service
  // commands run on worker threads.
  std::mutex stores_mu;
  std::map<long long, std::shared_ptr<SettingsStore>> store_ids;
  // The defaults each store was first loaded with: a reset returns to them.
  std::map<long long, json> store_defaults;
  long long next_store_id = 1;
  // Held for the life of the process: releasing it would let a later
  // launch open a second window.
  std::unique_ptr<PrimaryInstance> primary;
  std::shared_ptr<Tray> tray;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_status = 0;
  bool started_once = false;

  // The committed top-level address; a load that has started but not yet
  // committed never changes it.
  std::string committed_url;
  bool provisional = false;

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

Shell* shell = nullptr;  // set for the life of run()

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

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

void emit_event_impl(const std::string& event, const std::string& payload_json);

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

void toggle_maximize() {
  if (shell->maximized)
    gtk_window_unmaximize(shell->window);
  else
    gtk_window_maximize(shell->window);
}

void request_close() {
  if (shell->config.on_close_requested)
    shell->config.on_close_requested();
  else
    gtk_widget_hide(GTK_WIDGET(shell->window));
}

// The commands the shell answers itself on the loop's thread: window,
// application and OS information, events.
bool is_own_command(const std::string& key) {
  for (const char* prefix : {"plugin:app|", "plugin:os|", "plugin:event|", "plugin:window|"})
    if (key.rfind(prefix, 0) == 0) return true;
  return false;
}

// A page call's arguments: the JSON object, or an empty one for anything
// else. Ordered, so that a payload the page emits keeps its members' order.
ordered_json parse_args(const std::string& text) {
  ordered_json args = ordered_json::parse(text, nullptr, false);
  return args.is_object() ? args : ordered_json::object();
}

// The commands of the shell's own modules. Nothing when `key` is not one.
std::optional<CommandOutcome> own_command(const std::string& key, const ordered_json& args) {
  const auto text_arg = [&](const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (key.rfind("plugin:app|", 0) == 0) {
    const std::string name = key.substr(11);
    if (name == "name") return ok_value(shell->config.app.name);
    if (name == "version") return ok_value(shell->config.app.version);
    if (name == "identifier") return ok_value(shell->config.app.identifier);
    return failure(not_supported(key));
  }
  if (key.rfind("plugin:os|", 0) == 0) {
    const std::string name = key.substr(10);
    if (name == "os_type" || name == "platform") return ok_value("linux");
    if (name == "family") return ok_value("unix");
    return failure(not_supported(key));
  }
  if (key.rfind("plugin:event|", 0) == 0) {
    const std::string name = key.substr(13);
    const std::string event = text_arg("event");
    if (name == "listen") {
      ++shell->listening[event];
      return CommandOutcome{true, args.value("handler", ordered_json(nullptr)).dump()};
    }
    if (name == "unlisten") {
      auto it = shell->listening.find(event);
      if (it != shell->listening.end() && --it->second <= 0) shell->listening.erase(it);
      return ok_value(nullptr);
    }
    if (name == "emit") {
      emit_event_impl(
          event, args.value("payload", ordered_json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace));
      return ok_value(nullptr);
    }
    return failure(not_supported(key));
  }
  if (key.rfind("plugin:window|", 0) != 0) return std::nullopt;
  const std::string name = key.substr(14);
  const std::string label = text_arg("label");
  if (!label.empty() && label != shell->config.window.label) return failure("window not found");
  GtkWindow* w = shell->window;
  if (name == "minimize") {
    gtk_window_iconify(w);
  } else if (name == "maximize") {
    gtk_window_maximize(w);
  } else if (name == "unmaximize") {
    gtk_window_unmaximize(w);
  } else if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    toggle_maximize();
  } else if (name == "is_maximized") {
    return ok_value(shell->maximized);
  } else if (name == "is_minimized") {
    return ok_value(shell->minimized);
  } else if (name == "is_visible") {
    return ok_value(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(w))));
  } else if (name == "close") {
    request_close();
  } else if (name == "start_dragging") {
    if (shell->press.button != 0)
      gtk_window_begin_move_drag(w, static_cast<gint>(shell->press.button), shell->press.root_x, shell->press.root_y,
                                 shell->press.time);
  } else if (name == "set_title") {
    gtk_window_set_title(w, text_arg("value").empty() ? text_arg("title").c_str() : text_arg("value").c_str());
  } else if (name == "title") {
    const char* title = gtk_window_get_title(w);
    return ok_value(title != nullptr ? title : "");
  } else if (name == "show") {
    gtk_widget_show(GTK_WIDGET(w));
  } else if (name == "hide") {
    gtk_widget_hide(GTK_WIDGET(w));
  } else if (name == "set_focus") {
    gtk_window_present(w);
  } else {
    return failure(not_supported(key));
  }
  return ok_value(nullptr);
}

// The services' modules: their commands may block (a file write, the
// opener waiting for xdg-open, the notification bus), so they run on a
// worker thread.
bool is_service_command(const std::string& key) {
  return key.rfind("plugin:store|", 0) == 0 || key.rfind("plugin:opener|", 0) == 0 ||
         key.rfind("plugin:notification|", 0) == 0;
}

CommandOutcome from_status(const ServiceStatus& status) {
  return status.ok() ? ok_value(nullptr) : failure(status.error());
}

std::string string_arg(const json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

CommandOutcome store_command(Shell& state, const std::string& key, const std::string& name, const json& args) {
  if (name == "get_store") {
    // Only a store a page has loaded already; null otherwise.
    auto file = resolve_store_path(state.config.store_dir, string_arg(args, "path"));
    if (!file.ok()) return failure(file.error());
    std::lock_guard lock(state.stores_mu);
    for (const auto& [id, open] : state.store_ids)
      if (open->file() == *file) return ok_value(id);
    return ok_value(nullptr);
  }
  if (name == "load") {
    std::string path = string_arg(args, "path");
    if (!state.stores) return failure("the stores have no folder");
    auto store = state.stores->open(path);
    if (!store.ok()) return failure(store.error());
    std::lock_guard lock(state.stores_mu);
    // A store loaded before keeps what it holds and its first defaults.
    for (const auto& [id, open] : state.store_ids)
      if (open == *store) return ok_value(id);
    json defaults = json::object();
    if (auto options = args.find("options"); options != args.end() && options->is_object())
      if (auto given = options->find("defaults"); given != options->end() && given->is_object()) defaults = *given;
    (*store)->fill_missing(defaults);
    const long long id = state.next_store_id++;
    state.store_ids.emplace(id, *store);
    state.store_defaults.emplace(id, std::move(defaults));
    return ok_value(id);
  }
  std::shared_ptr<SettingsStore> store;
  json defaults;
  {
    std::lock_guard lock(state.stores_mu);
    auto rid = args.find("rid");
    auto it = rid != args.end() && rid->is_number_integer() ? state.store_ids.find(rid->get<long long>())
                                                            : state.store_ids.end();
    if (it == state.store_ids.end()) return failure("The store is not loaded");
    store = it->second;
    defaults = state.store_defaults[it->first];
  }
  const std::string item = string_arg(args, "key");
  if (name == "get") {
    std::optional<json> value = store->get(item);
    return ok_value(json::array({value ? *value : json(nullptr), value.has_value()}));
  }
  if (name == "set") {
    store->set(item, args.value("value", json(nullptr)));
    return ok_value(nullptr);
  }
  if (name == "has") return ok_value(store->has(item));
  if (name == "delete") return ok_value(store->remove(item));
  if (name == "clear") {
    store->clear();
    return ok_value(nullptr);
  }
  if (name == "reset") {
    // Back to the defaults it was loaded with; without any, the same as clear.
    store->reset_to(defaults);
    return ok_value(nullptr);
  }
  if (name == "keys") return ok_value(store->keys());
  if (name == "length") return ok_value(store->length());
  if (name == "entries") {
    json pairs = json::array();
    for (const auto& [k, v] : store->entries().items()) pairs.push_back(json::array({k, v}));
    return ok_value(pairs);
  }
  if (name == "values") {
    json values = json::array();
    for (const auto& [k, v] : store->entries().items()) values.push_back(v);
    return ok_value(values);
  }
  if (name == "save") return from_status(store->save());
  if (name == "reload") return from_status(store->reload());
  return failure(not_supported(key));
}

CommandOutcome service_command(Shell& state, const std::string& key, const json& args) {
  if (key.rfind("plugin:store|", 0) == 0) return store_command(state, key, key.substr(13), args);
  if (key.rfind("plugin:opener|", 0) == 0) {
    const std::string name = key.substr(14);
    if (name == "open_url") return from_status(open_url(string_arg(args, "url")));
    if (name == "open_path") return from_status(refuse_page_path(string_arg(args, "path")));
    if (name == "reveal_item_in_dir") return from_status(refuse_page_path(string_arg(args, "path")));
    return failure(not_supported(key));
  }
  const std::string name = key.substr(20);
  // The notification service decides what is shown; asking the user first
  // is not the page's business.
  if (name == "is_permission_granted") return ok_value(true);
  if (name == "request_permission" || name == "permission_state") return ok_value("granted");
  if (name == "notify" || name == "show") {
    const json options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    return from_status(show_notification({.title = string_arg(options, "title"),
                                          .body = string_arg(options, "body"),
                                          .icon = string_arg(options, "icon")}));
  }
  return failure(not_supported(key));
}

// Window, event and information commands carry a few short members; larger
// arguments are read off the loop's thread, so that no page holds the window
// up by sending megabytes to one of them (their answer may then overtake an
// earlier call's).
constexpr std::size_t OWN_ARGS_INLINE_LIMIT = 64 * 1024;

// Admits, then answers or dispatches one call.
void run_call(const std::shared_ptr<PageCall>& call) {
  const ShellConfig& config = shell->config;
  std::optional<std::string> refusal = config.admit
                                           ? config.admit(call->key, config.window.label, call->top_url)
                                           : std::optional<std::string>("Command " + call->key + " not allowed by ACL");
  if (refusal) {
    answer(call, failure(*refusal));
    return;
  }
  // The arguments are read once, where the command runs; the loop's thread
  // only moves their text, which may hold a file of many megabytes.
  if (is_own_command(call->key)) {
    if (call->args_json.size() <= OWN_ARGS_INLINE_LIMIT) {
      answer(call, *own_command(call->key, parse_args(call->args_json)));
      return;
    }
    std::thread([call] {
      ordered_json args = parse_args(call->args_json);
      on_loop([call, args = std::move(args)] { answer(call, *own_command(call->key, args)); });
    }).detach();
    return;
  }
  if (is_service_command(call->key)) {
    std::thread([call] {
      json args = json::parse(call->args_json, nullptr, false);
      if (!args.is_object()) args = json::object();
      answer_later(call, service_command(*shell, call->key, args));
    }).detach();
    return;
  }
  if (!config.dispatch) {
    answer(call, failure("Command " + call->key + " not found"));
    return;
  }
  auto once = std::make_shared<std::once_flag>();
  config.dispatch(call->key, std::move(call->args_json), call->top_url, [call, once](CommandOutcome outcome) {
    std::call_once(*once, [&] { answer_later(call, std::move(outcome)); });
  });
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
  if (!head.is_object() || !head.contains("cmd") || !head["cmd"].is_string()) {
    answer(call, failure("invalid bridge message"));
    return TRUE;
  }
  if (auto id = head.find("id"); id != head.end() && id->is_number_integer()) call->id = id->get<long long>();
  call->key = head["cmd"].get<std::string>();
  if (shell->ready)
    run_call(call);
  else
    shell->held.push_back(std::move(call));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED:
      shell->provisional = true;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      const char* uri = webkit_web_view_get_uri(view);
      shell->committed_url = uri != nullptr ? uri : "";
      shell->provisional = false;
      shell->listening.clear();
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      shell->provisional = false;
      if (shell->config.on_load_finished) shell->config.on_load_finished(shell->committed_url);
      break;
  }
}

// "scheme://host:port" of an address; empty when it has none.
std::string origin_of(const std::string& url) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return {};
  const char* host = g_uri_get_host(parsed);
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://" + (host != nullptr ? host : "") + ":" +
                       std::to_string(g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

// A same-document navigation (history API, fragment) changes the address
// without a load, and never the origin. The view also reports a load's
// address before the load has even started (one the application or a
// history gesture asked for): that one is taken only at its commit.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (shell->provisional || uri == nullptr || shell->committed_url.empty()) return;
  if (origin_of(uri) == origin_of(shell->committed_url)) shell->committed_url = uri;
}

// Whether the application's rule refuses `uri` as the window's next
// document; a refused address is then the rule's to open elsewhere.
bool refused_by_rule(const char* uri) {
  return uri != nullptr && shell->config.allow_navigation && !shell->config.allow_navigation(shell->committed_url, uri);
}

// The application has one window: a request for another (a link with a
// target of its own, window.open) is a navigation of this one under the same
// rule. Admitted, it loads here; refused, the rule opens it elsewhere. Only
// web addresses and the shell's own pages load: a blank or script address
// has nothing to show, and a file is never a page of ours.
void open_new_window_request(const char* uri) {
  const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
  if (scheme == nullptr) return;
  const std::string name = scheme;  // lower case, owned by GLib
  if (name != "http" && name != "https" && name != shell->config.asset_scheme) return;
  if (refused_by_rule(uri)) return;
  // As navigate(): the view reports the address before the load commits.
  shell->provisional = true;
  webkit_web_view_load_uri(shell->view, uri);
}

// Navigations are judged where the engine says which frame they are for: a
// navigation's own request does not tell the window from a frame inside the
// page (a frame's first load and a script moving the window look alike), its
// response does. A frame may load what it likes: the bridge lives in the
// window's document only, and a frame replaces nothing. A file dropped onto
// the window would replace the page with it, and no file is a page of ours:
// that one is refused at once.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    if (!refused_by_rule(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response))))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    shell->provisional = false;
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Decided here, so the view never asks for the window ("create"): the
    // request reaches the rule once.
    open_new_window_request(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (uri != nullptr && g_str_has_prefix(uri, "file:")) {
    webkit_policy_decision_ignore(decision);
    // No load follows; the shown document stays the committed one.
    shell->provisional = false;
    return TRUE;
  }
  return FALSE;
}

// A window's load that failed before any response was judged (an address
// that does not answer). Refused, it goes to the rule's opener and the page
// stays as it was, with no error page in its place.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer) {
  // Ended by a refusal (judged already) or cancelled: nothing to judge.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  if (!refused_by_rule(failing_uri)) return FALSE;
  shell->provisional = false;
  return TRUE;
}

// A page asked for a window of its own (window.open). The engine only asks
// when the page's script opened it; a link with a target is decided above.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  open_new_window_request(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

struct SchemeJob {
  WebKitURISchemeRequest* request;
  AssetReply reply;
};

void finish_scheme(SchemeJob* job) {
  GBytes* bytes = g_bytes_new(job->reply.body.data(), job->reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(job->reply.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(job->reply.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : job->reply.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(job->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(job->request);
  delete job;
}

// Requests are answered off the loop's thread: the asset callback may be
// slow, and the window must keep painting meanwhile.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto* job = new SchemeJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}};
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  const char* host = parsed != nullptr ? g_uri_get_host(parsed) : nullptr;
  if (host == nullptr || g_ascii_strcasecmp(host, "localhost") != 0 || !shell->config.serve_asset) {
    if (parsed != nullptr) g_uri_unref(parsed);
    job->reply = {404, {{"Content-Type", "text/plain"}}, "not found"};
    finish_scheme(job);
    return;
  }
  std::string path = g_uri_get_path(parsed);
  if (const char* query = g_uri_get_query(parsed)) path += std::string("?") + query;
  g_uri_unref(parsed);
  AssetHandler serve = shell->config.serve_asset;
  std::thread([job, serve, path] {
    job->reply = serve(path);
    on_loop([job] { finish_scheme(job); });
  }).detach();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  request_close();
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  shell->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  shell->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// The window has no frame: presses near its border resize it, other
// primary presses are remembered for a move the page may ask for.
constexpr int RESIZE_BORDER = 5;

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  shell->press = {event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  if (shell->maximized) return FALSE;
  const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  const bool left = event->x < RESIZE_BORDER, right = event->x >= w - RESIZE_BORDER;
  const bool top = event->y < RESIZE_BORDER, bottom = event->y >= h - RESIZE_BORDER;
  GdkWindowEdge edge;
  if (top && left)
    edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (top && right)
    edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (bottom && left)
    edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (bottom && right)
    edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (top)
    edge = GDK_WINDOW_EDGE_NORTH;
  else if (bottom)
    edge = GDK_WINDOW_EDGE_SOUTH;
  else if (left)
    edge = GDK_WINDOW_EDGE_WEST;
  else if (right)
    edge = GDK_WINDOW_EDGE_EAST;
  else
    return FALSE;
  gtk_window_begin_resize_drag(shell->window, edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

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

WebKitWebView* make_view() {
  const ShellConfig& config = shell->config;
  const std::string data = config.website_data_dir.string();
  const std::string cache = (config.website_data_dir / "cache").string();
  // Pages keep tokens in their cookies and stores. The web view creates its
  // folder 0755 when it first writes, so the folder is made private before
  // the view exists; a failure leaves it as the web view makes it.
  (void)make_private_folder(config.website_data_dir);
  // Set explicitly: the web view's default location is a folder named after
  // the program, shared with anything else of that name.
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(context, config.asset_scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, config.asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.asset_scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_bridge_scripts(content);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  const auto* rgb = config.window.background_rgb;
  GdkRGBA background = {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
  return view;
}

void set_window_icon(GtkWindow* window, const std::string& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) != FALSE;
  if (gdk_pixbuf_loader_close(loader, nullptr) != FALSE && written) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The default too, so that the application's dialogs carry it.
      gtk_window_set_default_icon(icon);
      gtk_window_set_icon(window, icon);
    }
  }
  g_object_unref(loader);
}

void make_window() {
  const WindowSettings& settings = shell->config.window;
  shell->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = shell->window;
  gtk_window_set_title(w, settings.title.c_str());
  gtk_window_set_default_size(w, settings.width, settings.height);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry limits{};
    limits.min_width = settings.min_width;
    limits.min_height = settings.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  set_window_icon(w, settings.icon_png);
  // No native frame: the page draws its own title bar (its drag regions
  // move the window) and the shell resizes from the border.
  gtk_window_set_decorated(w, FALSE);

  char css[64];
  const auto* rgb = settings.background_rgb;
  g_snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", rgb[0], rgb[1], rgb[2]);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  shell->view = make_view();
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(shell->view));
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  webkit_web_view_load_uri(shell->view, shell->config.start_url.c_str());
  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_window_present(w);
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
  if (config.tray) {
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
    shell->tray = create_tray(std::move(spec));
  }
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

void set_ready_impl() {
  on_loop([] {
    if (shell == nullptr || shell->ready) return;
    shell->ready = true;
    auto held = std::move(shell->held);
    for (auto& call : held) run_call(call);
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

void request_exit_impl(int status) {
  on_loop([status] {
    if (shell == nullptr) return;
    shell->exit_status = status;
    gtk_main_quit();
  });
}

void show_window_impl() {
  on_loop([] {
    if (shell != nullptr) gtk_window_present(shell->window);
  });
}

void hide_window_impl() {
  on_loop([] {
    if (shell != nullptr) gtk_widget_hide(GTK_WIDGET(shell->window));
  });
}

void navigate_impl(const std::string& url) {
  on_loop([url] {
    if (shell == nullptr) return;
    // The view reports the new address at once; the page shown is still
    // the old one until the load commits.
    shell->provisional = true;
    webkit_web_view_load_uri(shell->view, url.c_str());
  });
}

void eval_in_page_impl(const std::string& body, std::function<void(bool, std::string)> done) {
  if (shell == nullptr) {
    done(false, "the window shell is not running");
    return;
  }
  auto* heap = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      shell->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> callback(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error != nullptr ? error->message : "evaluation failed";
          g_clear_error(&error);
          (*callback)(false, text);
          return;
        }
        char* text = jsc_value_to_json(value, 0);
        std::string out = text != nullptr ? text : "null";
        g_free(text);
        g_object_unref(value);
        (*callback)(true, out);
      },
      heap);
}

WindowState read_window_state() {
  WindowState state;
  if (shell == nullptr) return state;
  GtkWindow* w = shell->window;
  const char* title = gtk_window_get_title(w);
  state.title = title != nullptr ? title : "";
  gtk_window_get_size(w, &state.width, &state.height);
  gtk_window_get_position(w, &state.x, &state.y);
  state.decorated = gtk_window_get_decorated(w);
  state.maximized = shell->maximized;
  state.minimized = shell->minimized;
  state.visible = gtk_widget_is_visible(GTK_WIDGET(w));
  state.url = shell->committed_url;
  return state;
}

std::vector<std::pair<std::string, long>> window_colours_impl() {
  std::vector<std::pair<std::string, long>> colours;
  GdkWindow* surface = shell != nullptr ? gtk_widget_get_window(GTK_WIDGET(shell->window)) : nullptr;
  if (surface == nullptr || !gdk_window_is_viewable(surface)) return colours;
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
  if (pixels == nullptr) return colours;
  std::map<std::string, long> counts;
  const int channels = gdk_pixbuf_get_n_channels(pixels), stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
      const guchar* p = data + y * stride + x * channels;
      char text[8];
      g_snprintf(text, sizeof text, "%02x%02x%02x", p[0], p[1], p[2]);
      ++counts[text];
    }
  g_object_unref(pixels);
  colours.assign(counts.begin(), counts.end());
  return colours;
}

WindowState window_state_impl() {
  if (shell == nullptr || g_main_context_is_owner(g_main_context_default())) return read_window_state();
  // Another thread (a second launch's) waits for the loop to read it.
  auto read = std::make_shared<std::promise<WindowState>>();
  std::future<WindowState> state = read->get_future();
  on_loop([read] { read->set_value(read_window_state()); });
  return state.get();
}

void resize_window_impl(int width, int height) {
  on_loop([width, height] {
    // GTK refuses sizes below one pixel; the minimum size still applies.
    if (shell != nullptr) gtk_window_resize(shell->window, std::max(width, 1), std::max(height, 1));
  });
}

void move_window_impl(int x, int y) {
  on_loop([x, y] {
    if (shell != nullptr) gtk_window_move(shell->window, x, y);
  });
}

std::shared_ptr<SettingsStore> app_settings() {
  if (shell == nullptr || !shell->stores) return nullptr;
  auto store = shell->stores->open(SETTINGS_STORE_NAME);
  return store.ok() ? *store : nullptr;
}

std::optional<std::string> load_settings_impl() {
  std::shared_ptr<SettingsStore> store = app_settings();
  if (!store) return std::nullopt;
  return store->entries().dump();
}

void save_settings_impl(const std::string& entries_json) {
  std::shared_ptr<SettingsStore> store = app_settings();
  const json entries = json::parse(entries_json, nullptr, false);
  if (!store || !entries.is_object()) return;
  for (const auto& [key, value] : entries.items()) store->set(key, value);
  (void)store->save();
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

std::optional<std::string> open_external_url_impl(const std::string& url) {
  const ServiceStatus opened = open_url(url);
  if (opened.ok()) return std::nullopt;
  return opened.error();
}

const ModuleApi module_api = {
    .run = run,
    .set_ready = set_ready_impl,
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
};

}  // namespace
}  // namespace qz::shell

extern "C" __attribute__((visibility("default"))) const qz::shell::ModuleApi* qz_shell_module_api() {
  return &qz::shell::module_api;
}
