#include "core/commands/hub_probe.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <curl/curl.h>

#include "core/docker/docker_access.h"
#include "core/hub_manager/own_hub.h"
#include "core/platform/paths.h"
#include "core/util/curl_handle.h"
#include "core/util/text.h"
#include "core/util/web_url.h"

namespace qz {
namespace {

constexpr long kTimeoutMs = 2500;
constexpr long kMaxRedirects = 10;
// Loopback targets never go through a proxy: the local Hub API must be
// reached directly even when the system names one.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

// Watches the answer heads; the first final one (not 1xx, not a redirect
// curl follows) is the outcome, and the transfer stops there so that the
// body is never waited for.
struct HeadWatch {
  long status = 0;
  bool has_location = false;
  std::optional<long> final_status;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* watch = static_cast<HeadWatch*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    watch->status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
    watch->has_location = false;
  } else if (line.size() >= 9 && ascii_lower(line.substr(0, 9)) == "location:") {
    // Header names are case-insensitive: "LOCATION:" is followed like any.
    watch->has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool informational = watch->status >= 100 && watch->status < 200;
    const bool followed = watch->status >= 300 && watch->status < 400 && watch->has_location;
    if (!informational && !followed) {
      watch->final_status = watch->status;
      return 0;  // stops the transfer: the head is all we need
    }
  }
  return size * count;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

std::string no_proxy_list() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value) + "," + std::string(kLoopback);
  }
  return std::string(kLoopback);
}

// Whether the address reaches this machine, where any local program may be
// the one that answers.
bool is_this_machine_url(const std::string& url) {
  const std::optional<WebUrl> parsed = parse_web_url(url);
  if (!parsed || !parsed->host || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  std::string_view host = *parsed->host;
  while (host.ends_with('.')) host.remove_suffix(1);
  bool local = false;
  switch (parsed->host_kind) {
    case HostKind::domain:
      local = host == "localhost" || host.ends_with(".localhost");
      break;
    case HostKind::ipv4:
      local = host.starts_with("127.") || host == "0.0.0.0";
      break;
    case HostKind::ipv6:
      local = host == "[::1]" || host == "[::]" || host.starts_with("[::ffff:7f") || host.starts_with("[::ffff:127.");
      break;
  }
  return local;
}

}  // namespace

Result<bool> check_hub_status(const std::string& url) {
  CurlEasy curl = new_curl_easy();
  if (!curl) return make_error("Failed to build the HTTP client: libcurl could not be loaded");
  const std::string target = url + "/api/health/live";
  const std::string no_proxy = no_proxy_list();
  HeadWatch watch;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  const bool this_machine = is_this_machine_url(url) && !is_stack_dev_mode();
  long status = 0;
  char* answered_ip = nullptr;
  long answered_port = 0;
  const auto request = [&] {
    const CURLcode outcome = curl_easy_perform(c);
    if (watch.final_status) {
      status = *watch.final_status;
    } else if (outcome == CURLE_OK) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &answered_ip);
    curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &answered_port);
    return status >= 200 && status <= 299;
  };
  // Any answer but a 2xx is the Hub's own unhealthy answer as much as
  // another program's: it voids nothing (only the kernel's witness or a
  // definite listing does, own_hub.h).
  const bool healthy = request();
  if (!healthy) return false;
  if (!this_machine) return true;
  // The address and port the final answer came from: "localhost" may have
  // been reached on ::1, where an engine that publishes on IPv4 alone leaves
  // the port to any other program, and a redirect may have led to another
  // port. Only the Hub's container publishing that port there counts.
  if (answered_ip == nullptr || answered_port < 1 || answered_port > 65535) return false;
  const std::string ip = answered_ip;
  const auto port = static_cast<std::uint16_t>(answered_port);
  // An engine known not to answer is not asked again for each of the start
  // page's checks (one a second while Docker is down): that counts as a
  // listing that did not answer, and the kept answer stands only as the one
  // decision allows (the sockets noted with it still holding the port).
  const OwnHubListing asked = docker_available() ? ask_own_hub_ports() : OwnHubListing{};
  return own_hub_verdict(port, ip, asked, true).hand_over;
}

}  // namespace qz
