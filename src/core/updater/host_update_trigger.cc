#include "core/updater/host_update_trigger.h"

#include <memory>
#include <optional>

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

enum class Charset { utf8, utf16le, utf16be, windows1252 };

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

std::string from_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  const auto unit_at = [&](std::size_t i) -> char32_t {
    const auto lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
    return (char32_t{hi} << 8) | lo;
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size()) {
      const char32_t next = unit_at(i);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A lone surrogate is no character.
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  // An odd byte at the end is half a unit.
  if (i < bytes.size()) append_utf8(out, kReplacement);
  return out;
}

// windows-1252 where it differs from Latin-1 (0x80 to 0x9F); labels for
// Latin-1 and ASCII mean this encoding on the web, and so here.
constexpr char32_t kWindows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string from_windows1252(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

// The charset parameter of a Content-Type value: nothing when there is
// none or it names an encoding not read here.
std::optional<Charset> charset_of(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view param =
        content_type.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    start = end;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || ascii_lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    const std::string name = ascii_lower(trim(value));
    if (name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8") return Charset::utf8;
    if (name == "utf-16le" || name == "utf-16") return Charset::utf16le;
    if (name == "utf-16be") return Charset::utf16be;
    if (name == "iso-8859-1" || name == "latin1" || name == "l1" || name == "us-ascii" || name == "ascii" ||
        name == "windows-1252" || name == "cp1252") {
      return Charset::windows1252;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The reply body as text: decoded by the charset parameter of the reply's
// Content-Type (UTF-8, UTF-16LE/BE, or Latin-1 and ASCII read as
// windows-1252; UTF-8 when it names none or another), unless a byte-order
// mark (UTF-8, UTF-16LE, UTF-16BE) names the encoding, which wins and is
// dropped. Bytes that decode to nothing become U+FFFD.
std::string decode_listener_reply(std::string_view content_type, std::string_view body) {
  // A byte-order mark names the encoding whatever the header says.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return from_utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return from_utf16(body.substr(2), false);
  switch (charset_of(content_type).value_or(Charset::utf8)) {
    case Charset::utf16le:
      return from_utf16(body, true);
    case Charset::utf16be:
      return from_utf16(body, false);
    case Charset::windows1252:
      return from_windows1252(body);
    case Charset::utf8:
      break;
  }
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
  char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  std::string text = decode_listener_reply(content_type != nullptr ? content_type : "", body);
  if (status >= 200 && status <= 299) return text;
  // 409: another process installs an update now, which passes by itself.
  return make_error(std::move(text), status == 409 ? ErrorKind::transient : ErrorKind::other);
}

Result<std::string> trigger_host_update_blocking() {
  return trigger_host_update(hub_data_dir(), UPDATE_LISTENER_BASE_URL);
}

}  // namespace qz
