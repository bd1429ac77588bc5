/*
 * Takes the flag with one atomic compare-and-swap and clears it from the claim that still holds
 * it, not from a moved-from one.
 */
#include "core/updater/host_update_guard.h"

namespace qz {

std::atomic<bool> HOST_UPDATE_IN_PROGRESS{false};

HostUpdateClaim::~HostUpdateClaim() {
  if (held_) HOST_UPDATE_IN_PROGRESS.store(false);
}

Result<HostUpdateClaim> try_begin_host_update() {
  bool expected = false;
  if (!HOST_UPDATE_IN_PROGRESS.compare_exchange_strong(expected, true)) {
    return make_error("Host update already in progress");
  }
  return HostUpdateClaim();
}

}  // namespace qz
