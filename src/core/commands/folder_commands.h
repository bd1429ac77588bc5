// The page's folder command: open a folder it names, creating it first when
// only its last component is missing. Runs on the caller's thread.
#pragma once

#include <string>

#include "core/util/result.h"

namespace qz {

// `path` exactly as received (nothing trimmed or expanded). The folder is
// created only when its parent is an existing folder (a link to one counts)
// and the path itself cannot be looked up; a trailing "/" names the same
// folder. Then open_path_checked, whose error text is returned unchanged (a
// path holding NUL is refused there, and nothing is created).
Status open_path_command(const std::string& path);

}  // namespace qz
