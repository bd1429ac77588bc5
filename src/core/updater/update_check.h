// The update check: is a desktop release newer than the running one on the
// release server, and which installer would replace it. Blocks on at most
// two requests (latest.json, one manifest); logs nothing, writes nothing,
// caches nothing. Any thread but a runtime worker.
//
// detect_package_format, find_executable and is_offered_version are public for
// its tests alone; no other file of the program calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/updater/release_client.h"
#include "core/util/result.h"

namespace qz {

struct DesktopUpdateCheck {
  std::string currentVersion;
  std::string latestVersion;
  std::string downloadUrl;  // empty: no installer for this computer
  bool updateAvailable = false;
  std::optional<std::uint64_t> expectedSize;
  std::optional<std::string> expectedSha256;
  std::optional<std::string> packageFormat;
};

// The record as the page receives it: members in field order, an absent
// optional member left out.
nlohmann::ordered_json update_check_json(const DesktopUpdateCheck& check);

// Reads latest.json under the endpoint and, when the latest release is newer
// (or, with `include_current_installer`, not older), its manifest. Errors:
// "HTTP client error: {}", "Failed to fetch latest version: {}",
// "latest.json returned HTTP {}", "Failed to parse latest.json: {}" (also
// for a version that is_offered_version refuses) and, for
// a newer release, the manifest's texts.
Result<DesktopUpdateCheck> check_latest_version(std::string_view current_version, const UpdateEndpoint& endpoint,
                                                bool include_current_installer);

// Whether latest.json's version (its leading "v"s removed) is one a release
// can have: MAJOR.MINOR.PATCH with an optional pre-release and optional build
// metadata ("+" and dot-separated non-empty identifiers of ASCII letters,
// digits and "-"), no white space, every number within what the version
// comparison reads (32 bits), at most MAX_VERSION_TEXT bytes. Anything else
// would compare as some other version (a dropped part reads as 0) or be
// quoted at any length, so the check refuses the document as unreadable.
// Public for its tests.
bool is_offered_version(std::string_view version);

// check_latest_version against this build's release server, without the
// installer of a release that is not newer.
Result<DesktopUpdateCheck> check_desktop_update(std::string_view current_version);

// "deb", "rpm" or "appimage" from an os-release text, then from the package
// programs found; public for its tests.
std::string detect_package_format(std::string_view os_release_text);

// A regular file of that name (links followed) in a PATH entry (an empty
// entry: the working directory) or in /usr/bin, /bin, /usr/sbin, /sbin.
bool find_executable(std::string_view name);

}  // namespace qz
