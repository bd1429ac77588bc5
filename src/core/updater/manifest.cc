/*
 * Turns the text of release documents into a version and an installer for one platform. Bodies go
 * through parse_strict, which counts the decisive top-level names while parsing; the readers then
 * accept either an object or an array with the same values by position. fetch_manifest checks its
 * URL before any request and the version after reading, and turns an unreadable document into an
 * error text. select_platform_installer works on the platforms value so obtained and checks the
 * URL of an entry before giving it out.
 */
#include "core/updater/manifest.h"

#include <fmt/format.h>

#include "core/updater/url_checks.h"
#include "core/util/json_depth.h"

namespace qz {

namespace {

// The second half of the platform key, as in "linux-x86_64"; it is fixed here and not asked of the
// machine.
constexpr std::string_view ARCH = "x86_64";

// How often a top-level member name occurs (the parser itself keeps the last
// of two equal names silently).
struct TopLevelKeys {
  int version = 0;
  int platforms = 0;
};

// The parsed value, or a discarded one when the text is not one JSON value
// with nothing but JSON white space around it.
nlohmann::json parse_strict(std::string_view body, TopLevelKeys* keys) {
  // The parser would skip a byte-order mark; a document may not begin with one.
  if (body.starts_with("\xEF\xBB\xBF")) return nlohmann::json::value_t::discarded;
  // The names of the outermost object arrive with depth 1. In
  // {"version":"1","platforms":{"version":"2"}} the inner name has depth 2, so version is counted
  // once. The callback returns true throughout, since false would drop the value from the result.
  return parse_json_bounded(body, [keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (name == "version") ++keys->version;
      if (name == "platforms") ++keys->platforms;
    }
    return true;
  });
}

// A size only as a whole number written without fraction or exponent that
// fits 64 bits unsigned.
std::optional<std::uint64_t> usable_size(const nlohmann::json& value) {
  // The parser stores 12 as unsigned, -1 as signed, and 12.0, 1e3 or a number beyond 64 bits as
  // floating point, so the last three yield nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

// "vv1.2" gives "1.2", "V1.2" stays as it is and "v" gives an empty text. The result points into
// the argument's characters and must not outlive them.
std::string_view strip_leading_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

std::optional<ManifestJson> read_manifest_document(std::string_view body) {
  TopLevelKeys keys;
  nlohmann::json doc = parse_strict(body, &keys);
  if (doc.is_discarded()) return std::nullopt;
  nlohmann::json version;
  nlohmann::json platforms;
  if (doc.is_object()) {
    // A count of 2 means a repeated name, of which the parser would have kept the last. A count of
    // 0 must stop here too, because operator[] on a missing name would insert a null.
    if (keys.version != 1 || keys.platforms != 1) return std::nullopt;
    version = doc["version"];
    platforms = doc["platforms"];
  } else if (doc.is_array() && doc.size() == 2) {
    // In the array form the position stands for the name: version first, then platforms. The key
    // counts say nothing here.
    version = doc[0];
    platforms = doc[1];
  } else {
    return std::nullopt;
  }
  if (!version.is_string() || !platforms.is_object()) return std::nullopt;
  // It could never equal the version asked for, and the mismatch would quote it whole.
  if (version.get_ref<const std::string&>().size() > MAX_VERSION_TEXT) return std::nullopt;
  return ManifestJson{version.get<std::string>(), std::move(platforms)};
}

std::optional<std::string> read_latest_document(std::string_view body) {
  TopLevelKeys keys;
  const nlohmann::json doc = parse_strict(body, &keys);
  if (doc.is_object()) {
    // The count comes first: doc is const, and operator[] on a const object requires that the name
    // exists.
    if (keys.version != 1 || !doc["version"].is_string()) return std::nullopt;
    return doc["version"].get<std::string>();
  }
  if (doc.is_array() && doc.size() == 1 && doc[0].is_string()) return doc[0].get<std::string>();
  return std::nullopt;
}

Result<ManifestJson> fetch_manifest(const UpdateHttpClient& client, std::string_view version,
                                    const UpdateEndpoint& endpoint) {
  const std::string_view wanted = strip_leading_v(version);
  const std::string url = fmt::format("{}/v{}/manifest.json", endpoint.base_url, wanted);
  // The version is the caller's text and becomes part of the URL, so the finished URL is checked
  // before anything is requested.
  if (!url_within_base(endpoint, url)) return make_error("Untrusted manifest URL");
  auto response = client.get(url);
  if (!response) return with_context("Failed to fetch manifest", response.error_value());
  if (!response->is_success()) {
    return make_error(fmt::format("manifest returned HTTP {}", status_with_reason(response->status())));
  }
  auto body = response->read_all();
  if (!body) return with_context("Failed to parse manifest", body.error_value());
  auto manifest = read_manifest_document(*body);
  if (!manifest) return make_error("Failed to parse manifest: error decoding response body");
  const std::string_view got = strip_leading_v(manifest->version);
  // Both sides have lost their leading "v"s, so a document saying "v1.4.0" answers a request for
  // "1.4.0". Beyond that the texts must be equal: "1.4" does not match "1.4.0".
  if (got != wanted) return make_error(fmt::format("Manifest version mismatch (expected {}, got {})", wanted, got));
  // `got` points into the manifest's version, so it must not be used after this move.
  return std::move(*manifest);
}

std::optional<PlatformInstaller> parse_installer_entry(const nlohmann::json& entry, const UpdateEndpoint& endpoint) {
  if (!entry.is_object()) return std::nullopt;
  const auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return std::nullopt;
  PlatformInstaller installer{url->get<std::string>(), std::nullopt, std::nullopt};
  if (!url_within_base(endpoint, installer.url) || !installer_url_names_a_file(installer.url)) return std::nullopt;
  // From here on nothing rejects the entry: an unusable size or digest stays empty, and a caller
  // cannot tell it from one that was absent.
  if (const auto size = entry.find("size"); size != entry.end()) installer.size = usable_size(*size);
  if (const auto sha = entry.find("sha256"); sha != entry.end() && sha->is_string()) {
    installer.sha256 = normalize_sha256(sha->get_ref<const std::string&>());
  }
  return installer;
}

std::optional<PlatformInstaller> select_platform_installer(const ManifestJson& manifest, const UpdateEndpoint& endpoint,
                                                           const InstallerTarget& target) {
  std::string_view os;
  switch (target.os_family) {
    case OsFamily::darwin:
      os = "darwin";
      break;
    case OsFamily::windows:
      os = "windows";
      break;
    case OsFamily::linux:
      os = "linux";
      break;
    case OsFamily::none:
      return std::nullopt;
  }
  const auto platform = manifest.platforms.find(fmt::format("{}-{}", os, ARCH));
  if (platform == manifest.platforms.end() || !platform->is_object()) return std::nullopt;
  const auto entry = [&](std::string_view kind) -> std::optional<PlatformInstaller> {
    const auto found = platform->find(std::string(kind));
    if (found == platform->end()) return std::nullopt;
    return parse_installer_entry(*found, endpoint);
  };
  switch (target.os_family) {
    case OsFamily::darwin:
      return entry("dmg");
    case OsFamily::windows: {
      // An exe entry that is present but unusable, for instance with a URL outside the base, also
      // falls through to the msi.
      if (auto exe = entry("exe")) return exe;
      return entry("msi");
    }
    case OsFamily::linux:
      // The format serves as the member name unchanged, so an unknown one finds no entry.
      return entry(target.package_format);
    case OsFamily::none:
      // The first switch has already returned for this value.
      break;
  }
  return std::nullopt;
}

}  // namespace qz
