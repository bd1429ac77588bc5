// Bind-mount permission repair. The Hub container starts as root and drops to
// an unprivileged user; files left in its bind-mounted folders by an older
// Hub as another user, or created root-owned by Docker, would leave it unable
// to write its own settings. This makes the folders, keeps the credential
// files owner-only, and proves with a throwaway container, running as the
// Hub's user, that state/settings.json is writable, repairing ownership
// through a root container when it is not. A repair whose container cannot
// reach its image's registry fails with ErrorKind::transient: the network
// comes back without the user.
//
// probe_data_dir_writable and permission_repair_script are this module's own
// steps, declared here only so that its tests reach them alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view PERMISSION_PROBE_IMAGE = "alpine:3.20";

Status ensure_data_dir_writable(const fs::path& data_dir);

// True when the Hub container's user can write the file (or, when it does
// not exist, create files in its folder).
bool probe_data_dir_writable(const fs::path& path, std::uint32_t uid, std::uint32_t gid);

// The shell script of the root repair container for the given owner.
std::string permission_repair_script(std::uint32_t uid, std::uint32_t gid);

}  // namespace qz
