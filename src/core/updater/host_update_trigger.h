// The client of the update listener inside the desktop application: asks the
// listener on 127.0.0.1:17400 to update the application, with the token read
// from the Hub data folder, and hands its answer back. Plain HTTP on the
// loopback address, never through a proxy. Nothing here logs or retries; it
// blocks for up to about 10 s and may be called from any thread.
//
// trigger_host_update is public for its tests alone; no other file of the
// program calls it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view UPDATE_LISTENER_BASE_URL = "http://127.0.0.1:17400";

// POST {base}/update with "Authorization: Bearer <token>". The body of a
// 2xx answer is the result, the body of any other answer the error text, so
// the listener's refusals reach the page in its own words; a 409 (another
// update is being installed) is of kind transient. Errors of its
// own: those of read_update_listener_token (no request made), "HTTP client:
// {}", "Host update listener unavailable: {}", "Failed to read listener
// response: {}". The base URL is a parameter for tests only.
Result<std::string> trigger_host_update(const fs::path& data_dir, std::string_view base_url);

// trigger_host_update for the Hub data folder and the listener's address.
Result<std::string> trigger_host_update_blocking();

}  // namespace qz
