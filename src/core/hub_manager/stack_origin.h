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
// too: a mark written into each volume (read_stack_volume_marks below).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/docker/docker_engine.h"
#include "core/platform/paths.h"
#include "core/runtime/runtime.h"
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

// The stack's named volumes: the database's and the private VPN's.
inline constexpr std::string_view DATABASE_VOLUME = "qz_hub_pgdata";
inline constexpr std::string_view VPN_STATE_VOLUME = "hub_tailscale_state";

// The longest mark that is read: one longer cannot be read. The mark of
// any folder a program can open (at most PATH_MAX, 4,096 bytes, each of
// which the mark spells in at most 8) fits; a longer one is never written.
inline constexpr std::size_t VOLUME_MARK_LIMIT = 65536;

// What the marks of the stack's named volumes on the engine say.
struct StackVolumeMarks {
  // The engine listed the volumes and the marks of those that exist were
  // read; when false, nothing below is known.
  bool answered = false;
  // Marked as `data_dir`'s, without a mark (made before volumes were
  // marked, or holding an empty mark), marked as another folder's, or
  // holding a mark that cannot be read (not JSON of ours, or longer than
  // VOLUME_MARK_LIMIT): never taken for ours nor for another folder's.
  std::vector<std::string> ours{};
  std::vector<std::string> unmarked{};
  std::vector<std::string> foreign{};
  std::vector<std::string> unreadable{};
  // The folder the first of `foreign` names.
  std::optional<std::string> foreign_folder{};

  bool is_unmarked(std::string_view volume) const;
  bool is_ours(std::string_view volume) const;
};

// Reads the marks. A folder's own mark reads as its own whatever bytes its
// path holds (they are compared as bytes); a mark whose folder holds a NUL
// names no folder of ours. The throwaway container that reads them runs
// bounded by waits().docker_probe_limit, as does the listing of the
// volumes. Blocking; never fails; logs nothing.
StackVolumeMarks read_stack_volume_marks(const fs::path& data_dir);

// Marks each of `volumes` (none: every one of the stack's volumes that
// exists) that carries no mark, or an empty one, as made from `data_dir`,
// then reads the marks as read_stack_volume_marks. Called once the
// database has accepted the data folder's own password, and wherever this
// folder's own containers are seen holding the volumes. A mark longer than
// VOLUME_MARK_LIMIT is never written (it could not be read back): then
// nothing is written and `answered` is false. Blocking; logs nothing.
StackVolumeMarks mark_stack_volumes(const fs::path& data_dir, const std::vector<std::string>& volumes = {});

// Marks as `data_dir`'s each of the stack's volumes that this folder's own
// containers (their compose labels name the folder of `compose_file`) are
// seen holding, and no container of another folder's, of no folder, or
// whose labels cannot be read: the volumes of a running stack made before
// volumes were marked become its folder's before any other start can reach
// them. Nothing in stack-dev mode. One listing per volume and one
// throwaway container, each bounded by waits().docker_probe_limit. Whether
// the engine answered (false: try again later). Blocking; logs nothing.
bool mark_volumes_this_folder_holds(const fs::path& compose_file, const fs::path& data_dir);

// mark_volumes_this_folder_holds on `rt`'s blocking pool, one at a time,
// until one has had the engine's answer in this process: the hand-over to
// a running stack and the health poller's first healthy cycle ask for it,
// and neither waits. Logs nothing.
void mark_volumes_this_folder_holds_soon(const HubPaths& paths, runtime::Runtime& rt);

// The start's refusal beside another data folder's containers on `engine`:
// "Hub stack on <engine> (<host>) was made from another data folder
// (<folder>), perhaps by another user of this computer. Hub will not start
// beside it or take over its containers and database. …".
std::string foreign_stack_start_text(std::string_view folder, const PinnedDockerEngine& engine);

// The start's refusal beside another data folder's volumes alone (its
// stack is stopped): names the volumes and the ways out (that folder's
// user, another engine, removing the volumes with their data).
std::string foreign_volumes_start_text(std::string_view folder, const std::vector<std::string>& volumes,
                                       const PinnedDockerEngine& engine);

// The start's refusal where the marks could not be read: `why` says what
// (the engine gave no answer, or a mark cannot be read). Nothing was
// started, and the next start tries again.
std::string unreadable_marks_start_text(std::string_view why, const PinnedDockerEngine& engine);

// The start's refusal where an unmarked database volume refuses this
// folder's password: made before data folders were marked, its owner is
// unknown, and its password is not changed.
std::string unmarked_database_start_text(const PinnedDockerEngine& engine);

// "Hub stack on this Docker engine was made from another data folder
// (<folder>), perhaps by another user of this computer." and `what` (what
// the path leaves undone, a sentence) after it.
std::string foreign_stack_text(std::string_view folder, std::string_view what);

}  // namespace qz
