// Installs the separate `qzhub` command-line tool, shipped as a resource,
// into a folder of the user's command search path, and puts that folder on
// PATH in the user's shell start-up file when it is not there yet. Nothing
// here can fail a launch: every outcome ends in one log entry under "cli".
#pragma once

#include <filesystem>
#include <string>

namespace qz {

namespace fs = std::filesystem;

void install_cli_tool(const fs::path& resource_dir, const fs::path& data_dir);

// Adds the export line for `install_dir` to the shell start-up file chosen
// from SHELL, unless the folder is on PATH or the line is already there.
// Returns the sentence for the log.
std::string ensure_cli_on_path(const fs::path& install_dir, const fs::path& home);

// True when an entry of PATH names the folder (compared component by
// component, trailing separators ignored); false when PATH is unset.
bool dir_on_path(const fs::path& dir);

// ".zshrc" for zsh, ".bash_profile" for bash, ".profile" otherwise.
fs::path shell_profile_path(const fs::path& home);

}  // namespace qz
