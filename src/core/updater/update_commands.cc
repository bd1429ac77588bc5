/*
 * Carries out the page's update jobs on top of the release check, the manifest reader and the
 * installer. An update goes through fixed stages: mend, check, choose a URL, find the size and
 * digest that belong to it, claim the update flag, install. A stage that fails returns its error
 * and ends the job, so the flag is claimed only for a URL that the release's manifest lists.
 */
#include "core/updater/update_commands.h"

#include "core/updater/desktop_update.h"
#include "core/updater/host_update_guard.h"
#include "core/updater/manifest.h"
#include "core/updater/update_mend.h"
#include "core/updater/update_progress.h"
#include "core/updater/url_checks.h"
#include "core/util/text.h"

namespace qz {

namespace {

struct Expected {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};

// The first installer of the manifest, any platform, whose URL is `url`
// byte for byte.
std::optional<Expected> find_in_manifest(const ManifestJson& manifest, const UpdateEndpoint& endpoint,
                                         const std::string& url) {
  for (const auto& [key, platform] : manifest.platforms.items()) {
    if (!platform.is_object()) continue;
    for (const std::string_view kind : INSTALLER_KINDS) {
      const auto entry = platform.find(std::string(kind));
      if (entry == platform.end()) continue;
      const auto installer = parse_installer_entry(*entry, endpoint);
      // An entry that cannot be parsed is passed over like one with another URL, so it does not
      // hide a match further on.
      if (installer && installer->url == url) return Expected{installer->size, installer->sha256};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<DesktopUpdateCheck> check_desktop_update_blocking(std::string_view running_version) {
  return check_latest_version(running_version, default_update_endpoint(), true);
}

Status perform_desktop_update_blocking(std::string_view running_version, const std::string& requested_url) {
  // Every update mends what a killed one left, whatever it then finds.
  if (Status mended = mend_interrupted_update_here(); !mended) return mended;
  auto check = check_desktop_update(running_version);
  if (!check) return check.error_value();
  // The page's text is used exactly as sent, unless it is blank.
  const std::string url = trim(requested_url).empty() ? check->downloadUrl : requested_url;
  // With no newer release the check leaves downloadUrl empty, so a reinstall works only when the
  // page sends the URL itself.
  if (url.empty()) return make_error("No download URL available for this platform");
  const UpdateEndpoint endpoint = default_update_endpoint();
  if (!url_within_base(endpoint, url)) return make_error("Untrusted download URL");

  Expected expected{check->expectedSize, check->expectedSha256};
  // The size and digest from the check belong to its own URL only. Any other URL, such as a
  // reinstall's or another platform's installer, needs the values from its own manifest entry.
  if (url != check->downloadUrl) {
    auto client = build_update_http_client(endpoint.host, waits().release_document_limit);
    if (!client) return client.error_value();
    auto manifest = fetch_manifest(*client, check->latestVersion, endpoint);
    if (!manifest) return manifest.error_value();
    auto found = find_in_manifest(*manifest, endpoint, url);
    if (!found) return make_error("Download URL not found in release manifest for this version");
    expected = std::move(*found);
  }

  auto claim = try_begin_host_update();
  if (!claim) return claim.error_value();
  // The claim is released when this returns or unwinds.
  const HostUpdateClaim held = std::move(*claim);
  return perform_desktop_update(url, expected.size, expected.sha256, true, check->latestVersion);
}

nlohmann::ordered_json update_progress_json() {
  const auto progress = current_update_progress();
  // Converts to JSON null, not to an empty object.
  if (!progress) return nullptr;
  nlohmann::ordered_json out;
  out["phase"] = progress->phase;
  out["message"] = progress->message;
  return out;
}

}  // namespace qz
