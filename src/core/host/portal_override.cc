#include "core/host/portal_override.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/host/env_file.h"
#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/web_url.h"

namespace qz {
namespace {

constexpr std::string_view kOverrideFileName = "portal-url-override";

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every dot-separated label non-empty and of letters, digits, "-" and "_":
// so no leading or trailing dot and no two dots in a row.
bool is_dns_name(std::string_view host) {
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_dns_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool is_loopback_host(std::string_view host) {
  const std::string h = ascii_lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h.ends_with(".localhost");
}

PortalEndpoint ignored(fs::path path, std::string error) {
  PortalEndpoint endpoint = default_portal_endpoint();
  endpoint.override_path = std::move(path);
  endpoint.error = std::move(error);
  return endpoint;
}

}  // namespace

PortalEndpoint default_portal_endpoint() { return PortalEndpoint{std::string(PORTAL_URL), std::nullopt, std::nullopt}; }

std::optional<fs::path> portal_override_path() {
  const fs::path config = app_config_dir();
  if (config.empty() || config == ".") return std::nullopt;
  return config / APP_IDENTIFIER / kOverrideFileName;
}

namespace {

// The URL line of the override file: the first line that is neither blank
// nor a "#" comment after trimming, trimmed, without one pair of surrounding
// double or else single quotes, trimmed again. Nothing when there is none.
std::optional<std::string> portal_override_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    if (!line.empty() && !line.starts_with('#')) return std::string(trim(strip_quotes(line)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> portal_origin(std::string_view text) {
  const std::optional<WebUrl> url = parse_web_url(text);
  if (!url) return make_error(fmt::format("it is not an absolute URL (expected e.g. {})", PORTAL_URL_EXAMPLE));
  if (!url->host || url->host->empty()) return make_error("it has no host");
  if (url->host_kind == HostKind::domain && !is_dns_name(*url->host)) {
    return make_error("its host is not a DNS name (letters, digits, hyphens, and dots, with no trailing dot)");
  }
  if (url->scheme == "http") {
    if (!is_loopback_host(*url->host))
      return make_error("it must use https; plain http is accepted only for localhost");
  } else if (url->scheme != "https") {
    return make_error(fmt::format("it must use https, not {}", url->scheme));
  }
  if (!url->username.empty() || !url->password.empty()) return make_error("it must not contain credentials");
  if (url->path != "/" || url->query || url->fragment) {
    return make_error("it must be a bare origin with no path, query, or fragment");
  }
  return url->origin();
}

PortalEndpoint read_portal_url_override() {
  const std::optional<fs::path> path = portal_override_path();
  if (!path) return default_portal_endpoint();
  const Result<std::string> read = read_file(*path);
  if (!read.ok()) {
    if (read.kind() == ErrorKind::not_found) return default_portal_endpoint();
    return ignored(*path, fmt::format("the file could not be read ({})", read.error()));
  }
  if (!is_valid_utf8(*read)) {
    return ignored(*path, "the file could not be read (stream did not contain valid UTF-8)");
  }
  const std::optional<std::string> line = portal_override_line(*read);
  if (!line) return default_portal_endpoint();
  Result<std::string> origin = portal_origin(*line);
  if (!origin) return ignored(*path, origin.error());
  return PortalEndpoint{std::move(origin.value()), *path, std::nullopt};
}

}  // namespace qz
