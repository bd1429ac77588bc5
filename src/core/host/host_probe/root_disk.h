// The size of the host's root volume, as the hardware probe files and the
// Docker Desktop VM sizing both need it. On macOS measured with
// `system_profiler` (decimal gigabytes), falling back to `df` (binary
// gigabytes); on Linux with `df` of "/" alone. Both are run by name through
// the search path, each for at most waits().host_tool_limit, so where they
// are missing, hang or print something else the figures simply stay 0.
//
// probe_root_disk_df is this module's own step, declared here only so that its
// tests reach it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qz {

struct RootDiskUsage {
  std::uint64_t total_gb = 0;  // 0 when no measurement succeeded
  std::uint64_t used_gb = 0;
  std::string mount;  // the mount point the figures belong to

  friend bool operator==(const RootDiskUsage&, const RootDiskUsage&) = default;
};

// `system_profiler SPStorageDataType -json`: the entry mounted at
// "/System/Volumes/Data", else the one named "Macintosh HD", else the one
// mounted at "/", with a non-zero "size_in_bytes"; used is the size less
// "free_space_in_bytes" (the whole size when that is missing). Figures in
// units of 10^9 bytes, rounded down. Otherwise probe_root_disk_df of
// "/System/Volumes/Data", then of "/". Otherwise 0, 0 and "/". Off macOS
// only probe_root_disk_df of "/", else 0, 0 and "/". Never fails and logs
// nothing.
RootDiskUsage probe_root_disk();

// `df -k <mount>`: the 1024-byte block counts of its second line, total
// (never 0) and used (at most the total), in units of 2^30 bytes, rounded
// down, and the line's
// last word as the mount point. Nothing when df cannot run, fails or prints
// something else.
std::optional<RootDiskUsage> probe_root_disk_df(const std::string& mount);

}  // namespace qz
