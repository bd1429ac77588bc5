// The installers of a Docker engine on the host and the small installer
// bodies of the page's commands. Each body blocks its thread until its child
// programs have ended (downloads included, without a time limit), writes no
// log entry, touches nothing in the Hub data folder and keeps no state.
//
// launch_docker_desktop is public for its tests alone; no other file of the
// program calls it.
#pragma once

#include <filesystem>
#include <string>

#include "core/installers/install_result.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Starts Docker Desktop with `open -a Docker` and returns without waiting; the
// exit status of `open` is never looked at. The only failure is that `open`
// cannot be started: "Failed to launch Docker Desktop: {}".
Status launch_docker_desktop();

// Docker Desktop, for the user who runs the program: its disk image is
// downloaded, assessed and its own installer run with administrator rights
// (through osascript); then Docker Desktop is opened. Answers "completed" or
// one error text of the user name, launch or installer steps. On a build for
// Linux it answers at once with the command that installs Docker Engine
// there (installer_platform.h).
Result<InstallResult> install_docker_desktop();

// Colima with the docker client: installed with administrator rights under
// /usr/local unless Homebrew is present, then started as the user (through
// Homebrew, else as a login agent) and waited for until `docker info` answers.
// On a build for Linux it answers at once, as install_docker_desktop does.
Result<InstallResult> install_colima_blocking();

// What this build answers for engines and GPU software it does not install.
Result<std::string> start_wsl_engine_blocking(fs::path data_dir);
Result<RocmResult> install_rocm_blocking();
Result<RocmResult> verify_rocm_blocking();

}  // namespace qz
