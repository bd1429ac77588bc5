// Saving a file the Hub's web interface hands over: the bytes land in the
// user's Downloads folder under a cleaned name that nothing uses yet. A save
// never opens, replaces or changes anything that already stands at a name
// (the file is claimed with an exclusive create, links are not followed),
// writes nothing to the log, and shares no state with other saves, so saves
// of one name may run at the same time.
//
// clean_download_name and download_candidate are public for its tests alone; no
// other file of the program calls them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// The proposed name made safe to use inside the folder: white space trimmed,
// the nine characters " * / : < > ? \ | and NUL replaced by "_", dots at both ends
// removed, white space trimmed again; "download.bin" when nothing is left.
std::string clean_download_name(std::string_view proposed);

// The candidate names for a cleaned name, in the order they are tried: the
// name itself (number 0), then "stem-N.ext" (or "stem-N" without an
// extension) for N from 1 to 9999.
std::string download_candidate(std::string_view cleaned, unsigned number);

// Creates the download folder and a new file in it holding `contents`;
// answers the file's full path (lossy UTF-8) or one of the error texts
// "Failed to create download directory {}: {}", "Failed to write download
// {}: {}", "Failed to allocate a unique download filename".
Result<std::string> save_download_blocking(std::string filename, std::string contents);

}  // namespace qz
