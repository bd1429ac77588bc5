// Which data folder the stack on the engine was made from. Two users of one
// computer may share one engine: the stack's project, container and volume
// names are the same for both, so a start of one user's would find the
// other's stack, take it over and re-key its database. Compose labels each
// container it makes with the folder of its compose file
// (com.docker.compose.project.working_dir) and the files themselves
// (com.docker.compose.project.config_files); they tell the two apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

namespace fs = std::filesystem;

// The folder a container of the stack's project on the engine was made
// from, when it is not the folder of `compose_file` (the same folder under
// another spelling, a link to it, counts as the same). None when every
// container names that folder, when none names a folder at all (a stack
// made by an older Compose), or when the engine could not be asked (one
// `docker ps`, bounded by waits().docker_probe_limit): then nothing tells
// the stack is another's, and callers go on as before. Blocking; never
// fails; logs nothing.
std::optional<std::string> foreign_stack_folder(const fs::path& compose_file);

// foreign_stack_folder for a path that acts on the stack's containers, but
// none in stack-dev mode: the development stack is made from the
// developer's own folder and is acted on as before.
std::optional<std::string> stack_folder_to_leave(const fs::path& compose_file);

// "Hub stack on this Docker engine was made from another data folder
// (<folder>), perhaps by another user of this computer." and `what` (what
// the path leaves undone, a sentence) after it.
std::string foreign_stack_text(std::string_view folder, std::string_view what);

}  // namespace qz
