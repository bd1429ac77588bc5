// Release documents: the manifest of one release ("v<version>/manifest.json"
// under the release server) with the installers of each platform, and the
// latest-release document ("latest.json"). Reading is strict at the top
// level (one value, the required members once each) and lenient below the
// platform key, where a malformed entry only yields no installer. Nothing
// here logs or keeps state; fetch_manifest blocks on the network.
//
// read_manifest_document is public for its tests alone; no other file of the
// program calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/updater/release_client.h"
#include "core/util/result.h"

namespace qz {

struct ManifestJson {
  std::string version;       // as written in the document
  nlohmann::json platforms;  // an object: platform key -> anything
};

// One usable installer: a URL on the release server, with the digest
// (normalised) and the size when the entry had usable ones.
struct PlatformInstaller {
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  bool operator==(const PlatformInstaller&) const = default;
};

enum class OsFamily { darwin, windows, linux, none };

struct InstallerTarget {
  OsFamily os_family = OsFamily::darwin;
  std::string package_format;  // "deb", "rpm" or "appimage"; looked at for linux only
};

// The longest version text a release document may carry: longer is no
// release's version, and no message ever quotes more than this of one.
inline constexpr std::size_t MAX_VERSION_TEXT = 256;

// The installer kinds, in the order a search through a platform takes them.
inline constexpr std::string_view INSTALLER_KINDS[] = {"dmg", "exe", "msi", "deb", "rpm", "appimage"};

// GET "<base>/v<version>/manifest.json" (leading "v"s of `version` dropped)
// and read it. Errors: "Untrusted manifest URL", "Failed to fetch manifest:
// {}", "manifest returned HTTP {}", "Failed to parse manifest: {}",
// "Manifest version mismatch (expected {}, got {})".
Result<ManifestJson> fetch_manifest(const UpdateHttpClient& client, std::string_view version,
                                    const UpdateEndpoint& endpoint);

// A manifest body by the reading rules; nothing when it breaks one (a
// `version` longer than MAX_VERSION_TEXT bytes included). Public for its
// tests.
std::optional<ManifestJson> read_manifest_document(std::string_view body);

// The `version` of a latest.json body; nothing when the document is not
// one. Public for its tests.
std::optional<std::string> read_latest_document(std::string_view body);

// One installer entry; nothing when its url is missing, not a string, not
// on the release server or names no file (installer_url_names_a_file). An
// unusable size or digest is left out.
std::optional<PlatformInstaller> parse_installer_entry(const nlohmann::json& entry, const UpdateEndpoint& endpoint);

// This computer's installer: "darwin-x86_64" -> "dmg" on this build.
std::optional<PlatformInstaller> select_platform_installer(const ManifestJson& manifest, const UpdateEndpoint& endpoint,
                                                           const InstallerTarget& target);

// The text with every leading lower-case "v" removed.
std::string_view strip_leading_v(std::string_view version);

}  // namespace qz
