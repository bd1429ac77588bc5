// Which data folder the stack on the engine was made from. Two users of one
// computer may share one engine: the stack's project, container and volume
// names are the same for both, so a start of one user's would find the
// other's stack, take it over and re-key its database. Compose labels each
// container it makes with the folder of its compose file
// (com.docker.compose.project.working_dir) and the files themselves
// (com.docker.compose.project.config_files); they tell the two apart.
//
// The stack's named volumes outlive its containers (a stop removes the
// containers and keeps the data), so they say which data folder made them
// too: a mark written into each volume (stack_volume_folder below).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/docker/docker_engine.h"
#include "core/util/result.h"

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

// What the marks of the stack's named volumes say, as foreign_volume_folder
// below, but an engine that could not be asked is an error (its text).
Result<std::optional<std::string>> stack_volumes_folder(const fs::path& data_dir);

// The folder that the stack's named volumes on the engine (the database's
// qz_hub_pgdata, the private VPN's hub_tailscale_state) were marked as
// made from, when one is marked as another folder's than `data_dir` (or
// holds a mark that cannot be read: not taken for ours). None when each is
// unmarked (made before volumes were marked), marked as `data_dir`'s,
// absent, or when the engine could not be asked (the listing of the
// volumes, or the throwaway container that reads the marks, failed or ran
// past waits().docker_probe_limit). Blocking; never fails; logs nothing.
std::optional<std::string> foreign_volume_folder(const fs::path& data_dir);

// Marks each of the stack's named volumes that carries no mark as made
// from `data_dir`. Called once the database has accepted the data folder's
// own password: an unmarked database (one made before marks were written)
// then becomes that folder's. Returns the folder of another data folder's
// mark found meanwhile, as foreign_volume_folder. Blocking; logs nothing.
std::optional<std::string> mark_stack_volumes(const fs::path& data_dir);

// The start's refusal beside another data folder's stack on `engine`
// (its containers or its volumes): "Hub stack on <engine> (<host>) was made
// from another data folder (<folder>), perhaps by another user of this
// computer. Hub will not start beside it or take over its containers and
// database. …".
std::string foreign_stack_start_text(std::string_view folder, const PinnedDockerEngine& engine);

// "Hub stack on this Docker engine was made from another data folder
// (<folder>), perhaps by another user of this computer." and `what` (what
// the path leaves undone, a sentence) after it.
std::string foreign_stack_text(std::string_view folder, std::string_view what);

}  // namespace qz
