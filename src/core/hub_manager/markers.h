// Lifecycle marker files: small files directly in the Hub data folder that
// carry the Hub's lifecycle across restarts of the application. None of these
// helpers reports an error: reads turn every failure into "absent", removals
// ignore every failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

namespace fs = std::filesystem;

// The last start failed in a way that waits for the user; holds the
// user-facing failure text.
inline constexpr std::string_view START_FAILED_MARKER = ".start-failed";
// The user stopped the Hub; nothing may start it on its own.
inline constexpr std::string_view USER_STOPPED_MARKER = ".user-stopped";
inline constexpr std::string_view USER_STOPPED_CONTENT = "Hub was intentionally stopped by the user.\n";
// App containers that Stop Hub stopped and the next start starts again.
inline constexpr std::string_view APPS_STOPPED_MARKER = ".apps-stopped-with-hub";
// The router container must be recreated before the next start.
inline constexpr std::string_view TRAEFIK_RECREATE_MARKER = ".traefik-recreate-required";
// The configuration hash of the last successful start.
inline constexpr std::string_view CONFIG_HASH_FILE = ".config-hash";

// A marker exists when its status can be read with links followed: a
// dangling link does not count, a folder of that name does.
bool marker_exists(const fs::path& data_dir, std::string_view name);

bool start_failed_marker_exists(const fs::path& data_dir);
bool user_stopped_marker_exists(const fs::path& data_dir);

// The text of .start-failed, trimmed; nothing when it is missing, unreadable,
// not UTF-8 or blank.
std::optional<std::string> read_start_failed_marker(const fs::path& data_dir);

void clear_start_failed_marker(const fs::path& data_dir);
void clear_user_stopped_marker(const fs::path& data_dir);

// Removes the named marker file; never a folder of that name.
void remove_marker(const fs::path& data_dir, std::string_view name);

// The file's modification time in milliseconds since the Unix epoch; nothing
// when its status cannot be read or the time lies before the epoch.
std::optional<std::uint64_t> file_modified_ms(const fs::path& path);

}  // namespace qz
