#include "core/error_reporting/dsn.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/util/text.h"

namespace qz {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part, or empty when the URL has none.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The path before the project id with runs of "/" made single and no "/"
// at the end: "host//42" or "host/prefix//42" must not post to "//api/…",
// which a server routes elsewhere or refuses.
std::string prefix_without_empty_segments(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Result<Dsn> parse_dsn(std::string_view text) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return make_error("out of memory");
  const std::string owned(text);
  if (owned.empty()) return make_error("empty DSN");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
    return make_error(fmt::format("invalid URL ({})", curl_url_strerror(rc)));
  }

  Dsn dsn;
  dsn.scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return make_error(fmt::format("unsupported scheme \"{}\"", dsn.scheme));
  }
  dsn.public_key = url_part(url.get(), CURLUPART_USER);
  if (dsn.public_key.empty()) return make_error("missing public key");
  dsn.secret_key = url_part(url.get(), CURLUPART_PASSWORD);
  dsn.host = url_part(url.get(), CURLUPART_HOST);
  if (dsn.host.empty()) return make_error("missing host");
  dsn.port = url_part(url.get(), CURLUPART_PORT);

  const std::string path = url_part(url.get(), CURLUPART_PATH);
  const std::size_t slash = path.rfind('/');
  const std::string id = slash == std::string::npos ? path : path.substr(slash + 1);
  if (id.empty()) return make_error("missing project id");
  if (!all_digits(id)) return make_error("invalid project id");
  dsn.project_id = id;
  dsn.path_prefix = slash == std::string::npos ? std::string() : prefix_without_empty_segments(path.substr(0, slash));
  return dsn;
}

std::string envelope_url(const Dsn& dsn) {
  std::string url = dsn.scheme + "://" + dsn.host;
  if (!dsn.port.empty()) url += ":" + dsn.port;
  url += dsn.path_prefix;
  url += "/api/" + dsn.project_id + "/envelope/";
  return url;
}

std::string auth_header_value(const Dsn& dsn, std::string_view client_name) {
  // The header's name and keys are fixed by the ingest protocol.
  std::string value =
      fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name, dsn.public_key);
  if (!dsn.secret_key.empty()) value += ", sentry_secret=" + dsn.secret_key;
  return value;
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = ascii_lower(host);
  if (lower == "localhost" || lower == "[::1]" || lower == "::1") return true;
  if (lower.starts_with("127.")) {
    // Four decimal groups, the first 127.
    int dots = 0;
    for (const char c : lower) {
      if (c == '.') {
        ++dots;
      } else if (c < '0' || c > '9') {
        return false;
      }
    }
    return dots == 3;
  }
  return false;
}

}  // namespace qz
