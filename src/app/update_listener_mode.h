// `quorvel-hub --update-listener`: the host update listener process. It
// writes a fresh token file, holds TCP 0.0.0.0:17400 and serves each
// admitted connection on a plain thread of its own (at most four at once),
// with one refresh thread beside them. A second listener, or one that cannot
// write its token, ends at once with status 0 and prints nothing: it is
// started in the background, where nobody would read a message.
#pragma once

#include <filesystem>

#include "core/updater/update_listener.h"

namespace qz {

// Runs the listener for the data folder with the given hooks; returns only
// when it cannot start (status 0). The hooks must live as long as the
// process.
int run_update_listener(const std::filesystem::path& data_dir, const UpdateListenerHooks& hooks);

// The listener of this build over the Hub data folder.
int run_update_listener_mode();

}  // namespace qz
