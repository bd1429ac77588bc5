// Folders only the user may enter: the web view's data folder (pages keep
// tokens in their cookies and stores) and the folder of files the shell hands
// to other programs of the same user (the tray's image). Nothing here logs;
// callable from any thread.
#pragma once

#include <filesystem>

#include "core/util/result.h"

namespace qz::shell {

// Leaves `folder` an owner-only (0700) folder of the user's, whoever made it
// first: a missing one is created 0700 (missing parents with the usual
// mode), an existing folder of the user's is changed to 0700. An existing
// link, a file or another user's folder is left as it is and fails with a
// text naming it, as does a folder that cannot be created or changed.
Status make_private_folder(const std::filesystem::path& folder);

}  // namespace qz::shell
