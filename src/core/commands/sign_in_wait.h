// The desktop sign-in wait: the Hub's web interface, shown in the window
// from this computer's loopback address, tells the local Hub that the
// desktop waits for a Portal sign-in. The Hub gives a challenge (a nonce);
// the desktop answers with an HMAC-SHA256 over the build's tag and the
// nonce, keyed with the Hub's host-local key from state/settings.json.
//
// The key is a secret of the Hub: it is read afresh for each call and never
// logged, sent, returned or quoted in a failure. Requests go straight to
// 127.0.0.1 at the API port, never through a proxy. Every call makes one
// attempt; an outcome is logged (target "sign-in-wait") only when it differs
// from the last one logged.
//
// hmac_sha256_hex, read_host_local_key and sign_in_wait_proof are public for
// its tests alone; no other file of the program calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/paths.h"

namespace qz {

namespace fs = std::filesystem;

struct SignInWaitOutcome {
  enum class Kind {
    accepted,
    not_local_window,
    no_host_local_key,
    unreachable,   // `text`: the HTTP client's failure description
    no_challenge,  // `status`: the challenge reply's status
    bad_challenge,
    proof_refused,  // `status`: the proof reply's status
  };
  Kind kind = Kind::not_local_window;
  std::string text;
  std::uint16_t status = 0;

  bool operator==(const SignInWaitOutcome&) const = default;
};

// The outcome as the log line shows it, e.g. "the Hub gave no challenge (HTTP 404)".
std::string sign_in_wait_outcome_text(const SignInWaitOutcome& outcome);

// The host-local key: the trimmed, non-blank string member `hubLocalKey` of
// <root>/state/settings.json; nothing for any other file or text.
std::optional<std::string> read_host_local_key(const fs::path& root);

// HMAC-SHA256 of `message` keyed with `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// The proof: HMAC-SHA256 keyed with `key` over the build's tag followed by
// `nonce`, as 64 lower-case hexadecimal digits.
std::string sign_in_wait_proof(std::string_view key, std::string_view nonce);

// One attempt for a window showing `page_url`: the window test, the key, the
// challenge and the proof. Blocks for up to two requests; never fails
// otherwise.
SignInWaitOutcome sign_in_wait_handshake(std::string_view page_url, const HubPaths& paths);

// Logs the outcome unless it equals the last one logged by this process.
void log_sign_in_wait_outcome(const SignInWaitOutcome& outcome);

// Forgets the last logged outcome (tests).
void reset_sign_in_wait_outcome_for_testing();

}  // namespace qz
