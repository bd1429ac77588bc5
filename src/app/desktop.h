// The desktop application: the application's context, built on a start-up
// thread of its own, handed to the window shell with the callbacks that
// connect the shell to the Hub's side, and the shell's event loop on the
// main thread.
#pragma once

#include <filesystem>

#include "shell/shell.h"

namespace qz {

// The scheme of the window's assets ("<scheme>://localhost/index.html").
// Apart from the deep-link schemes, which name other applications' links.
inline constexpr const char* ASSET_SCHEME = "quorvel-asset";

// What the application hands the shell: its identity, the window "main",
// the asset scheme, the website data folder under
// "<app_support>/<identifier>", and the callbacks of the Hub's side. Creates
// nothing on disk.
shell::ShellConfig desktop_shell_config(const std::filesystem::path& app_support);

// Runs the desktop application; ends the process with its exit status
// (101 when no window can be made, with one line on standard error).
[[noreturn]] void run_desktop_app();

}  // namespace qz
