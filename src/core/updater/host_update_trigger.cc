#include "core/updater/host_update_trigger.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/platform/paths.h"
#include "core/updater/listener_token.h"
#include "core/util/curl_handle.h"
#include "core/util/text.h"

namespace qz {
namespace {

constexpr long kRequestLimitMs = 10000;

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Set once the status line has come in: a failure after it is one of
// reading the answer, not of reaching the listener.
std::size_t note_header(char*, std::size_t size, std::size_t count, void* seen) {
  *static_cast<bool*>(seen) = true;
  return size * count;
}

// A header value may not hold control characters; such a token is refused
// here rather than sent as a broken header.
bool fits_header_value(std::string_view token) {
  for (const unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string decoded_body(std::string body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
  return utf8_lossy(body);
}

}  // namespace

Result<std::string> trigger_host_update(const fs::path& data_dir, std::string_view base_url) {
  Result<std::string> token = read_update_listener_token(data_dir);
  if (!token) return token.error_value();
  if (!fits_header_value(*token)) {
    return make_error("Host update listener unavailable: the token is not a valid header value");
  }

  CurlEasy curl = new_curl_easy();
  if (!curl) return make_error("HTTP client: the HTTP library could not be initialised");
  const std::string url = fmt::format("{}/update", base_url);
  const std::string auth = fmt::format("Authorization: Bearer {}", *token);
  CurlList headers(curl_slist_append(nullptr, auth.c_str()));
  if (!headers) return make_error("HTTP client: out of memory");

  char error_text[CURL_ERROR_SIZE] = {};
  std::string body;
  bool answered = false;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The listener is on this machine: a proxy from the environment must
  // never see the token.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, note_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answered);
  const CURLcode done = curl_easy_perform(c);
  if (done != CURLE_OK) {
    const std::string why = error_text[0] != '\0' ? std::string(error_text) : fmt::format("curl error {}", +done);
    if (answered) return make_error(fmt::format("Failed to read listener response: {}", why));
    return make_error(fmt::format("Host update listener unavailable: {}", why));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string text = decoded_body(std::move(body));
  if (status >= 200 && status <= 299) return text;
  return make_error(std::move(text));
}

Result<std::string> trigger_host_update_blocking() {
  return trigger_host_update(hub_data_dir(), UPDATE_LISTENER_BASE_URL);
}

}  // namespace qz
