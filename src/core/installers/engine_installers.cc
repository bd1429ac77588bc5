/*
 * Installs Docker Desktop or Colima on a Mac by running bash scripts held here as string
 * constants. Both installers first ask installer_unavailable_here, then run the steps that need
 * root through run_elevated; what follows runs as the user: opening Docker Desktop, or starting
 * Colima from a ScriptFile. A run that could not start and a script that failed are told apart,
 * and a cancelled credentials dialog gets one fixed message. The WSL and ROCm entry points only
 * return errors. No state is kept between calls.
 */
#include "core/installers/engine_installers.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/installers/elevated_script.h"
#include "core/installers/installer_platform.h"
#include "core/platform/build_settings.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace qz {
namespace {

// Holes, in order: the download address (between double quotes, which the
// build keeps free of characters the shell reads there), then the user name
// as one single-quoted shell word.
constexpr std::string_view DOCKER_DESKTOP_INSTALL_SCRIPT = R"SH(#!/bin/bash
set -euo pipefail

workdir="$(mktemp -d)"
cleanup() {{
  if mount | grep -q "$workdir/mnt"; then
    hdiutil detach "$workdir/mnt" -quiet || true
  fi
  rm -rf "$workdir"
}}
trap cleanup EXIT

dmg="$workdir/Docker.dmg"
mount_dir="$workdir/mnt"
mkdir -p "$mount_dir"

curl -L --fail -o "$dmg" "{}"
spctl --assess --type open --verbose=2 "$dmg"
hdiutil attach "$dmg" -mountpoint "$mount_dir" -nobrowse -quiet
codesign --verify --deep --strict --verbose=2 "$mount_dir/Docker.app"
spctl --assess --type execute --verbose=2 "$mount_dir/Docker.app"
"$mount_dir/Docker.app/Contents/MacOS/install" --accept-license --user={}
)SH";

// Promises only that the installer finished: nothing here waits for the engine, unlike the Colima
// path.
constexpr std::string_view DOCKER_DESKTOP_COMPLETED =
    "Docker Desktop installation completed. Waiting for Docker to become ready.";

// No holes: the addresses are fixed when the program is built.
constexpr std::string_view COLIMA_INSTALL_SCRIPT =
    R"SH(#!/bin/bash
set -euo pipefail

workdir="$(mktemp -d)"
cleanup() {
  rm -rf "$workdir"
}
trap cleanup EXIT
cd "$workdir"

ARCH="$(uname -m)"
case "$ARCH" in
  arm64) DOCKER_ARCH_DIR="aarch64" ;;
  x86_64) DOCKER_ARCH_DIR="x86_64" ;;
  *)
    echo "Unsupported architecture: $ARCH" >&2
    exit 1
    ;;
esac

curl -fsSL -o colima ")SH" QZ_COLIMA_DOWNLOAD_URL R"SH(/colima-Darwin-${ARCH}"
curl -fsSL -o colima.sha256sum ")SH" QZ_COLIMA_DOWNLOAD_URL R"SH(/colima-Darwin-${ARCH}.sha256sum"
expected="$(awk '{print $1}' colima.sha256sum)"
# The published line names the asset, not the local file.
echo "${expected}  colima" | shasum -a 256 -c -
install -m 0755 colima /usr/local/bin/colima

LIMA_TAG="$(curl -fsSL ")SH" QZ_LIMA_LATEST_API_URL R"SH(" | sed -n 's/.*"tag_name": *"\([^"]*\)".*/\1/p' | head -1)"
test -n "$LIMA_TAG"
LIMA_VERSION="${LIMA_TAG#v}"
curl -fsSL -o lima.tar.gz ")SH" QZ_LIMA_DOWNLOAD_URL R"SH(/${LIMA_TAG}/lima-${LIMA_VERSION}-Darwin-${ARCH}.tar.gz"
curl -fsSL -o lima-SHA256SUMS ")SH" QZ_LIMA_DOWNLOAD_URL R"SH(/${LIMA_TAG}/SHA256SUMS"
grep "lima-${LIMA_VERSION}-Darwin-${ARCH}.tar.gz" lima-SHA256SUMS | awk '{print $1}' | { read -r sum; echo "${sum}  lima.tar.gz" | shasum -a 256 -c -; }
# limactl finds its guest agents and templates in ../share/lima beside it.
tar -xzf lima.tar.gz -C /usr/local

# The folder has no pointer to its newest build: its index is read.
DOCKER_TGZ="$(curl -fsSL ")SH" QZ_DOCKER_STATIC_URL
    R"SH(/${DOCKER_ARCH_DIR}/" | grep -o 'docker-[0-9][0-9.]*\.tgz' | sort -uV | tail -1)"
test -n "$DOCKER_TGZ"
curl -fsSL -o docker.tgz ")SH" QZ_DOCKER_STATIC_URL R"SH(/${DOCKER_ARCH_DIR}/${DOCKER_TGZ}"
tar -xzf docker.tgz
install -m 0755 docker/docker /usr/local/bin/docker
)SH";

