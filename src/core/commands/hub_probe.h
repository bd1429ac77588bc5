// The Hub API liveness probe at a base URL the page names: is a Hub alive
// there. On this machine that also asks whose program answers (own_hub.h).
// Blocks its caller for at most 2.5 s of HTTP and one bounded engine call;
// logs nothing; any thread.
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
// For an address of this machine (localhost and names under it, 127.0.0.0/8,
// [::1], and the wildcard addresses 0.0.0.0 and [::]) a 2xx counts only when
// the engine then shows the stack's running Hub container publishing the
// port the answer came from, on the address it came from or its family's
// wildcard (one engine call, none when the answer was not 2xx; an engine
// that cannot answer leaves its last definite answer standing only while
// the Hub's API has answered every probe since, own_hub.h): another local
// program may hold the port once the Hub has stopped, or hold it on ::1
// where the engine publishes on IPv4 alone. Such a request that gets no
// healthy answer is noted as a probe of the port it names. In stack-dev mode
// the developer's stack is taken at its answer. An error only when no HTTP
// client can be made.
Result<bool> check_hub_status(const std::string& url);

}  // namespace qz
