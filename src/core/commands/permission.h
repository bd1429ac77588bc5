// The command permission of the main window: which command keys a page may
// call at all, from which pages and in which window, and the admission of
// one call. A command key is an application command's bare name
// ("get_startup_progress_command") or "plugin:" + module + "|" + command for
// the window shell's own modules ("plugin:window|minimize"); keys compare
// byte for byte.
//
// The table is fixed by this build: built once before the window opens,
// read-only afterwards, so every function here may be called from any
// thread. Nothing here logs, touches a file or the network: page addresses
// are only read as text.
//
// app_command_names, built_in_permission_hosts, check_opener_url, grants_key,
// remote_page_patterns and split_module_key are public for its tests alone; no
// other file of the program calls them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/commands/url_pattern.h"
#include "core/platform/build_settings.h"
#include "core/util/result.h"

namespace qz {

// The window shell serves the start page from inside the executable at
// "<ASSET_SCHEME>://localhost/index.html" (platform/build_settings.h); a
// document of that origin is the application's own page.
inline constexpr std::string_view LOCAL_PAGE_SCHEME = ASSET_SCHEME;

// The one window that may call commands.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// One context from which a key is admitted.
struct CommandGrant {
  // Absent for the application's own page; otherwise the pattern a calling
  // page's address must match. Every key shares the same compiled patterns.
  std::shared_ptr<const UrlPattern> remote;
  // Globs of the window labels the grant applies to. Grants name no web view
  // label, so the calling web view plays no part.
  std::vector<std::string> windows;
};

// What a module's commands may act on: URL entries ({"url": glob}) the
// module allows and denies.
struct ScopeEntries {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct GrantedCommandTable {
  GrantMap allowed;  // every key that may be called, with its grants
  GrantMap denied;   // keys refused outright; empty in this build
  // By module name; only "opener" has one. No grant carries a scope of its
  // own, and application commands are admitted like module commands: only
  // through `allowed`.
  std::map<std::string, ScopeEntries, std::less<>> module_scopes;
};

// Names the remote patterns are made of. The built-in ones come from this
// build's settings.
struct PermissionHosts {
  std::string company_domain;
  std::string services_domain;
  std::string dev_zone;  // a two-label name ending in ".localhost"
  std::string lan_name;  // the Hub's two-label name ending in ".lan"
};
PermissionHosts built_in_permission_hosts();

// The pages besides the application's own that may call commands, as URL
// patterns, in the order grants list them.
std::vector<std::string> remote_page_patterns(const PermissionHosts& hosts);

// The application commands, in the order of their permission: exactly the
// names the command dispatcher answers.
std::span<const std::string_view> app_command_names();

// The table: every key with one grant for the application's own page and
// one per remote pattern, all for the window "main". Fails only when a
// pattern does not compile (a build setting that is no host name), with
// compile_url_pattern's text; the caller treats that as fatal at start.
Result<GrantedCommandTable> build_granted_command_table(const PermissionHosts& hosts = built_in_permission_hosts());

// Admits one call, or refuses it with "Command {key} not allowed by ACL"
// ({key} exactly as the page sent it). page_url is the committed address of
// the calling window's top-level document, never one the page reports: the
// application's own origin counts as local, any other address is matched
// against the remote patterns, and one that is no URL admits nothing.
Status admit_command(const GrantedCommandTable& table, std::string_view key, std::string_view window_label,
                     std::string_view page_url);

// Whether the table holds the key at all (from any page). A key it holds
// that the dispatcher or the shell cannot run is "not found" or "not
// supported" there, not refused here.
bool grants_key(const GrantedCommandTable& table, std::string_view key);

// The module and command of a "plugin:" key; nothing for an application
// command's bare name.
struct ModuleCommand {
  std::string_view module;
  std::string_view command;
};
std::optional<ModuleCommand> split_module_key(std::string_view key);

// Whether the opener may open the URL: it must match an allowed glob of the
// "opener" scope and no denied one. Fails with "Not allowed to open url
// {url}".
Status check_opener_url(const GrantedCommandTable& table, std::string_view url);

}  // namespace qz
