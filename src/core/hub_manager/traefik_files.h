// The router's runtime files under state/traefik in the Hub data folder,
// written from built-in templates, and the marker that asks the next start
// to recreate the router container.
//
// Docker creates a missing bind-mount source as a root-owned folder, so every
// helper here also puts a path back in the right shape, removing first what
// holds nothing: an empty folder where a file belongs, an empty file where a
// folder belongs, a link that leads nowhere or to the wrong shape. A folder
// or file with content, or a FIFO, socket or device, is never removed: the
// helper fails with an error that names the path. Files are written
// atomically, so a kill never leaves one empty.
//
// render_traefik_static is this module's own step, declared here only so that
// its tests reach it alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// What a preparation step did; callers OR the flags of their steps.
struct TraefikPreflight {
  bool changed = false;                     // a folder was created or a file written
  bool repaired_conflicting_paths = false;  // a path in the wrong shape was removed first

  TraefikPreflight& operator|=(const TraefikPreflight& o) {
    changed |= o.changed;
    repaired_conflicting_paths |= o.repaired_conflicting_paths;
    return *this;
  }
};

extern const std::string_view TRAEFIK_STATIC_TEMPLATE;
extern const std::string_view TRAEFIK_DYNAMIC_TEMPLATE;
// Used in the static configuration when ACME_EMAIL is not set.
inline constexpr std::string_view ACME_EMAIL_PLACEHOLDER = "admin@example.com";
inline constexpr std::string_view TRAEFIK_RECREATE_CONTENT =
    "Traefik container must be recreated before the next startup.\n";

// Creates the folders and the files that are missing, blank, or in the wrong
// shape. A file with other content is never rewritten.
Result<TraefikPreflight> write_traefik_runtime(const fs::path& data_dir);

// The static template with every "{{ACME_EMAIL}}" replaced.
std::string render_traefik_static(std::string_view acme_email);

// Writes "{}" when the file is missing, an empty folder or a link in the
// way; an existing file is never read or changed. A new file is made 0600
// when `owner_only`.
Result<TraefikPreflight> ensure_json_file(const fs::path& path, bool owner_only);

bool traefik_recreate_required(const fs::path& data_dir);
Status mark_traefik_recreate_required(const fs::path& data_dir);
Status clear_traefik_recreate_required(const fs::path& data_dir);

// Removes the router container so that the next `compose up` recreates it.
// A container that does not exist is fine. Logs under "hub.start" with
// `data_dir` as the log's base.
Status remove_traefik_for_recreate(const fs::path& data_dir);

// Removes a router container that exists but is not running (or restarting),
// which would otherwise hold the host ports 80 and 443.
Status remove_stopped_traefik(const fs::path& data_dir);

// True when Docker's answer says the container or object does not exist.
bool is_no_such_container(std::string_view text);

}  // namespace qz
