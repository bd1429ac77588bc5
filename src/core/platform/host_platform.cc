/*
 * Tells which system the program acts as: the compile target, unless a test has stored another in
 * a process-wide atomic.
 */
#include "core/platform/host_platform.h"

#include <atomic>

namespace qz {
namespace {

// -1: as built; otherwise a HostPlatform.
std::atomic<int> PLATFORM_FOR_TESTING{-1};

}  // namespace

HostPlatform host_platform() {
  const int forced = PLATFORM_FOR_TESTING.load();
  // HostPlatform values start at 0, so macos counts as forced too, and -1 falls through.
  if (forced >= 0) return static_cast<HostPlatform>(forced);
#ifdef __APPLE__
  return HostPlatform::macos;
#else
  return HostPlatform::linux_host;
#endif
}

std::string_view platform_name(HostPlatform platform) { return platform == HostPlatform::macos ? "darwin" : "linux"; }

void set_host_platform_for_testing(std::optional<HostPlatform> platform) {
  PLATFORM_FOR_TESTING.store(platform ? static_cast<int>(*platform) : -1);
}

}  // namespace qz
