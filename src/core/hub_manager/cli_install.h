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

}  // namespace qz
