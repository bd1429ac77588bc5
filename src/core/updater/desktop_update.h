// The desktop self-update: download the installer into a fresh temporary
// folder, check its size, SHA-256 digest and format, copy the bundle of the
// disk image into a staging folder beside the running one, prove there that
// the new program starts, exchange the two bundles in one step while the Hub
// runs and remove the old one, then stop the Hub, relaunch the new program
// and end the process.
//
// It runs wholly on the caller's thread (blocking pool, listener worker or
// the command line's main thread), which holds HOST_UPDATE_IN_PROGRESS. It
// reports its steps only through set_update_progress and logs only failures,
// under "hub.update" in the Hub data folder's log. Until the Hub stop nothing
// installed changes on a failure: the application's path holds the old
// bundle until the exchange puts a proven new one there, the image is
// detached once its mount point is known, the temporary and staging folders
// are gone. An update that cannot be installed here (no bundle, no
// disk-image tool) is refused before anything is downloaded.
//
// One install per bundle at a time, across processes: an update holds the
// bundle's install lock (install_lock.h) from before its download until it
// returns or its process ends, and mends what a killed update left
// (update_mend.h) before it downloads. A second update of the same bundle
// does not wait: it answers at once with UPDATE_ALREADY_INSTALLING, of kind
// transient, and changes nothing. A lock that cannot be taken fails the
// update at once with the line that names the lock file.
//
// download_file_name, has_app_extension, install_place_for,
// mount_point_from_attach_report and perform_desktop_update_at are public
// for its tests alone; no other file of the program calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/updater/install_lock.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Where this program can replace itself: the running program and the
// ".app" bundle that holds it.
struct InstallPlace {
  fs::path program;
  fs::path bundle;
};

// Whether an update can be installed here, asked before anything is
// downloaded by every road into an update (the page's command, the command
// line, the update listener): the running program must lie inside a ".app"
// bundle and the disk-image tool `hdiutil` must be on PATH. Otherwise one
// line that says why and names the releases page. Never logs.
Result<InstallPlace> install_place_here();

// The same rule for a given program path (nothing: its path is unknown).
// Public for its tests.
Result<InstallPlace> install_place_for(const std::optional<fs::path>& program);

// Returns only on failure. On success it starts the new program (1 s
// later, with "--detached" when the launch mode was detached and `from_ui`
// is false) and ends the process with exit status 0. The staged program
// must answer "--version" with `new_version` (leading "v"s and build
// metadata aside) before anything at the application's path changes;
// without one, with a version newer than this build's. Otherwise "The new
// version failed its start check ({}); the installed version was left in
// place". `held`: the bundle's install lock, already taken by the caller
// (take_install_lock_here); without it the update takes it itself.
Status perform_desktop_update(const std::string& download_url, std::optional<std::uint64_t> expected_size,
                              std::optional<std::string> expected_sha256, bool from_ui,
                              std::optional<std::string> new_version = std::nullopt,
                              std::optional<InstallLock> held = std::nullopt);

// The install lock of the running program's bundle, waiting only on this
// process: for a caller that must know before it answers that its update
// will run. Fails as install_place_here or take_install_lock does.
Result<InstallLock> take_install_lock_here();

// perform_desktop_update with the place decided by the caller: an error
// place is refused after the URL check, before anything is downloaded. The
// tests of the download steps give a place in their sandbox.
Status perform_desktop_update_at(const Result<InstallPlace>& place, const std::string& download_url,
                                 std::optional<std::uint64_t> expected_size, std::optional<std::string> expected_sha256,
                                 bool from_ui, std::optional<std::string> new_version = std::nullopt,
                                 std::optional<InstallLock> held = std::nullopt);

// The first half's two steps, public for the download benchmark: the GET of
// `url` streamed into `file` ("Download failed: {}", "Download returned
// HTTP {}", "Download read error: {}", ...), then the size, digest and
// format checks ("Download size mismatch ...", "Manifest SHA-256 checksum
// is invalid", ...). Neither logs. The download stops as soon as more bytes
// than `expected_size` arrive ("Download size mismatch (expected {} bytes,
// got more)"); without a size, past UNDECLARED_INSTALLER_LIMIT.
inline constexpr std::uint64_t UNDECLARED_INSTALLER_LIMIT = std::uint64_t{2} << 30;
Status download_installer(const std::string& url, const fs::path& file, const std::string& host,
                          std::optional<std::uint64_t> expected_size);
Status verify_installer(const fs::path& file, std::optional<std::uint64_t> expected_size,
                        const std::optional<std::string>& expected_sha256);

// The download's file name: the URL's last path segment (query and fragment
// cut off), percent-decoded when it decodes, every character but ASCII
// letters, digits, "-", "." and "_" made "_"; "update.bin" when no "."
// remains. Public for its tests.
std::string download_file_name(std::string_view download_url);

// The mount point in `hdiutil attach -plist` output: the first trimmed line
// beginning "<string>/Volumes/", its tags removed. Public for its tests.
std::optional<std::string> mount_point_from_attach_report(std::string_view report);

// Whether the last component's extension is exactly "app" (not a leading
// dot, byte for byte, valid UTF-8). Public for its tests.
bool has_app_extension(const fs::path& path);

// The bundle to replace: the first ancestor of `program` with the "app"
// extension; nothing when there is none (an update then never installs
// anywhere else). The mend looks beside it too.
std::optional<fs::path> enclosing_app_bundle(const fs::path& program);

// Copies a folder tree: folders made anew, files (links followed) copied with
// their permission bits. A link to a folder fails with "copy failed: {}".
// The first failure ends the copy.
Status copy_dir_recursive(const fs::path& from, const fs::path& to);

}  // namespace qz
