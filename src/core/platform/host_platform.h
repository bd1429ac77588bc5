// Which system this build acts as: macOS, where the host probes ask its
// tools (`system_profiler`, `vm_stat`, `sysctl`) and the engine installers
// run, or Linux, where the probes read the kernel's files (/proc/meminfo,
// /proc/cpuinfo) and the online processor count and the installers say
// what to do instead. The system is fixed when the program is built; a test
// may pretend to be the other one to reach that road with stand-ins.
//
// Nothing here runs a program, logs or blocks; any thread may call it.
#pragma once

#include <optional>
#include <string_view>

namespace qz {

enum class HostPlatform { macos, linux_host };

// The system this build was made for, unless a test said otherwise.
HostPlatform host_platform();

// The probe records' "platform" value: "darwin" or "linux".
std::string_view platform_name(HostPlatform platform);

// Test seam: the program behaves as on `platform` (nothing: as built).
void set_host_platform_for_testing(std::optional<HostPlatform> platform);

}  // namespace qz
