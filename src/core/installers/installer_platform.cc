#include "core/installers/installer_platform.h"

#include "core/platform/host_platform.h"

namespace qz {
namespace {

// What a Linux user does instead of Docker Desktop or Colima: what the start
// accepts, and where to get it when the distribution's own packages fall
// short (Debian 12's "docker-compose" is Compose v1, which has no
// `docker compose`). No install command is given, since the packages that
// carry Docker's name may be the refused ones, and no download piped into
// a shell. The start page's Docker view says the same.
constexpr const char* kLinuxDockerAdvice =
    "On Linux, Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later. Where your distribution's own "
    "packages are older (as on Debian 12 and current Ubuntu LTS releases), install Docker Engine and its Compose "
    "plugin from Docker's own packages for your distribution, as Docker's install guide for it describes. Then start "
    "Docker with: sudo systemctl start docker";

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
