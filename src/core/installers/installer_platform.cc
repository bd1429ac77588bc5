#include "core/installers/installer_platform.h"

#include "core/platform/host_platform.h"

namespace qz {
namespace {

// What a Linux user does instead of Docker Desktop or Colima. No download
// piped into a shell is suggested: the distribution's packages are signed.
constexpr const char* kLinuxDockerAdvice =
    "On Linux, install Docker Engine with its Compose plugin (2.33 or later) from your distribution's packages, "
    "then start it with: sudo systemctl start docker";

std::optional<std::string> on_macos(HostInstaller installer) {
  switch (installer) {
    case HostInstaller::rocm_install:
      return "ROCm auto-install is only supported on Linux.";
    case HostInstaller::rocm_verify:
      return "ROCm verification is only supported on Linux.";
    default:
      return std::nullopt;
  }
}

std::string on_linux(HostInstaller installer) {
  switch (installer) {
    case HostInstaller::docker_desktop:
      return std::string("Quorvel Hub installs Docker Desktop only on macOS. ") + kLinuxDockerAdvice;
    case HostInstaller::colima:
      return std::string("Quorvel Hub installs Colima only on macOS. ") + kLinuxDockerAdvice;
    case HostInstaller::ollama:
      return "Quorvel Hub installs Ollama only on macOS. On Linux, install Ollama with its Linux installer or "
             "your distribution's packages and start it; the Hub finds it at http://127.0.0.1:11434.";
    case HostInstaller::rocm_install:
      return "Quorvel Hub does not install ROCm. Install it with AMD's packages for your distribution.";
    case HostInstaller::rocm_verify:
      return "Quorvel Hub does not check ROCm. Run rocminfo to check an installation.";
  }
  return {};
}

}  // namespace

std::optional<std::string> installer_unavailable_here(HostInstaller installer) {
  if (host_platform() == HostPlatform::macos) return on_macos(installer);
  return on_linux(installer);
}

}  // namespace qz
