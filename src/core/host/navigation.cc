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

// The host as the rule compares it: without trailing dots, ASCII lower case.
std::string rule_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return ascii_lower(host);
}

// What becomes of one navigation of the window.
enum class NavigationVerdict {
  allow,          // the window goes there
  open_outside,   // refused: the address opens in the user's browser
  to_start_page,  // refused: the window goes back to its start page
};

bool is_web(const WebUrl& url) { return url.scheme == "http" || url.scheme == "https"; }

// A port the Hub answers on: the API's, and the development stack's in its
// own mode.
bool is_hub_port(std::uint16_t port, std::uint16_t api_port) {
  return port == api_port || (port == EXTRA_LOOPBACK_PORT && is_stack_dev_mode());
}

// A loopback web address whose port is not one the Hub answers on.
bool off_hub_loopback(const WebUrl& url, std::uint16_t api_port) {
  if (!is_web(url) || !url.host || !is_loopback_host(rule_host(*url.host))) return false;
  return !is_hub_port(effective_port(url), api_port);
}

// Where a view showing `current_url` (empty or unreadable: none) may go
// when the Hub API listens on `api_port`.
NavigationVerdict navigation_verdict(std::string_view current_url, const WebUrl& target, std::uint16_t api_port) {
  if (!is_web(target)) return NavigationVerdict::allow;
  const std::optional<WebUrl> current = parse_web_url(current_url);
  if (off_hub_loopback(target, api_port)) {
    // The window on that origin now is the old Hub page whose port moved:
    // a reload, or a move inside it, would show what answers there now.
    return current && same_origin(*current, target) ? NavigationVerdict::to_start_page
                                                    : NavigationVerdict::open_outside;
  }
  if (current && same_origin(*current, target)) return NavigationVerdict::allow;
  if (!target.host || target.host->empty()) return NavigationVerdict::allow;

  const std::string host = rule_host(*target.host);
  if (!is_under_localhost(host) && RE2::PartialMatch(host, hub_host_pattern())) return NavigationVerdict::allow;
  return is_loopback_host(host) && is_hub_port(effective_port(target), api_port) ? NavigationVerdict::allow
                                                                                 : NavigationVerdict::open_outside;
}

}  // namespace

bool allow_webview_navigation(std::string_view current_url, std::string_view target_url,
                              const std::function<void(const std::string& url)>& open_in_browser,
                              const std::function<void()>& to_start_page) {
  const std::optional<WebUrl> target = parse_web_url(target_url);
  if (!target) return false;
  const NavigationVerdict verdict = navigation_verdict(current_url, *target, read_api_port(default_env_path()));
  if (verdict == NavigationVerdict::allow) return true;
  try {
    if (verdict == NavigationVerdict::to_start_page) {
      if (to_start_page) to_start_page();
    } else if (open_in_browser) {
      open_in_browser(std::string(target_url));
    }
  } catch (...) {
    // The navigation is refused all the same; a browser that cannot be
    // reached is not the window's problem.
  }
  return false;
}

bool is_off_hub_loopback_page(std::string_view url) {
  const std::optional<WebUrl> page = parse_web_url(url);
  // The file is read only for a loopback page: admission asks at every call.
  if (!page || !is_web(*page) || !page->host || !is_loopback_host(rule_host(*page->host))) return false;
  return off_hub_loopback(*page, read_api_port(default_env_path()));
}

std::optional<std::uint16_t> loopback_page_port(std::string_view url) {
  const std::optional<WebUrl> page = parse_web_url(url);
  if (!page || !is_web(*page) || !page->host || !is_loopback_host(rule_host(*page->host))) return std::nullopt;
  return effective_port(*page);
}

bool allow_webview_navigation(std::string_view current_url, std::string_view target_url) {
  return allow_webview_navigation(current_url, target_url, [](const std::string& url) {
    // A browser that cannot be started changes nothing: the navigation is
    // refused either way.
    (void)spawn_detached("xdg-open", {url});
  });
}

}  // namespace qz
