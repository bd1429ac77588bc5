#include "core/updater/update_check.h"

#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/docker/docker_versions.h"
#include "core/updater/manifest.h"
#include "core/updater/url_checks.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view DEB_IDS[] = {"debian", "ubuntu", "linuxmint", "pop"};
constexpr std::string_view RPM_IDS[] = {"fedora", "rhel", "centos", "rocky", "almalinux"};

bool listed(std::string_view word, std::span<const std::string_view> ids) {
  for (const auto id : ids) {
    if (word == id) return true;
  }
  return false;
}

// The words of a text split at Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string_view rest = trim(text);
  while (!rest.empty()) {
    std::size_t end = 0;
    // Find the next run of white space by trimming char by char.
    while (end < rest.size()) {
      const std::string_view tail = rest.substr(end);
      if (trim_start(tail).size() != tail.size()) break;
      ++end;
    }
    words.emplace_back(rest.substr(0, end));
    rest = trim_start(rest.substr(end));
  }
  return words;
}

}  // namespace

std::string detect_package_format(std::string_view os_release_text) {
  std::vector<std::string> candidates{os_release_value(os_release_text, "ID")};
  for (auto& word : words_of(os_release_value(os_release_text, "ID_LIKE"))) candidates.push_back(std::move(word));
  for (const auto& candidate : candidates) {
    if (listed(candidate, DEB_IDS)) return "deb";
    if (listed(candidate, RPM_IDS)) return "rpm";
  }
  if (find_executable("dpkg") && (find_executable("apt-get") || find_executable("apt"))) return "deb";
  if (find_executable("rpm") && (find_executable("dnf") || find_executable("yum"))) return "rpm";
  return "appimage";
}

bool find_executable(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  std::vector<std::string> folders;
  std::string_view path = path_env != nullptr ? path_env : "";
  for (;;) {
    const auto colon = path.find(':');
    folders.emplace_back(path.substr(0, colon));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  for (const char* fixed : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) folders.emplace_back(fixed);
  for (const auto& folder : folders) {
    std::error_code ec;
    const fs::path candidate = folder.empty() ? fs::path(name) : fs::path(folder) / name;
    if (fs::is_regular_file(candidate, ec)) return true;
  }
  return false;
}

bool is_offered_version(std::string_view version) {
  if (version.empty() || version.size() > MAX_VERSION_TEXT) return false;
  // Build metadata never takes part in the comparison, so only its form is
  // checked; what stands before it must be a release version of its own.
  if (const auto plus = version.find('+'); plus != std::string_view::npos) {
    if (!is_build_metadata(version.substr(plus + 1))) return false;
    version = version.substr(0, plus);
  }
  // The version rules read past white space at either end, so it is refused
  // here: after the whole text, also before a "+".
  if (trim(version) != version || !is_release_version(version)) return false;
  const std::string_view core = version.substr(0, version.find('-'));
  if (version_numbers(core).size() != 3) return false;
  if (const auto dash = version.find('-'); dash != std::string_view::npos) {
    // A pre-release number too large to read would compare as text.
    for (const std::string_view id : split(version.substr(dash + 1), '.')) {
      if (is_numeric_identifier(id) && version_numbers(id).empty()) return false;
    }
  }
  return true;
}

nlohmann::ordered_json update_check_json(const DesktopUpdateCheck& check) {
  nlohmann::ordered_json out;
  out["currentVersion"] = check.currentVersion;
  out["latestVersion"] = check.latestVersion;
  out["downloadUrl"] = check.downloadUrl;
  out["updateAvailable"] = check.updateAvailable;
  if (check.expectedSize) out["expectedSize"] = *check.expectedSize;
  if (check.expectedSha256) out["expectedSha256"] = *check.expectedSha256;
  if (check.packageFormat) out["packageFormat"] = *check.packageFormat;
  return out;
}

Result<DesktopUpdateCheck> check_latest_version(std::string_view current_version, const UpdateEndpoint& endpoint,
                                                bool include_current_installer) {
  // Detected on every check, as on every platform; the macOS build still
  // takes the disk image whatever it finds.
  const std::string os_release = read_file_or_none("/etc/os-release").value_or("");
  const InstallerTarget target{OsFamily::darwin, detect_package_format(is_valid_utf8(os_release) ? os_release : "")};

  auto client = build_update_http_client(endpoint.host, waits().release_document_limit);
  if (!client) return client.error_value();

  auto response = client->get(fmt::format("{}/latest.json", endpoint.base_url));
  if (!response) return with_context("Failed to fetch latest version", response.error_value());
  if (!response->is_success()) {
    return make_error(fmt::format("latest.json returned HTTP {}", status_with_reason(response->status())));
  }
  auto body = response->read_all();
  if (!body) return with_context("Failed to parse latest.json", body.error_value());
  const auto latest_raw = read_latest_document(*body);
  if (!latest_raw || !is_offered_version(strip_leading_v(*latest_raw))) {
    return make_error("Failed to parse latest.json: error decoding response body");
  }

  DesktopUpdateCheck check;
  check.currentVersion = std::string(current_version);
  check.latestVersion = std::string(strip_leading_v(*latest_raw));
  check.updateAvailable = compare_versions(check.latestVersion, current_version) == std::strong_ordering::greater;
  check.packageFormat = "dmg";

  std::optional<PlatformInstaller> installer;
  if (check.updateAvailable) {
    auto manifest = fetch_manifest(*client, check.latestVersion, endpoint);
    if (!manifest) return manifest.error_value();
    installer = select_platform_installer(*manifest, endpoint, target);
  } else if (include_current_installer &&
             compare_versions(current_version, check.latestVersion) != std::strong_ordering::greater) {
    // The same release again, for a reinstall from the page: a manifest
    // that cannot be had only means that no installer is offered.
    if (auto manifest = fetch_manifest(*client, check.latestVersion, endpoint)) {
      installer = select_platform_installer(*manifest, endpoint, target);
    }
  }
  if (installer) {
    check.downloadUrl = installer->url;
    check.expectedSize = installer->size;
    check.expectedSha256 = installer->sha256;
  }
  return check;
}

Result<DesktopUpdateCheck> check_desktop_update(std::string_view current_version) {
  return check_latest_version(current_version, default_update_endpoint(), false);
}

}  // namespace qz
