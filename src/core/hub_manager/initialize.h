// Launch-time preparation of the Hub data folder, run at every desktop
// launch and every headless start before anything talks to the stack.
//
// quoted_path is this module's own step, declared here only so that its tests
// reach it alone.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

struct InitializedHub {
  fs::path data_dir;
  fs::path compose_file;
  fs::path env_file;
  // Router runtime files or the Hub's Docker client configuration were
  // created or rewritten during this run.
  bool traefik_changed = false;
  // A folder stood where a file belongs, or a file where a folder belongs.
  bool traefik_repaired_conflicts = false;
};

// The sub-folders of the data folder, in the order they are created.
extern const std::vector<std::string> DATA_SUBFOLDERS;

// Creates the folders, makes the bind mounts writable for the Hub container,
// installs the command-line tool, puts the compose file, the Hub's Docker
// client configuration, the environment file and the router's files in
// place, and records whether the router must be recreated. `resource_dir` is
// where shipped files are looked for first. First of all it removes the
// temporary files that killed atomic writes left in the data folder. An
// environment file that exists but is not a regular file stops it with an
// error naming the file.
Result<InitializedHub> initialize_hub(const fs::path& resource_dir);

// A path in quoted form for reports: double quotes around it, with
// backslashes, quotes and control characters escaped.
std::string quoted_path(const fs::path& path);

}  // namespace qz
