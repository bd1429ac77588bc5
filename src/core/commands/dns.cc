#include "core/commands/dns.h"

#include "core/platform/host_platform.h"
#include "core/util/process.h"

namespace qz {

void flush_dns_cache() {
  // Both are the Mac's own resolver tools; elsewhere a program by either name
  // is something else (killall would signal whatever has that name).
  if (host_platform() != HostPlatform::macos) return;
  // The outcomes are of no use to the page: the flush is a best effort.
  (void)run_process("dscacheutil", {"-flushcache"});
  (void)run_process("killall", {"-HUP", "mDNSResponder"});
}

}  // namespace qz
