// The process entry: reads the command line and runs one mode.
//
// has_check_flag, select_cli_mode and usage_text are public for its tests
// alone; no other file of the program calls them.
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

// Runs the process; returns its exit status.
int cli_main(int argc, char** argv);

}  // namespace qz
