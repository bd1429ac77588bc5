// `quorvel-hub update [--check]`: with --check the exit status tells whether
// a newer desktop release exists; without it the command first mends what a
// killed update left beside the bundle and in the temporary folder (a lock
// that cannot be taken ends it there), then the release is installed and
// the process relaunched (the update ends the process itself), or, where no
// disk image can be installed, refused at once with the releases page. Runs
// on the command line's main thread; prints its own lines on standard output
// and hands its failures back, with their kind, for standard error. Logs
// nothing itself.
#pragma once

#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

// The exit status, or the failure text (exit status 1).
Result<int> run_update_cli(bool check);

// The page of one release under the releases page, or the releases page
// itself when the version has characters a tag cannot hold. Public for its
// tests.
std::string release_page_link(std::string_view latest_version);

}  // namespace qz
