/*
 * Tells the Hub on this machine that the desktop is waiting for a browser sign-in, and proves it
 * knows the host-local key without sending that key. sign_in_wait_handshake does the local checks
 * first, then makes two POSTs through one HubClient: the first fetches a nonce, the second returns
 * it with an HMAC made from it. Each step that fails ends the handshake with its own outcome kind.
 * Logging is a separate call, log_sign_in_wait_outcome, which remembers the last outcome and skips
 * repeats. The macro here has to come before curl.h, which reads it to leave out its compile-time
 * checks of option types.
 */
#define CURL_DISABLE_TYPECHECK
#include "core/commands/sign_in_wait.h"

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/host/env_file.h"
#include "core/log/logging.h"
#include "core/platform/build_settings.h"
#include "core/util/curl_handle.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "core/util/web_url.h"

namespace qz {

namespace {

using Kind = SignInWaitOutcome::Kind;

constexpr std::string_view kChallengePath = "/api/auth/portal/desktop-waiting/challenge";
constexpr std::string_view kProofPath = "/api/auth/portal/desktop-waiting";
// A challenge is a small JSON object; a reply past this is no challenge.
constexpr std::size_t kChallengeBodyLimit = 1u << 20;

std::mutex last_outcome_mutex;
// Empty until the first outcome is logged, so that one is written whatever it is. Read and changed
// only under last_outcome_mutex.
std::optional<SignInWaitOutcome> last_outcome;

// For the kinds whose text needs neither a detail nor an HTTP status.
SignInWaitOutcome of(Kind kind) { return SignInWaitOutcome{kind, {}, 0}; }

bool is_local_window(std::string_view page_url, std::uint16_t api_port) {
  const std::optional<WebUrl> url = parse_web_url(page_url);
  if (!url || url->scheme != "http" || !url->host) return false;
  if (*url->host != "127.0.0.1" && *url->host != "localhost") return false;
  return url->port.value_or(80) == api_port;
}

// Takes 16 to 256 hex digits of either case. The nonce is later copied into a request header, so
// this check also keeps line breaks and other header syntax out of it.
bool is_nonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 256) return false;
  for (char c : nonce) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

struct Body {
  std::string bytes;
  bool keep = false;
};

// libcurl takes any return value other than the size it offered as a failure, so an unwanted body
// is reported as taken and dropped.
size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (!body->keep) return n;
  // A body of exactly 1048576 bytes still fits. Past that the status has already arrived but the
  // reply is incomplete, which the handshake reports as a bad challenge, not as an unreachable
  // Hub.
  if (body->bytes.size() + n > kChallengeBodyLimit) return 0;  // ends the transfer with a write error
  body->bytes.append(data, n);
  return n;
}

// What one request gave: the status when one arrived (0 otherwise), whether
// the whole reply was read, and the kept body.
struct Reply {
  long status = 0;
  bool complete = false;
  std::string body;
};

// Holds one curl handle for both requests. The constructor can't report a failure, so built() has
// to be checked before the first post().
class HubClient {
 public:
  explicit HubClient(std::uint16_t port) : base_(fmt::format("http://127.0.0.1:{}", port)) { curl_ = new_curl_easy(); }
  bool built() const { return curl_ != nullptr; }

  std::string url(std::string_view path) const { return base_ + std::string(path); }

  Reply post(std::string_view path, const std::vector<std::string>& headers, bool keep_body) {
    CURL* c = curl_.get();
    const std::string target = url(path);
    // Nothing may stand between the desktop and the loopback Hub: the
    // environment's proxies (http_proxy, all_proxy...) are switched off.
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its time-outs, which isn't sound in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as its 3xx status, which the handshake counts as a refusal, and the
    // nonce and proof aren't carried to another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // With no POST data set, libcurl would ask its read callback for a body, which by default
    // reads standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    // The limit covers one whole request, so a handshake can wait for it twice.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(waits().sign_in_wait_request.count()));
    // No body, so no content type of one.
    CurlList list(curl_slist_append(nullptr, "Content-Type:"));
    for (const std::string& h : headers) {
      // Append gives null on failure and leaves the old list as it was, still owned by `list`. On
      // success it usually returns the same head, so ownership is released before the reset;
      // resetting to the pointer already held would free the list in use.
      curl_slist* next = curl_slist_append(list.get(), h.c_str());
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    Body body{{}, keep_body};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    Reply reply;
    reply.complete = curl_easy_perform(c) == CURLE_OK;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl keeps the pointer without copying the list, and the list is freed when this method
    // returns, so the handle has to let go of it here.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    reply.body = std::move(body.bytes);
    return reply;
  }

 private:
  std::string base_;
  CurlEasy curl_;
};

SignInWaitOutcome unreachable(const HubClient& client, std::string_view path) {
  return SignInWaitOutcome{Kind::unreachable, fmt::format("error sending request for url ({})", client.url(path)), 0};
}

}  // namespace

