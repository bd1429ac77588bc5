// The blocking jobs behind the page's update commands: the check (which also
// offers the installer of the running release, for a reinstall), the update
// of a URL the page chose, and the progress record as the page receives it.
// They run on the blocking pool; nothing here logs (the update logs its own
// failures).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/updater/update_check.h"
#include "core/util/result.h"

namespace qz {

// check_latest_version against this build's release server with the
// installer of an equal release included.
Result<DesktopUpdateCheck> check_desktop_update_blocking(std::string_view running_version);

// Mends what a killed update left (mend_interrupted_update_here, whose
// failure ends it there), checks, chooses the URL (the requested one unless
// it is blank, else the check's), refuses one that is absent, off the
// release server or not in the latest manifest, claims the update flag and
// runs the update with `from_ui` (which refuses at once where nothing can be
// installed) and the check's latest version for the new program to answer.
// Returns only on failure, with the failure's kind as the update gave it.
Status perform_desktop_update_blocking(std::string_view running_version, const std::string& requested_url);

// The progress record as the page receives it: {"phase":…,"message":…}, or
// null before the first update.
nlohmann::ordered_json update_progress_json();

}  // namespace qz
