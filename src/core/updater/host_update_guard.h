// One desktop update at a time in this process. Each process of the
// executable (the window, the command-line update, the update listener) has
// its own flag: it does not keep updates in different processes apart.
#pragma once

#include <atomic>

#include "core/util/result.h"

namespace qz {

// Set while a desktop update runs in this process; set only by
// try_begin_host_update and cleared only when its claim is released.
extern std::atomic<bool> HOST_UPDATE_IN_PROGRESS;

// Proof of a successful claim. It moves with the update work; destroying it
// (the work done, failed, thrown or dropped before it ran) clears the flag.
class HostUpdateClaim {
 public:
  HostUpdateClaim(HostUpdateClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }
  HostUpdateClaim& operator=(HostUpdateClaim&&) = delete;
  HostUpdateClaim(const HostUpdateClaim&) = delete;
  HostUpdateClaim& operator=(const HostUpdateClaim&) = delete;
  ~HostUpdateClaim();

 private:
  friend Result<HostUpdateClaim> try_begin_host_update();
  HostUpdateClaim() = default;
  bool held_ = true;
};

// Claims the flag: "Host update already in progress" when it is held.
Result<HostUpdateClaim> try_begin_host_update();

}  // namespace qz
