// Whole-file replacement for the shell's own files (the settings store). A
// reader, or a crash or kill -9 at any moment, sees the old bytes or the new
// ones, never a mix. Every descriptor is close-on-exec. Callable from any
// thread; two writers of the same file must be serialised by the caller.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/services/result.h"

namespace qz::shell {

// The bytes go to a temporary file beside the path (named "." + the file's
// name + ".tmp-" + random characters, mode 0600), are flushed to disk, and the
// temporary file is renamed over the path; the folder is flushed after the
// rename. The path itself is replaced, never followed when it is a link.
// Fails with the system's error text; the temporary file is removed then.
ServiceStatus write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Removes temporary files that write_file_atomically left beside `path` when
// its process was killed mid-write. Never fails.
void remove_stale_temporaries(const std::filesystem::path& path);

// Reads the whole regular file (links followed). Fails with the system's
// error text; `missing` is set when the file does not exist.
ServiceResult<std::string> read_whole_file(const std::filesystem::path& path, bool* missing = nullptr);

}  // namespace qz::shell
