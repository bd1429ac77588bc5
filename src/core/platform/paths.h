// Where the Hub keeps its files: the platform folders, the Hub data folder,
// the named files inside it, and the HubPaths record of the stack.
#pragma once

#include <filesystem>
#include <string>

namespace qz {

namespace fs = std::filesystem;

// The user's home folder: HOME when set and not empty, else the home folder
// of the real user's password-database entry; empty when neither gives one.
fs::path home_dir();

// The user's application-support folder: "~/Library/Application Support" on
// macOS, $XDG_DATA_HOME (default "~/.local/share") elsewhere. "." when no
// home folder is known.
fs::path app_support_dir();

// The application's configuration folder: inside the application-support
// folder on macOS, $XDG_CONFIG_HOME (default "~/.config") elsewhere.
fs::path app_config_dir();

// The Hub data folder, "<app-support>/quorvel-hub". Computed on every call,
// never created here.
fs::path hub_data_dir();

// Stack-dev mode: QZ_HUB_STACK_DEV, trimmed and lower-cased, is "1", "on",
// "yes" or "true". Read at each call.
bool is_stack_dev_mode();

fs::path default_env_path();                            // <data>/.env.dev
fs::path desktop_log_path(const fs::path& base);        // <base>/logs/desktop.log
fs::path pinned_engine_path(const fs::path& data_dir);  // <data>/state/docker-engine.json

// The folder "tunnel" beside the given path (in its parent), or inside it
// when the path has no parent.
fs::path tunnel_dir(const fs::path& path);

// True when "token" in the folder is a non-empty regular file and
// "registration.json" in it is a regular file.
bool has_tunnel_registration(const fs::path& folder);

// A path as a command argument: lossy UTF-8, trimmed.
std::string path_arg(const fs::path& path);

// The three paths of the Hub stack, held by the desktop application and
// copied into every stack operation.
struct HubPaths {
  fs::path data_dir;
  fs::path compose_file;
  fs::path env_file;
};

// HubPaths with the default compose and environment files of the data folder.
HubPaths default_hub_paths(const fs::path& data_dir);

}  // namespace qz
