/*
 * Decides whether a page may call a command, by looking the key up in a table built once from the
 * name lists below. build_granted_command_table gives each key the same grants: one for the
 * application's own page and one per remote pattern. admit_command parses the page address,
 * classes it as local or not, and then needs a matching grant in `allowed` and none in `denied`.
 * check_opener_url is a separate test on the address to be opened, using the "opener" scope stored
 * in the same table.
 */
#include "core/commands/permission.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/host/runtime_env.h"
#include "core/platform/build_settings.h"
#include "core/util/web_url.h"

namespace qz {
namespace {

// The application's own permission: every command the dispatcher answers.
constexpr std::string_view kAppCommands[] = {
    "check_hub_status",
    "discover_hubs",
    "start_hub_command",
    "restart_hub_command",
    "is_stack_dev_mode_command",
    "check_docker_available",
    "check_docker_access_command",
    "get_hub_api_url_command",
    "announce_desktop_sign_in_wait_command",
    "get_hub_status_command",
    "get_stack_change_state_command",
    "get_startup_progress_command",
    "read_desktop_logs_command",
    "open_logs_dir_command",
    "open_path_command",
    "save_download_command",
    "is_user_stopped_command",
    "install_docker_command",
    "install_ollama_command",
    "install_and_start_inference_runners_command",
    "install_rocm_command",
    "verify_rocm_command",
    "install_docker_engine_alternative_command",
    "start_wsl_engine_command",
    "consume_pending_pairing_code",
    "consume_pending_portal_auth",
    "consume_pending_install_intent",
    "check_desktop_update_command",
    "get_desktop_release_version_command",
    "perform_desktop_update_command",
    "get_update_progress_command",
    "trigger_host_update_command",
    "get_desktop_restart_state_command",
    "restart_desktop_app_command",
    "flush_dns_cache",
};

// The shell's module commands the window is granted: the default set of
// each module named, plus single permissions. Whatever a module offers
// beyond these (the app's exit, the os's hostname, the window's set_title,
// every dialog and deep-link command) stays refused.
struct ModuleGrant {
  std::string_view module;
  std::vector<std::string_view> commands;
};

// A module may appear more than once, as "window" does: both of its lists end up under the same
// "plugin:window|" prefix. A name added here becomes callable from all granted pages, the remote
// ones included, because the table has no narrower grant.
const ModuleGrant kModuleGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    // The window's default set reads state; the single permissions after it
    // are the changes the start page and its drag region make.
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"window",
     {"close", "hide", "minimize", "show", "set_focus", "set_position", "set_size", "set_background_color",
      "start_dragging", "toggle_maximize"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "remove_listener", "request_permission", "show"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"}},
    {"opener", {"open_url", "reveal_item_in_dir", "open_path"}},
};

// The opener opens mail and phone links and web addresses; it names no file
// path, so "file:" and every other scheme stay closed.
ScopeEntries opener_scope() {
  ScopeEntries scope;
  // The inner braces are one member and the outer ones the object. With a single pair of braces
  // the entry would be an array of two strings, in which json_url finds no address.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) scope.allow.push_back({{"url", url}});
  return scope;
}

// The application's own page: its origin is the shell's asset scheme with
// the host "localhost" and no port or user.
bool is_local_page(const WebUrl& url) {
  // The path is not looked at, so "/" and "/index.html" on this origin are both local.
  return url.scheme == LOCAL_PAGE_SCHEME && url.host == "localhost" && !url.port && url.username.empty() &&
         url.password.empty();
}

// Tests one grant, which needs both a fitting page and a fitting window label. The two kinds of
// page do not mix: a local page can use only a grant without a pattern, and another page only a
// grant with one. An address that did not parse arrives as an empty `url` with `local` false, and
// so fits neither kind.
bool grant_admits(const CommandGrant& grant, std::string_view window_label, const std::optional<WebUrl>& url,
                  bool local) {
  const bool context = local ? !grant.remote : grant.remote && url && url_pattern_matches(*grant.remote, *url);
  return context && std::any_of(grant.windows.begin(), grant.windows.end(),
                                [&](const std::string& glob) { return glob_matches(glob, window_label); });
}

// Serves both maps, where the answer means opposite things: true from `allowed` lets the call
// through, true from `denied` stops it. A key that is missing, or present with an empty grant
// list, gives false. In `denied` an entry therefore takes effect just in the contexts its grants
// describe.
bool any_admits(const GrantMap& map, std::string_view key, std::string_view window_label,
                const std::optional<WebUrl>& url, bool local) {
  // GrantMap compares with std::less<>, so the view is looked up without building a string.
  const auto it = map.find(key);
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const CommandGrant& g) { return grant_admits(g, window_label, url, local); });
}

// The view points into the entry's own string, so the entry must outlive it. An entry whose "url"
// is missing or not a string yields nothing, and so matches no address in either list of the
// scope.
std::optional<std::string_view> json_url(const nlohmann::json& entry) {
  const auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

}  // namespace

