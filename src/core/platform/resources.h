// Where files shipped beside the application are looked for.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qz {

namespace fs = std::filesystem;

// The six places a shipped file called `name` may be, in order: the resource
// folder, its "resources" sub-folder, the executable's "resources" folder,
// then three system-wide install folders.
std::vector<fs::path> resource_candidates(const fs::path& resource_dir, std::string_view name);
std::vector<fs::path> compose_resource_candidates(const fs::path& resource_dir);
std::vector<fs::path> cli_resource_candidates(const fs::path& resource_dir);

// The first candidate whose metadata can be read (links followed).
std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates);

// True when the path is a regular file with content (links followed). An
// empty file is not a shipped resource: copying it would wipe a good copy.
bool is_usable_resource(const fs::path& path);

// The first candidate that is_usable_resource.
std::optional<fs::path> first_usable(const std::vector<fs::path>& candidates);

}  // namespace qz