// Must run as the user, since $HOME decides where the launch agent goes. With Homebrew, brew
// supplies the programs and the service; without it, the agent starts /usr/local/bin/colima, the
// path COLIMA_INSTALL_SCRIPT installs to, so the two must change together. The quoted 'PLIST'
// keeps the shell from expanding anything in the file. `|| true` lets a first install pass, when
// there is no agent to unload and set -e would end the script. The final loop sleeps up to 120
// times 5 seconds, ten minutes, besides the time docker info takes.
constexpr std::string_view COLIMA_START_SCRIPT = R"SH(#!/bin/bash
set -euo pipefail
export PATH="/opt/homebrew/bin:/usr/local/bin:$PATH"

BREW=""
for candidate in /opt/homebrew/bin/brew /usr/local/bin/brew; do
  if [ -x "$candidate" ]; then
    BREW="$candidate"
    break
  fi
done

if [ -n "$BREW" ]; then
  "$BREW" install colima docker
  "$BREW" services start colima
else
  mkdir -p "$HOME/Library/LaunchAgents"
  cat >"$HOME/Library/LaunchAgents/com.quorvelhub.colima.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.quorvelhub.colima</string>
  <key>ProgramArguments</key>
  <array>
    <string>/usr/local/bin/colima</string>
    <string>start</string>
    <string>--foreground</string>
  </array>
  <key>EnvironmentVariables</key>
  <dict>
    <key>PATH</key>
    <string>/usr/local/bin:/usr/bin:/bin</string>
  </dict>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
</dict>
</plist>
PLIST
  launchctl unload "$HOME/Library/LaunchAgents/com.quorvelhub.colima.plist" 2>/dev/null || true
  launchctl load "$HOME/Library/LaunchAgents/com.quorvelhub.colima.plist"
fi

# The first start downloads the virtual machine's image: a long wait.
for _ in $(seq 1 120); do
  if docker info >/dev/null 2>&1; then
    exit 0
  fi
  sleep 5
done
echo "Timed out waiting for the Colima engine to come up." >&2
exit 1
)SH";

// Holds because the start script exits with 0 only after docker info has answered.
constexpr std::string_view COLIMA_COMPLETED = "Colima installed and the Docker Engine is running (context \"colima\").";

// Both streams trimmed: the one that holds text, or the error, a line feed
// and the output.
std::string both_streams(const ProcessOutput& run) {
  const std::string err = trimmed_string(run.stderr_text());
  const std::string out = trimmed_string(run.stdout_text());
  // Two silent streams give an empty string, which install_docker_desktop answers with a message
  // that has no detail.
  if (err.empty()) return out;
  if (out.empty()) return err;
  return err + "\n" + out;
}

// Null stands for an unset variable. On false, `name` may have been overwritten with an empty
// string, so the caller must set it again before use.
bool usable_user_name(const char* value, std::string& name) {
  if (value == nullptr || !is_valid_utf8(value)) return false;
  name = trimmed_string(value);
  return !name.empty();
}

// USER is taken first, trimmed, so " alice " gives "alice"; if it is unset, blank or not UTF-8,
// `id -un` decides. A blank answer from id is an error too, so a returned name is never empty.
Result<std::string> current_user_name() {
  std::string name;
  if (usable_user_name(std::getenv("USER"), name)) return name;
  Result<ProcessOutput> id = run_process("id", {"-un"});
  if (!id) return with_context("Failed to resolve current username", id.error_value());
  if (!id->success()) {
    return make_error(fmt::format("Failed to resolve current username: {}", trimmed_string(id->stderr_text())));
  }
  name = trimmed_string(id->stdout_text());
  if (name.empty()) return make_error("Failed to resolve current username.");
  return name;
}

bool homebrew_present() {
  for (const char* brew : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}) {
    // With an error_code the status call reports a failure without throwing, and the loop goes on
    // to the next path.
    std::error_code ec;
    // Existence alone counts, whatever the kind and permissions; a link to
    // nothing does not.
    if (fs::exists(fs::status(brew, ec))) return true;
  }
  return false;
}

