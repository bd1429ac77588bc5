// The desktop application: the application's context, built on a start-up
// thread of its own, handed to the window shell with the callbacks that
// connect the shell to the Hub's side, and the shell's event loop on the
// main thread.
#pragma once

#include <filesystem>

#include "shell/shell.h"

namespace qz {

// What the application hands the shell: its identity, the window "main",
// the single instance of the application's identifier (a later launch
// brings the window forward), the tray (its missing host logged), the asset
// scheme (ASSET_SCHEME of the build settings) serving the embedded start
// page under its policy, the admission of the granted command table, the
// website data and page store folder under "<app_support>/<identifier>",
// and the callbacks of the Hub's side. Creates nothing on disk; throws when
// a built-in value does not parse.
shell::ShellConfig desktop_shell_config(const std::filesystem::path& app_support);

// Runs the desktop application; ends the process with its exit status
// (101 when no window can be made, with one line on standard error).
[[noreturn]] void run_desktop_app();

}  // namespace qz
