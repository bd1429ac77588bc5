#include "core/host/navigation.h"

#include <optional>

#include <re2/re2.h>

#include "core/host/env_file.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace qz {
namespace {

// A first label of "hub" or "hub-" and more: the Hub's names on the local
// network, whatever follows them.
const RE2& hub_host_pattern() {
  // Compiled once; a function-local static is safe under concurrent first
  // calls, and matching with RE2 is safe to share.
  static const RE2 re{"(?i)^hub(-[^.]+)?(\\.|$)"};
  return re;
}

// A name under "localhost" is this machine, served by whichever local
// process holds the port: never a Hub of the local network, whatever its
// first label.
bool is_under_localhost(std::string_view host) { return host.ends_with(".localhost"); }

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

std::uint16_t effective_port(const WebUrl& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : 80;
}

bool same_origin(const WebUrl& a, const WebUrl& b) {
  // The parser drops a port that is its scheme's default, so equal optional
  // ports mean equal ports.
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Whether a view showing `current_url` (empty or unreadable: none) may go to
// `target` when the Hub API listens on `api_port`.
bool navigation_allowed(std::string_view current_url, const WebUrl& target, std::uint16_t api_port) {
  if (target.scheme != "http" && target.scheme != "https") return true;
  if (const std::optional<WebUrl> current = parse_web_url(current_url); current && same_origin(*current, target)) {
    return true;
  }
  if (!target.host || target.host->empty()) return true;

  std::string_view trimmed = *target.host;
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  const std::string host = ascii_lower(trimmed);

  if (!is_under_localhost(host) && RE2::PartialMatch(host, hub_host_pattern())) return true;
  const std::uint16_t port = effective_port(target);
  return is_loopback_host(host) && (port == api_port || port == EXTRA_LOOPBACK_PORT);
}

}  // namespace

bool allow_webview_navigation(std::string_view current_url, std::string_view target_url,
                              const std::function<void(const std::string& url)>& open_in_browser) {
  const std::optional<WebUrl> target = parse_web_url(target_url);
  if (!target) return false;
  if (navigation_allowed(current_url, *target, read_api_port(default_env_path()))) return true;
  if (open_in_browser) {
    try {
      open_in_browser(std::string(target_url));
    } catch (...) {
      // The navigation is refused all the same; a browser that cannot be
      // reached is not the window's problem.
    }
  }
  return false;
}

bool allow_webview_navigation(std::string_view current_url, std::string_view target_url) {
  return allow_webview_navigation(current_url, target_url, [](const std::string& url) {
    // A browser that cannot be started changes nothing: the navigation is
    // refused either way.
    (void)spawn_detached("xdg-open", {url});
  });
}

}  // namespace qz
