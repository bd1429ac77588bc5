// The update listener's token: a random secret that each listener process
// writes into a file of the Hub data folder that only the user can read, and
// that every request to the listener must carry. This module makes, writes,
// reads and checks it. It never logs; failures come back as text. Every
// function may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::size_t LISTENER_TOKEN_LENGTH = 48;

// `state/update-listener.token` under the data folder; touches nothing.
fs::path update_listener_token_path(const fs::path& data_dir);

// The copy an earlier version kept directly in the data folder.
fs::path legacy_update_listener_token_path(const fs::path& data_dir);

// 48 characters drawn uniformly from A-Z, a-z and 0-9 by the system's secure
// random source. Throws when that source fails: a guessable token is worse
// than none.
std::string generate_listener_token();

// Replaces the file at `target` with the token and a line feed, through a new
// owner-only temporary file in the same folder renamed into place (a link at
// `target` is replaced, not followed). Creates the folder when missing, and
// first removes the temporaries that killed token writers left there, so no
// token stays behind under another name.
// Errors: "update listener token path has no folder", "Failed to create state
// dir: {}", "Failed to write update listener token: {}".
Status write_update_listener_token(const fs::path& target, std::string_view token);

// The stored token, trimmed, possibly empty. The file must be a regular file
// of the effective user with no group or other bits, reached without
// following a link, and never blocks on a FIFO. Errors: "update listener
// token is not private to this user", "Failed to read update listener token:
// {}".
Result<std::string> read_update_listener_token(const fs::path& data_dir);

// Checks the token of a request head against the stored one, read afresh.
// Errors: those of read_update_listener_token, "update listener token is
// empty", "missing update listener token", "invalid update listener token".
Status verify_update_token(std::string_view request_text, const fs::path& data_dir);

}  // namespace qz