// The texts carry no full stop, since the log line adds one. The switch has no default, so
// compilers can warn when a new kind has no text.
std::string sign_in_wait_outcome_text(const SignInWaitOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::accepted:
      return "the Hub took it, so a loopback browser sign-in hands off here";
    case Kind::not_local_window:
      return "not sent, the window isn't on this machine's Hub";
    case Kind::no_host_local_key:
      return "not sent, state/settings.json has no host-local key yet";
    case Kind::unreachable:
      return fmt::format("the Hub couldn't be reached ({})", outcome.text);
    case Kind::no_challenge:
      return fmt::format("the Hub gave no challenge (HTTP {})", outcome.status);
    case Kind::bad_challenge:
      return "not sent, the Hub's challenge wasn't a nonce";
    case Kind::proof_refused:
      return fmt::format("the Hub refused the proof (HTTP {})", outcome.status);
  }
  return {};
}

std::optional<std::string> read_host_local_key(const fs::path& root) {
  const std::optional<std::string> text = read_file_or_none(root / "state" / "settings.json");
  if (!text) return std::nullopt;
  // The file's text is never echoed: a parse failure is only "no key".
  const nlohmann::json settings = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, broken JSON parses to a "discarded" value, which isn't an object, so this
  // test covers it too.
  if (!settings.is_object()) return std::nullopt;
  const auto member = settings.find("hubLocalKey");
  if (member == settings.end() || !member->is_string()) return std::nullopt;
  // A key of nothing but white space is trimmed to empty and counts as no key.
  std::string key(trim(member->get_ref<const std::string&>()));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  return hex_digest(digest);
}

// The tag goes directly before the nonce, with no separator, and the nonce is used as its hex
// text, not decoded. The Hub has to hash the same bytes, letter case included, for the proofs to
// match.
std::string sign_in_wait_proof(std::string_view key, std::string_view nonce) {
  std::string message;
  message.reserve(SIGN_IN_WAIT_TAG.size() + nonce.size());
  message.append(SIGN_IN_WAIT_TAG).append(nonce);
  return hmac_sha256_hex(key, message);
}

// Blocks for up to two requests, one after the other. Nothing is sent unless the window is local
// and a key was found.
SignInWaitOutcome sign_in_wait_handshake(std::string_view page_url, const HubPaths& paths) {
  const std::uint16_t api_port = read_api_port(paths.env_file);
  if (!is_local_window(page_url, api_port)) return of(Kind::not_local_window);

  const fs::path root = read_root_folder_host(paths.env_file).value_or(paths.data_dir);
  const std::optional<std::string> key = read_host_local_key(root);
  if (!key) return of(Kind::no_host_local_key);

  HubClient client(api_port);
  if (!client.built()) return SignInWaitOutcome{Kind::unreachable, "builder error", 0};

  const Reply challenge = client.post(kChallengePath, {}, /*keep_body=*/true);
  // Status 0 means no HTTP answer came at all. Once there is a status the Hub was reached, and
  // later failures are blamed on its reply.
  if (challenge.status == 0) return unreachable(client, kChallengePath);
  if (challenge.status < 200 || challenge.status > 299) {
    return SignInWaitOutcome{Kind::no_challenge, {}, static_cast<std::uint16_t>(challenge.status)};
  }
  // A body cut short (the time-out while it arrives included) is no nonce.
  if (!challenge.complete) return of(Kind::bad_challenge);
  const nlohmann::json reply = nlohmann::json::parse(challenge.body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return of(Kind::bad_challenge);
  const auto member = reply.find("nonce");
  if (member == reply.end() || !member->is_string()) return of(Kind::bad_challenge);
  // A reference into `reply`, so `reply` has to stay alive and unchanged until the second request
  // is made.
  const std::string& nonce = member->get_ref<const std::string&>();
  if (!is_nonce(nonce)) return of(Kind::bad_challenge);

  const std::string proof = sign_in_wait_proof(*key, nonce);
  const Reply answer = client.post(kProofPath, {"x-qz-hub-desktop-nonce: " + nonce, "x-qz-hub-desktop-proof: " + proof},
                                   /*keep_body=*/false);
  // Here the status alone decides: the body is dropped, and a 200 whose body was cut short still
  // counts as accepted.
  if (answer.status == 0) return unreachable(client, kProofPath);
  if (answer.status >= 200 && answer.status <= 299) return of(Kind::accepted);
  return SignInWaitOutcome{Kind::proof_refused, {}, static_cast<std::uint16_t>(answer.status)};
}

void log_sign_in_wait_outcome(const SignInWaitOutcome& outcome) {
  {
    std::lock_guard<std::mutex> lock(last_outcome_mutex);
    if (last_outcome == outcome) return;
    // Stored before the line is written, so of two threads bringing the same new outcome at once,
    // only one logs it. For accepted, accepted, unreachable, two lines are written.
    last_outcome = outcome;
  }
  // Written after the lock is released: a slow log never holds up other calls.
  write_default_log("sign-in-wait", fmt::format("Desktop sign-in wait: {}.", sign_in_wait_outcome_text(outcome)));
}

// Makes the next outcome count as new, so a test's log doesn't depend on what ran before it.
void reset_sign_in_wait_outcome_for_testing() {
  std::lock_guard<std::mutex> lock(last_outcome_mutex);
  last_outcome.reset();
}

}  // namespace qz
