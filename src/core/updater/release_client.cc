#include "core/updater/release_client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/platform/build_settings.h"
#include "core/util/curl_handle.h"
#include "core/util/text.h"

namespace qz {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view DECODE_ERROR = "error decoding response body";
constexpr std::size_t MAX_DOCUMENT_BYTES = 16u << 20;

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// One part of a URL through libcurl's parser; nothing when it has none.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(h.get(), CURLUPART_SCHEME);
  auto host = url_part(h.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return UrlParts{ascii_lower(*scheme), *host};
}

// `location` resolved against `base`, as a browser would; nothing when it
// does not make a URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(h.get(), CURLUPART_URL);
}

// A shortenable wait in whole seconds, at least one: libcurl's low-speed
// check counts in them, and the average check keeps to the same unit so that
// both texts name whole seconds.
long whole_seconds(Millis wait) { return std::max(1L, static_cast<long>((wait.count() + 999) / 1000)); }

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect rule: follow to `target` (already resolved) only when its
// host equals `host` letter case aside, it keeps https when `from` was https,
// and fewer than six URLs (`requested`, the current one included) have been
// requested in this chain.
bool same_host_redirect_policy(std::string_view host, std::string_view from, std::string_view target,
                               std::size_t requested) {
  const auto to = parse_url(target);
  if (!to) return false;
  if (!iequals_ascii(to->host, host)) return false;
  const auto origin = parse_url(from);
  // Never from an encrypted request to a plain one.
  if (to->scheme != "https" && (!origin || origin->scheme == "https")) return false;
  if (to->scheme != "https" && to->scheme != "http") return false;
  return requested < 6;
}

}  // namespace

