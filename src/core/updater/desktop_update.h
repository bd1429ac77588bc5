// The desktop self-update: download the installer into a fresh temporary
// folder, check its size, SHA-256 digest and format, install the bundle of
// the disk image beside the running one and swap it in while the Hub runs,
// then stop the Hub, relaunch the new program and end the process.
//
// It runs wholly on the caller's thread (blocking pool, listener worker or
// the command line's main thread), which holds HOST_UPDATE_IN_PROGRESS. It
// reports its steps only through set_update_progress and logs only failures,
// under "hub.update" in the Hub data folder's log. Until the Hub stop nothing
// installed changes on a failure: the old bundle stays as it was, the image
// is detached once its mount point is known, the temporary folder is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Returns only on failure, with the failure text. On success it starts the
// new program (1 s later, with "--detached" when the launch mode was
// detached and `from_ui` is false) and ends the process with exit status 0.
std::string perform_desktop_update(const std::string& download_url, std::optional<std::uint64_t> expected_size,
                                   std::optional<std::string> expected_sha256, bool from_ui);

// The first half's two steps, public for the download benchmark: the GET of
// `url` streamed into `file` ("Download failed: {}", "Download returned
// HTTP {}", "Download read error: {}", ...), then the size, digest and
// format checks ("Download size mismatch ...", "Manifest SHA-256 checksum
// is invalid", ...). Neither logs.
Status download_installer(const std::string& url, const fs::path& file, const std::string& host);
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

// The bundle to replace: the first ancestor of `executable` with the "app"
// extension, else "/Applications/<source bundle name>"; "Invalid app name"
// when that is needed and the source has no name. Public for its tests.
Result<fs::path> target_bundle_for(const std::optional<fs::path>& executable, const fs::path& source_bundle);

// Copies the folder `from` into `to` with /usr/bin/ditto, or, when that is
// missing or fails, with copy_dir_recursive.
Status copy_app_bundle_with_ditto(const fs::path& from, const fs::path& to);

// Copies a folder tree: folders made anew, files (links followed) copied with
// their permission bits. A link to a folder fails with "copy failed: {}".
// The first failure ends the copy.
Status copy_dir_recursive(const fs::path& from, const fs::path& to);

}  // namespace qz