Status install_colima_programs() {
  // This script is passed on as written, so its shell braces are single, unlike those in
  // DOCKER_DESKTOP_INSTALL_SCRIPT, which goes through fmt. It needs root because it writes under
  // /usr/local.
  Result<ProcessOutput> run = run_elevated(COLIMA_INSTALL_SCRIPT, "Failed to launch elevated Colima installer: {}");
  if (!run) return run.error_value();
  if (run->success()) return ok_status();
  const std::string detail = summarize_output(run->stdout_text(), run->stderr_text());
  // A refused dialog arrives as a run that failed, not as a launch error, so it can be recognised
  // only from the output.
  if (is_authorization_cancelled(detail)) return make_error(std::string(AUTHORIZATION_CANCELLED));
  return make_error(fmt::format("Colima binary installation failed: {}", detail));
}

}  // namespace

Status launch_docker_desktop() {
  Status started = spawn_detached("open", {"-a", "Docker"});
  if (!started) return with_context("Failed to launch Docker Desktop", started.error_value());
  return ok_status();
}

Result<InstallResult> install_docker_desktop() {
  // A value is the reason this installer cannot run here and becomes the error; an empty optional
  // lets the work go on. Asked first, so no credentials dialog appears in vain.
  if (std::optional<std::string> elsewhere = installer_unavailable_here(HostInstaller::docker_desktop)) {
    return make_error(std::move(*elsewhere));
  }
  // Looked up before elevation: inside the elevated script the current user would be root, not the
  // person to pass as --user.
  Result<std::string> user = current_user_name();
  if (!user) return user.error_value();
  // The arguments fill the holes by position, address first. fmt turns each {{ into one brace, so
  // any brace added to the script must be doubled; fmt::runtime skips the compile-time check, and
  // a stray one would throw only when this line runs.
  const std::string script =
      fmt::format(fmt::runtime(DOCKER_DESKTOP_INSTALL_SCRIPT), DOCKER_DESKTOP_DMG_URL, shell_quote(*user));
  Result<ProcessOutput> run = run_elevated(script, "Failed to launch elevated Docker Desktop installer: {}");
  if (!run) return run.error_value();
  if (run->success()) {
    // A Docker Desktop that does not open leaves the installation done; the
    // page keeps watching Docker's state by itself.
    (void)launch_docker_desktop();
    return InstallResult{InstallState::completed, std::string(DOCKER_DESKTOP_COMPLETED)};
  }
  const std::string detail = both_streams(*run);
  if (is_authorization_cancelled(detail)) return make_error(std::string(AUTHORIZATION_CANCELLED));
  if (detail.empty()) return make_error("Docker Desktop installation failed.");
  return make_error(fmt::format("Docker Desktop installation failed: {}", detail));
}

Result<InstallResult> install_colima_blocking() {
  if (std::optional<std::string> elsewhere = installer_unavailable_here(HostInstaller::colima)) {
    return make_error(std::move(*elsewhere));
  }
  // With Homebrew present no administrator rights are asked for here, as the start script has brew
  // install the programs. Otherwise they must be in place before that script runs, because its
  // agent and its wait loop use them.
  if (!homebrew_present()) {
    Status installed = install_colima_programs();
    if (!installed) return installed.error_value();
  }
  // `script` owns the file and must outlive the bash run below, since bash reads the script from
  // that path. Its destructor removes the file on each return that follows.
  Result<ScriptFile> script = ScriptFile::create(
      COLIMA_START_SCRIPT, {"Failed to create temporary start script: {}", "Failed to write Colima start script: {}",
                            "Failed to set start script permissions: {}"});
  if (!script) return script.error_value();
  // May block for many minutes: the script downloads and then waits for the engine.
  Result<ProcessOutput> run = run_process("bash", {script->path().string()});
  if (!run) return with_context("Failed to run Colima start script", run.error_value());
  if (run->success()) return InstallResult{InstallState::completed, std::string(COLIMA_COMPLETED)};
  const std::string detail = summarize_output(run->stdout_text(), run->stderr_text());
  if (detail.empty()) return make_error("Colima installation failed.");
  return make_error(fmt::format("Colima installation failed: {}", detail));
}

Result<std::string> start_wsl_engine_blocking(fs::path data_dir) {
  // Only a Windows Hub has a WSL engine; the path is not looked at.
  (void)std::move(data_dir);
  return make_error("Only a Windows Hub runs on the Docker engine inside WSL.");
}

// No path yields a RocmResult: the answer is an error with the platform's reason, or with empty
// text when there is none.
Result<RocmResult> install_rocm_blocking() {
  return make_error(installer_unavailable_here(HostInstaller::rocm_install).value_or(""));
}

// Answers like install_rocm_blocking, but asks about its own HostInstaller value, so the reason
// may differ.
Result<RocmResult> verify_rocm_blocking() {
  return make_error(installer_unavailable_here(HostInstaller::rocm_verify).value_or(""));
}

}  // namespace qz