// One request in flight on its own multi handle, driven by the caller's
// thread: nothing runs between the caller's calls, so the body waits in the
// socket until it is read.
struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string url;
  Millis limit{0};

  int status = 0;
  bool head_done = false;
  std::string location;

  // Body bytes curl handed over and the caller has not read yet. It holds
  // what one drive of the transfer delivered, so its size does not depend on
  // the size of the body.
  std::string pending;
  std::size_t pending_at = 0;

  bool finished = false;
  CURLcode result = CURLE_OK;

  // The low-speed floor this transfer runs under, for the text of a stall.
  long stall_floor = 0;
  long stall_seconds = 0;

  // The floor over the whole transfer: from average_seconds after `started`
  // on, the body bytes so far must average average_floor a second.
  Clock::time_point started;
  long average_floor = 0;
  long average_seconds = 0;
  bool too_slow = false;

  // Every body byte libcurl has handed over, and the most it may hand over.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> body_limit;
  bool over_limit = false;

  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new response head (after a 1xx interim one as well).
      t->status = 0;
      t->location.clear();
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        const std::string_view code = line.substr(space + 1, 3);
        if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          t->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
      }
    } else if (line.size() > 9 && iequals_ascii(line.substr(0, 9), "location:")) {
      t->location = std::string(trim(line.substr(9)));
    } else if (trim(line).empty() && t->status >= 200) {
      t->head_done = true;
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::uint64_t n = size * count;
    if (t->body_limit && n > *t->body_limit - std::min(t->received, *t->body_limit)) {
      // A short count makes libcurl abort the transfer at once: a body past
      // its bound is never written anywhere, however long it goes on.
      t->over_limit = true;
      return 0;
    }
    t->received += n;
    if (t->pending_at == t->pending.size()) {
      t->pending.clear();
      t->pending_at = 0;
    }
    t->pending.append(data, size * count);
    return size * count;
  }

  // libcurl calls it while it drives the transfer, at least once a second
  // while it waits for data. A nonzero answer ends the transfer with
  // CURLE_ABORTED_BY_CALLBACK.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    const auto ran = std::chrono::duration_cast<Millis>(Clock::now() - t->started).count();
    if (ran < t->average_seconds * 1000) return 0;
    // received / (ran / 1000) < floor, without a division; both products
    // stay inside 64 bits for bodies below petabytes and runs of years.
    if (t->received * 1000 >= static_cast<std::uint64_t>(t->average_floor) * static_cast<std::uint64_t>(ran)) {
      return 0;
    }
    t->too_slow = true;
    return 1;
  }

  // Runs the transfer until `done()` holds or it ends; false when `deadline`
  // passed first.
  template <typename Done>
  bool drive(Done done, Clock::time_point deadline) {
    // Nothing more is taken from the socket while the caller still has data
    // to read: the buffer then never holds more than one drive's worth.
    if (done() || finished) return true;
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (done() || finished) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // Woken by socket activity; the bound only keeps the deadline exact.
      const auto wait = std::chrono::duration_cast<Millis>(deadline - now).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::url() const { return transfer_->url; }

Result<std::size_t> HttpResponse::read_some(char* buffer, std::size_t capacity) {
  Transfer& t = *transfer_;
  const auto has_data = [&t] { return t.pending_at < t.pending.size(); };
  if (!t.drive(has_data, Clock::now() + t.limit)) {
    return make_error("error reading a body from connection: operation timed out");
  }
  if (!has_data()) {
    // libcurl is given no other time limit, and the head has arrived: a
    // time-out here is the low-speed floor.
    if (t.result == CURLE_OPERATION_TIMEDOUT) {
      return make_error(
          fmt::format("transfer stalled: fewer than {} bytes/s for {} s", t.stall_floor, t.stall_seconds));
    }
    if (t.result == CURLE_ABORTED_BY_CALLBACK && t.too_slow) {
      return make_error(
          fmt::format("transfer too slow: fewer than {} bytes/s on average since it began (checked after {} s)",
                      t.average_floor, t.average_seconds));
    }
    if (t.result != CURLE_OK) {
      return make_error(fmt::format("error reading a body from connection: {}", curl_easy_strerror(t.result)));
    }
    return std::size_t{0};
  }
  const std::size_t n = std::min(capacity, t.pending.size() - t.pending_at);
  std::copy_n(t.pending.data() + t.pending_at, n, buffer);
  t.pending_at += n;
  return n;
}

bool HttpResponse::body_over_limit() const { return transfer_->over_limit; }

Result<std::string> HttpResponse::read_all() {
  Transfer& t = *transfer_;
  std::string body = t.pending.substr(t.pending_at);
  t.pending.clear();
  t.pending_at = 0;
  // Documents are small: the whole of one is collected in the transfer's
  // buffer, within one limit counted from here. A body past the bound is no
  // release document and is not read on.
  const auto too_long = [&t, &body] { return body.size() + t.pending.size() > MAX_DOCUMENT_BYTES; };
  if (!t.drive(too_long, Clock::now() + t.limit) || t.result != CURLE_OK || too_long()) {
    return make_error(std::string(DECODE_ERROR));
  }
  body += t.pending;
  t.pending.clear();
  return body;
}

Result<HttpResponse> UpdateHttpClient::get(const std::string& url, std::optional<std::uint64_t> body_limit) const {
  std::string current = url;
  for (std::size_t requested = 1;; ++requested) {
    const auto failed = [&current] { return make_error(fmt::format("error sending request for url ({})", current)); };
    auto t = std::make_unique<HttpResponse::Transfer>();
    t->url = current;
    t->limit = limit_;
    // Set before the first byte: a small body may arrive whole with the head.
    t->body_limit = body_limit;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) return failed();
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects are judged here, one by one, by the rule.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    // A server that trickles a byte now and then would keep every per-read
    // wait short of its limit for ever; below the floor for the whole stall
    // time, libcurl ends the transfer with CURLE_OPERATION_TIMEDOUT.
    t->stall_floor = std::max(1L, waits().release_stall_floor);
    t->stall_seconds = whole_seconds(waits().release_stall_time);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, t->stall_floor);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, t->stall_seconds);
    // Bursts now and then lift every window of the low-speed check above its
    // floor while the whole transfer crawls; the average since the start
    // bounds the transfer's length by its size.
    t->started = Clock::now();
    t->average_floor = std::max(1L, waits().release_average_floor);
    t->average_seconds = whole_seconds(waits().release_average_after);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpResponse::Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    // A proxy from the environment must never see a loopback request.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    if (!RELEASE_CA_BUNDLE.empty()) {
      // Only the bundle file is replaced: the system's certificate folder
      // (CAPATH) stays a source of trust as well.
      curl_easy_setopt(e, CURLOPT_CAINFO, std::string(RELEASE_CA_BUNDLE).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return failed();

    const bool in_time = t->drive([&t] { return t->head_done; }, Clock::now() + limit_);
    if (!in_time || !t->head_done) return failed();

    if (is_redirect_status(t->status) && !t->location.empty()) {
      const auto target = resolve_location(current, t->location);
      if (target && same_host_redirect_policy(host_, current, *target, requested)) {
        current = *target;
        continue;
      }
    }
    return HttpResponse(std::move(t));
  }
}

Result<UpdateHttpClient> build_update_http_client(std::string_view host, std::uint64_t timeout_secs) {
  // A day is far past any wait the updater asks for; the bound keeps the
  // conversion to milliseconds from overflowing.
  return build_update_http_client(host,
                                  Millis(static_cast<long long>(std::min<std::uint64_t>(timeout_secs, 86400)) * 1000));
}

Result<UpdateHttpClient> build_update_http_client(std::string_view host, Millis limit) {
  init_curl_once();
  // The client is made per request; checking for the library here gives the
  // builder's error its place.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return make_error("HTTP client error: libcurl could not be loaded");
  curl_easy_cleanup(probe);
  return UpdateHttpClient(std::string(host), limit);
}

UpdateHttpClient update_http_client_for_testing(std::string_view host, Millis limit) {
  init_curl_once();
  return UpdateHttpClient(std::string(host), limit);
}

UpdateEndpoint default_update_endpoint() {
  const std::string_view server = RELEASE_SERVER;
  const std::string_view host = server.substr(0, server.find(':'));
  std::string base_url = "https://";
  base_url += server;
  return UpdateEndpoint{std::move(base_url), ascii_lower(host)};
}

std::string status_with_reason(int status) {
  static const std::pair<int, const char*> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : reasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace qz
