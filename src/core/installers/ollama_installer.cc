#include "core/installers/ollama_installer.h"

#include <optional>

#include <fmt/format.h>

#include "core/installers/elevated_script.h"
#include "core/installers/installer_platform.h"
#include "core/platform/build_settings.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace qz {
namespace {

// The bundle is checked (lines 13-15) before the running Ollama is stopped
// and the installed one removed, so a bad download leaves the old one alone.
constexpr std::string_view OLLAMA_INSTALLER_SCRIPT = R"SH(#!/bin/bash
set -euo pipefail
workdir="$(mktemp -d)"
cleanup() {{
  rm -rf "$workdir"
}}
trap cleanup EXIT

zip="$workdir/Ollama-darwin.zip"
curl -L --fail -o "$zip" "{}"
ditto -x -k "$zip" "$workdir/extracted"
app="$workdir/extracted/Ollama.app"
test -d "$app"
codesign --verify --deep --strict --verbose=2 "$app"
spctl --assess --type execute --verbose=2 "$app"
pkill -x Ollama 2>/dev/null || true
rm -rf /Applications/Ollama.app
ditto "$app" /Applications/Ollama.app
mkdir -p /usr/local/bin
ln -sf /Applications/Ollama.app/Contents/Resources/ollama /usr/local/bin/ollama
)SH";

}  // namespace

Result<std::string> install_ollama() {
  if (std::optional<std::string> elsewhere = installer_unavailable_here(HostInstaller::ollama)) {
    return make_error(std::move(*elsewhere));
  }
  Result<ProcessOutput> run = run_elevated(fmt::format(fmt::runtime(OLLAMA_INSTALLER_SCRIPT), OLLAMA_ARCHIVE_URL),
                                           "Failed to launch elevated Ollama installer: {}");
  if (!run) return run.error_value();
  if (run->success()) {
    // Whether Ollama opens is not the installer's to judge: the runner setup
    // waits for its API itself.
    (void)spawn_detached("open", {"-a", "Ollama", "--args", "hidden"});
    return std::string("Ollama installed. The API is available at http://127.0.0.1:11434.");
  }
  const std::string detail = summarize_output(run->stdout_text(), run->stderr_text());
  if (is_authorization_cancelled(detail)) return make_error(std::string(AUTHORIZATION_CANCELLED));
  if (detail.empty()) return make_error("Ollama installation failed.");
  return make_error(fmt::format("Ollama installation failed: {}", detail));
}

}  // namespace qz
