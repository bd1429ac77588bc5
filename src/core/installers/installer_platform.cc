/*
 * Turns an installer and the system the build acts as into the text shown instead of running it,
 * or into nothing when it may run. installer_unavailable_here picks the table: on_macos refuses
 * just the two ROCm entries, while on_linux has a text for all five. Both Docker texts end in
 * linux_docker_advice, which takes the Compose minimum from shared constants and so follows when
 * they change.
 */
#include "core/installers/installer_platform.h"

#include <fmt/format.h>

#include "core/docker/docker_versions.h"
#include "core/platform/host_platform.h"

namespace qz {
namespace {

// What a Linux user does instead of Docker Desktop or Colima: what the start
// accepts, where to get it, and how to start it. No download piped into a
// shell either.
std::string linux_docker_advice() {
  return fmt::format(
      "On Linux, Quorvel Hub needs Docker Engine with its Compose plugin {}.{} or later. {} Then start Docker with: "
      "sudo systemctl start docker",
      MIN_DOCKER_COMPOSE.major, MIN_DOCKER_COMPOSE.minor, LINUX_DOCKER_PACKAGES_ADVICE);
}

std::optional<std::string> on_macos(HostInstaller installer) {
  switch (installer) {
    case HostInstaller::rocm_install:
      return "ROCm auto-install is only supported on Linux.";
    case HostInstaller::rocm_verify:
      return "ROCm verification is only supported on Linux.";
    // An installer added to the enum counts as able to run on macOS until it gets its own case.
    default:
      return std::nullopt;
  }
}

std::string on_linux(HostInstaller installer) {
  switch (installer) {
    case HostInstaller::docker_desktop:
      return "Quorvel Hub installs Docker Desktop only on macOS. " + linux_docker_advice();
    case HostInstaller::colima:
      return "Quorvel Hub installs Colima only on macOS. " + linux_docker_advice();
    case HostInstaller::ollama:
      return "Quorvel Hub installs Ollama only on macOS. On Linux, install Ollama with its Linux installer or "
             "your distribution's packages and start it; the Hub finds it at http://127.0.0.1:11434.";
    case HostInstaller::rocm_install:
      return "Quorvel Hub does not install ROCm. Install it with AMD's packages for your distribution.";
    case HostInstaller::rocm_verify:
      return "Quorvel Hub does not check ROCm. Run rocminfo to check an installation.";
  }
  // Reached when no case matches. The caller still gets an optional with a value, so even this
  // empty text means unavailable.
  return {};
}

}  // namespace

std::optional<std::string> installer_unavailable_here(HostInstaller installer) {
  if (host_platform() == HostPlatform::macos) return on_macos(installer);
  return on_linux(installer);
}

}  // namespace qz
