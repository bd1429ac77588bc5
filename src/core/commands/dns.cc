#include "core/commands/dns.h"

#include "core/util/process.h"

namespace qz {

void flush_dns_cache() {
  // The outcomes are of no use to the page: the flush is a best effort.
  (void)run_process("dscacheutil", {"-flushcache"});
  (void)run_process("killall", {"-HUP", "mDNSResponder"});
}

}  // namespace qz
