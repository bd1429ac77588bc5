// Flushing the system's DNS cache for the page: on macOS two programs run
// one after the other; elsewhere nothing runs (the page's request succeeds
// and changes nothing). Blocks its caller until both ended; logs nothing;
// any thread.
#pragma once

namespace qz {

// Runs `dscacheutil -flushcache`, then, whatever that gave, `killall -HUP
// mDNSResponder`, each found on PATH, with their output read to its end and
// dropped, without a time limit; off macOS (core/platform/host_platform.h)
// neither. Never fails: a program that is missing or fails changes nothing.
void flush_dns_cache();

}  // namespace qz
