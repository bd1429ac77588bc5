// Which system's installers this build carries, and what an installer that
// exists only for another system answers here. The system is the one the
// build acts as (core/platform/host_platform.h); every installer body and the
// runner setup ask it here, so that they answer alike.
//
// Nothing here runs a program, logs or blocks; any thread may call it.
#pragma once

#include <optional>
#include <string>

namespace qz {

enum class InstallerSystem { macos, linux_desktop };

// The system this build was made for.
InstallerSystem installer_system();

// Test seam: the installers, and with them the whole program, behave as on
// `system` (nothing: as built), so that the macOS installers run against
// stand-ins here.
void set_installer_system_for_testing(std::optional<InstallerSystem> system);

enum class HostInstaller { docker_desktop, colima, ollama, rocm_install, rocm_verify };

// The error text of `installer` on this system when it cannot run here, with
// what this system needs instead; nothing when it runs here.
std::optional<std::string> installer_unavailable_here(HostInstaller installer);

}  // namespace qz
