// The Portal the Hub talks to: this build's built-in Portal URL, or the
// origin a user or developer wrote into the override file
// "<config>/zorvane.app.hub/portal-url-override". The override is validated
// strictly; a refused one never stops anything: the built-in URL is used and
// the reason travels with the result for the caller to log.
//
// The file is read anew at every call and never written.
//
// portal_override_path and portal_origin are this module's own steps, declared
// here only so that its tests reach them alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

struct PortalEndpoint {
  // The Portal base URL to use: always an origin (scheme "://" host, and
  // ":" port only when it is not the scheme's default), no trailing slash.
  std::string url;
  // The override file, set when it held a URL line (accepted or refused) or
  // could not be read.
  std::optional<fs::path> override_path;
  // Why the override was not used; only ever set with override_path, and
  // then url is the built-in one.
  std::optional<std::string> error;

  friend bool operator==(const PortalEndpoint&, const PortalEndpoint&) = default;
};

// The built-in URL with neither path nor error.
PortalEndpoint default_portal_endpoint();

// Where the override file lives; nothing when no home folder is known.
std::optional<fs::path> portal_override_path();

// The origin of `text` when it is acceptable as a Portal: an absolute URL
// with a DNS name or address as host; https, or http to localhost,
// 127.0.0.1, [::1] or a name ending in ".localhost"; no credentials; no
// path, query or fragment. Otherwise the refusal, worded to follow "the
// override was ignored because ...".
Result<std::string> portal_origin(std::string_view text);

// The endpoint to use now. Never fails: no file, no URL line or no home
// folder give default_portal_endpoint(); an unreadable file or a refused
// URL give the built-in URL with the path and the reason.
PortalEndpoint read_portal_url_override();

}  // namespace qz
