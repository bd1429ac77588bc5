// What an installer that exists only for another system answers here. The
// system is the one the build acts as (core/platform/host_platform.h, whose
// test seam moves the installers too); every installer body and the runner
// setup ask here, so that they answer alike.
//
// Nothing here runs a program, logs or blocks; any thread may call it.
#pragma once

#include <optional>
#include <string>

namespace qz {

enum class HostInstaller { docker_desktop, colima, ollama, rocm_install, rocm_verify };

// The error text of `installer` on this system when it cannot run here, with
// what this system needs instead; nothing when it runs here.
std::optional<std::string> installer_unavailable_here(HostInstaller installer);

}  // namespace qz
