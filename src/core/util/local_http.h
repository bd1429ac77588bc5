// Liveness requests to services on this machine (the Hub's API, a local
// inference runner).
//
// These run every few seconds for as long as the application is open, so
// they are one plain socket exchange: no HTTP library, no proxy (a proxy of
// the user's would answer for a service that is not there), no name service
// beyond the hosts file that "localhost" comes from, no redirect. Nothing
// here logs, and no descriptor outlives a call. A call blocks its thread for
// its time limit at most (and the hosts-file lookup); any number of threads
// may call at once.
#pragma once

#include <optional>
#include <string>

namespace qz {

// One GET of `url` ("http://host[:port][/path]"): whether a complete
// response head with a 2xx status arrived. The connection is given
// `connect_limit_ms`, the whole exchange `total_limit_ms`; every address of
// the host is tried in turn. False for anything else (a URL of another form
// included); nothing when no socket could be made (out of descriptors), so
// the caller can tell "not answered" from "not asked".
std::optional<bool> local_http_answers_2xx(const std::string& url, long connect_limit_ms, long total_limit_ms);

}  // namespace qz
