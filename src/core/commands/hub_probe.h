// The Hub API liveness probe at a base URL the page names: is a Hub alive
// there. Blocks its caller for at most 2.5 s; logs nothing; any thread.
#pragma once

#include <string>

#include "core/util/result.h"

namespace qz {

// GET "<url>/api/health/live" (`url` used unchanged: a trailing "/" gives
// "//api/health/live"): true when the final answer's status is 2xx, false
// for any other status and for every failure of the request (no URL, no
// connection, more than 10 redirects, no answer head within 2.5 s). Only
// http and https are fetched, redirects included. The system's proxy
// settings apply, except to loopback addresses. The body is never read.
// An error only when no HTTP client can be made.
Result<bool> check_hub_status(const std::string& url);

}  // namespace qz
