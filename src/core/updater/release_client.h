// The updater's one HTTP client: every request to the desktop release server
// (latest.json, a release manifest, an installer) goes through it. It is a
// blocking client over libcurl; each call blocks its thread until the answer
// (or the next piece of it) arrives, so it runs on the blocking pool, a
// listener thread or the command line's main thread, never on a runtime
// worker. Nothing here logs or keeps state between requests; a client may be
// used by one thread at a time.
//
// Redirects are applied by hand, by one rule: a request follows a redirect
// only to the client's own host (letter case aside, any port), never from
// https to http, and at most five times; every other redirect response
// reaches the caller as its 3xx status, without an error. Requests to a
// loopback address never use a proxy. Every request, its head included, is
// ended when it moves fewer than waits().release_stall_floor bytes a second
// for waits().release_stall_time, and when, past its first
// waits().release_average_after, its bytes since its start average fewer
// than waits().release_average_floor a second.
//
// update_http_client_for_testing is public for its tests alone; no other file
// of the program calls it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "core/util/timing.h"

namespace qz {

// The release server: "https://" and its host (a port only where the build
// setting names one), and the host alone in lower case, which the redirect
// rule and the URL test compare with.
struct UpdateEndpoint {
  std::string base_url;
  std::string host;
  bool operator==(const UpdateEndpoint&) const = default;
};

// This build's release server (the QZ_RELEASE_SERVER setting); the same value
// at every call, read from nothing at run time.
UpdateEndpoint default_update_endpoint();

class HttpResponse;

class UpdateHttpClient {
 public:
  // Sends a GET for `url` (following the redirects the rule allows) and
  // waits for the head of the final response, at most the client's time
  // limit per request. The error, for a connection, TLS or time-out failure,
  // reads "error sending request for url (<url>)" with the URL that failed.
  // With `body_limit`, the transfer is aborted as soon as the body grows
  // past that many bytes: the bytes that would cross the bound are never
  // handed over, and read_some fails once the bytes before them are read.
  Result<HttpResponse> get(const std::string& url, std::optional<std::uint64_t> body_limit = std::nullopt) const;

  const std::string& host() const { return host_; }

 private:
  friend Result<UpdateHttpClient> build_update_http_client(std::string_view host, Millis limit);
  friend UpdateHttpClient update_http_client_for_testing(std::string_view host, Millis limit);
  UpdateHttpClient(std::string host, Millis limit) : host_(std::move(host)), limit_(limit) {}

  std::string host_;
  Millis limit_;
};

// A client whose redirects stay on `host` and whose every wait (a response
// head, a whole document, each piece of a download) is limited to
// `timeout_secs`. Fails with "HTTP client error: {}" when libcurl cannot be
// used.
Result<UpdateHttpClient> build_update_http_client(std::string_view host, std::uint64_t timeout_secs);

// The same with the limit in milliseconds: the callers pass the shortenable
// waits (release_document_limit, installer_download_limit).
Result<UpdateHttpClient> build_update_http_client(std::string_view host, Millis limit);

// A client without the library check, for the tests of the waits.
UpdateHttpClient update_http_client_for_testing(std::string_view host, Millis limit);

// One response whose head has arrived; its body is read through it. Dropping
// it closes the connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  bool is_success() const { return status() >= 200 && status() <= 299; }
  // The URL this response answers (the last one of the redirect chain).
  const std::string& url() const;

  // The whole body, read within the client's time limit counted from this
  // call. Any failure, the limit included, reads "error decoding response
  // body".
  Result<std::string> read_all();

  // Up to `capacity` bytes of the body into `buffer`; 0 at its end. Each
  // call waits at most the client's time limit for data, so a long transfer
  // that keeps receiving is never cut off, unless it moves slower than the
  // low-speed floor (waits().release_stall_floor bytes a second for
  // release_stall_time), which fails with "transfer stalled: fewer than {}
  // bytes/s for {} s", or than the floor over the whole transfer, which fails
  // with "transfer too slow: fewer than {} bytes/s on average since it began
  // (checked after {} s)". The error names what broke.
  Result<std::size_t> read_some(char* buffer, std::size_t capacity);

  // Whether the body went past the bound the request gave (a read_some
  // failure says why).
  bool body_over_limit() const;

 private:
  friend class UpdateHttpClient;
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_with_reason(int status);

}  // namespace qz