PermissionHosts built_in_permission_hosts() {
  // Filled by position in the order of PermissionHosts' members. All four are strings, so two
  // swapped values would still compile and put a domain under the wrong patterns.
  return PermissionHosts{std::string(MAKER_COMPANY_DOMAIN), std::string(MAKER_SERVICES_DOMAIN),
                         std::string(LOCAL_DEV_ZONE), std::string(HUB_LAN_NAME)};
}

// A bare name and its "*." form are separate entries because the dot is part of the pattern. The
// maker's two domains are tied to https, while the local names accept any scheme. The order is
// kept in each key's grant list.
std::vector<std::string> remote_page_patterns(const PermissionHosts& hosts) {
  return {
      "https://*." + hosts.company_domain,
      "https://" + hosts.company_domain,
      "https://*." + hosts.services_domain,
      "https://" + hosts.services_domain,
      "*://localhost:*",
      "*://127.0.0.1:*",
      "*://*.localhost",
      "*://*.localhost:*",
      "*://*." + hosts.dev_zone,
      "*://*." + hosts.dev_zone + ":*",
      "*://" + hosts.lan_name,
      "*://" + hosts.lan_name + ":*",
      "*://*." + hosts.lan_name,
      "*://*." + hosts.lan_name + ":*",
  };
}

std::span<const std::string_view> app_command_names() { return kAppCommands; }

Result<GrantedCommandTable> build_granted_command_table(const PermissionHosts& hosts) {
  std::vector<CommandGrant> grants;
  const std::vector<std::string> main_window{std::string(MAIN_WINDOW_LABEL)};
  // The null pattern marks the grant for the application's own page, and it goes first.
  grants.push_back(CommandGrant{nullptr, main_window});
  for (const std::string& text : remote_page_patterns(hosts)) {
    auto pattern = compile_url_pattern(text);
    // One bad pattern abandons the whole build, so a caller never gets a table that lacks some of
    // its pages.
    if (!pattern) return pattern.error_value();
    grants.push_back(CommandGrant{std::make_shared<const UrlPattern>(std::move(*pattern)), main_window});
  }

  GrantedCommandTable table;
  // Each key gets its own copy of the list, but the copies share the compiled patterns through
  // their pointers: 15 grants per key, 14 of them pointing to a pattern.
  for (std::string_view name : kAppCommands) table.allowed.emplace(name, grants);
  for (const ModuleGrant& m : kModuleGrants) {
    for (std::string_view command : m.commands) {
      // Module "window" and command "close" become "plugin:window|close", the exact text a page
      // must send. emplace leaves an existing key as it is, so a name listed twice adds nothing.
      table.allowed.emplace(fmt::format("plugin:{}|{}", m.module, command), grants);
    }
  }
  table.module_scopes.emplace("opener", opener_scope());
  return table;
}

Status admit_command(const GrantedCommandTable& table, std::string_view key, std::string_view window_label,
                     std::string_view page_url) {
  const std::optional<WebUrl> url = parse_web_url(page_url);
  // Must follow the parse and test `url` first, since an address that is no URL has no origin to
  // compare.
  const bool local = url && is_local_page(*url);
  // A matching denial wins over any grant in `allowed`.
  if (!any_admits(table.denied, key, window_label, url, local) &&
      any_admits(table.allowed, key, window_label, url, local)) {
    return ok_status();
  }
  // The text is the same for an unknown key, a wrong window and a wrong page, so it does not tell
  // which check failed.
  return make_error(fmt::format("Command {} not allowed by ACL", key));
}

bool grants_key(const GrantedCommandTable& table, std::string_view key) { return table.allowed.contains(key); }

// Both views point into the caller's key and live no longer than it does. The split is at the
// first bar, so "plugin:window|minimize|" gives the command "minimize|". Whether the table holds
// the key is not checked.
std::optional<ModuleCommand> split_module_key(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return ModuleCommand{key.substr(0, bar), key.substr(bar + 1)};
}

Status check_opener_url(const GrantedCommandTable& table, std::string_view url) {
  const auto refused = make_error(fmt::format("Not allowed to open url {}", url));
  const auto scope = table.module_scopes.find("opener");
  if (scope == table.module_scopes.end()) return refused;
  const auto matches = [&](const nlohmann::json& entry) {
    const auto glob = json_url(entry);
    return glob && glob_matches(*glob, url);
  };
  // Bound by position: `allow` is declared before `deny` in ScopeEntries, and reordering them
  // there would swap the two meanings here.
  const auto& [allow, deny] = scope->second;
  // An empty allow list refuses every address, since none_of is true for an empty range.
  if (std::any_of(deny.begin(), deny.end(), matches) || std::none_of(allow.begin(), allow.end(), matches)) {
    return refused;
  }
  return ok_status();
}

}  // namespace qz
