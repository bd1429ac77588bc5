// How the Hub was last brought up, and whether a desktop application is
// running right now.
//
// .launch-mode in the Hub data folder holds "desktop" or "detached" and a
// line feed; the updater relaunches the application the same way. The
// desktop application writes "desktop" at every launch; a headless start
// writes "detached" only while no desktop application runs.
//
// .desktop-window.lock in the Hub data folder is an empty file whose
// exclusive advisory lock (flock) is held for its whole life by the process
// that shows the window; the operating system drops the lock when that
// process ends, however it ends. The file is never removed.
//
// Nothing here reports or logs: every failure means "nothing done", false,
// or no lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view LAUNCH_MODE_FILE = ".launch-mode";
inline constexpr std::string_view DESKTOP_WINDOW_LOCK_FILE = ".desktop-window.lock";

// Writes "detached\n" or "desktop\n", replacing the file.
void write_launch_mode(const fs::path& data_dir, bool detached);

// The file, trimmed, is exactly "detached". Unreadable: false.
bool is_detached_launch_mode(const fs::path& data_dir);

// Opens (creating it 0600, never truncating) the lock file with
// open_lock_file and takes its lock without waiting. The open
// descriptor, which holds the lock until it is closed, or nothing when
// another process holds it or the file cannot be used (a link, not a regular
// file, another user's, a file system without locks). The descriptor is
// close-on-exec.
std::optional<int> try_lock_desktop_window(const fs::path& data_dir);

// The descriptor through which this process holds the desktop-window lock.
extern std::mutex DESKTOP_WINDOW_LOCK_MUTEX;
extern std::optional<int> DESKTOP_WINDOW_LOCK_FD;

// Keeps `fd` (from try_lock_desktop_window) in DESKTOP_WINDOW_LOCK_FD until
// the process ends, closing a descriptor kept there before.
void hold_desktop_window_lock(int fd);

// The headless start's check: when no process holds the desktop-window lock
// (it could be taken, and is released again at once) the launch mode
// becomes "detached"; otherwise it stays as the desktop application wrote
// it. Returns whether "detached" was written.
bool write_detached_unless_desktop_runs(const fs::path& data_dir);

}  // namespace qz
