#include "core/updater/update_cli.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/platform/app_binary.h"
#include "core/platform/build_settings.h"
#include "core/updater/desktop_update.h"
#include "core/updater/host_update_guard.h"
#include "core/updater/update_check.h"
#include "core/updater/update_mend.h"
#include "core/util/text.h"

namespace qz {

namespace {

// The platform key of this build's installers.
constexpr std::string_view PLATFORM_KEY = "darwin-x86_64";

}  // namespace

std::string release_page_link(std::string_view latest_version) {
  std::string_view version = trim(latest_version);
  while (version.starts_with('v')) version.remove_prefix(1);
  const bool tag_safe = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (!tag_safe) return std::string(RELEASES_PAGE_URL);
  return fmt::format("{}/tag/v{}", RELEASES_PAGE_URL, version);
}

Result<int> run_update_cli(bool check) {
  const std::string current = build_version();
  // Every update mends what a killed one left, whatever it then finds; a
  // lock that cannot be taken stops it here, before it says anything else.
  if (!check) {
    if (Status mended = mend_interrupted_update_here(); !mended) return mended.error_value();
  }
  auto found = check_desktop_update(current);
  if (!found) return found.error_value();
  if (check) return found->updateAvailable ? 1 : 0;
  if (!found->updateAvailable) {
    fmt::print("Already on latest version ({})\n", current);
    return 0;
  }
  if (found->downloadUrl.empty()) {
    return make_error(
        fmt::format("Update {} is available but has no {} installer for this platform ({}). "
                    "Download it from {}",
                    found->latestVersion, found->packageFormat.value_or("unknown"), PLATFORM_KEY,
                    release_page_link(found->latestVersion)));
  }
  // Refused before anything is downloaded or announced: one line that says
  // where the release can be had instead.
  if (auto place = install_place_here(); !place) return place.error_value();
  fmt::print("Updating from {} to {}…\n", current, found->latestVersion);
  // Printed before anything is downloaded, so it stands also above a failure.
  std::fflush(stdout);
  auto claim = try_begin_host_update();
  if (!claim) return claim.error_value();
  const HostUpdateClaim held = std::move(*claim);
  Status updated = perform_desktop_update(found->downloadUrl, found->expectedSize, found->expectedSha256, false,
                                          found->latestVersion);
  if (updated) return 0;
  return updated.error_value();
}

}  // namespace qz
