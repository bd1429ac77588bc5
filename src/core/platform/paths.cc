#include "core/platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/util/text.h"

namespace qz {
namespace {

// An environment variable's value when set and not empty.
std::string env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// $name when it holds an absolute path (relative values are ignored, as the
// XDG rules say), else home/fallback.
fs::path xdg_dir(const char* name, const char* fallback) {
  const fs::path value = env_nonempty(name);
  if (value.is_absolute()) return value;
  const fs::path home = home_dir();
  if (home.empty()) return ".";
  return home / fallback;
}

bool is_regular_file(const fs::path& p, off_t min_size) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= min_size;
}

}  // namespace

fs::path home_dir() {
  const std::string home = env_nonempty("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return {};
}

fs::path app_support_dir() {
#ifdef __APPLE__
  const fs::path home = home_dir();
  return home.empty() ? fs::path(".") : home / "Library" / "Application Support";
#else
  return xdg_dir("XDG_DATA_HOME", ".local/share");
#endif
}

fs::path app_config_dir() {
#ifdef __APPLE__
  return app_support_dir();
#else
  return xdg_dir("XDG_CONFIG_HOME", ".config");
#endif
}

fs::path hub_data_dir() { return app_support_dir() / "quorvel-hub"; }

bool is_stack_dev_mode() {
  const char* v = std::getenv("QZ_HUB_STACK_DEV");
  if (!v || !is_valid_utf8(v)) return false;
  const std::string s = ascii_lower(trim(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

fs::path default_env_path() { return hub_data_dir() / ".env.dev"; }

fs::path desktop_log_path(const fs::path& base) { return base / "logs" / "desktop.log"; }

fs::path pinned_engine_path(const fs::path& data_dir) { return data_dir / "state" / "docker-engine.json"; }

fs::path tunnel_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // Only the root folder is its own parent; a bare relative name has the
  // empty parent, so its tunnel folder is "tunnel" beside it.
  if (parent == path) return path / "tunnel";
  return parent / "tunnel";
}

bool has_tunnel_registration(const fs::path& folder) {
  return is_regular_file(folder / "token", 1) && is_regular_file(folder / "registration.json", 0);
}

std::string path_arg(const fs::path& path) { return std::string(trim(utf8_lossy(path.native()))); }

HubPaths default_hub_paths(const fs::path& data_dir) {
  return HubPaths{data_dir, data_dir / "docker-compose.prod.yml", data_dir / ".env.dev"};
}

}  // namespace qz
