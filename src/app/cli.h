// The process entry: reads the command line and runs one mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz {

enum class CliMode { help, version, update, update_listener, detached, desktop };

// The mode the arguments (without the program path) select. Tests are made in
// a fixed order, each over every argument, by whole-argument comparison.
CliMode select_cli_mode(const std::vector<std::string>& args);

// True when any argument is "--check".
bool has_check_flag(const std::vector<std::string>& args);

// The 22-line usage text, each line ending in a line feed.
std::string usage_text();

// "quorvel-hub v0.3.9\n".
std::string version_line();

// Runs the process; returns its exit status.
int cli_main(int argc, char** argv);

}  // namespace qz
