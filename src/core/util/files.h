// File helpers: whole-file reads, owner-only writes and atomic replacement.
// Every descriptor is opened close-on-exec so that no child process inherits
// it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Reads the whole file. Reads of files over `max_bytes` fail. Fails with the
// system's error text; with ErrorKind::not_found when the file does not
// exist, ErrorKind::other on any other failure (not readable, a folder, an
// I/O error).
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes = 64u << 20);

// The file's bytes, or nothing on any failure.
std::optional<std::string> read_file_or_none(const fs::path& path);

// Narrows the user's own regular file to owner read/write (0644 and 0700
// become 0600, 0400 stays). Warns on standard error when that fails.
void restrict_file_to_owner(const fs::path& path);

// Writes the bytes to the path, creating it 0600 when missing and truncating
// it when present (after narrowing an existing file with
// restrict_file_to_owner). Not atomic. Returns the system's error text.
Status write_private_file(const fs::path& path, std::string_view bytes);
Status write_private_file_owned(const fs::path& path, std::string bytes);

// Writes the bytes to the path, creating it with mode 0666 reduced by the
// umask, or truncating it. Not atomic. Returns the system's error text.
Status write_whole_file(const fs::path& path, std::string_view bytes);

// Replaces the file atomically: the bytes go to a new temporary file in the
// same folder (created with `mode` exactly, never following a link), are
// flushed to disk, and the temporary file is renamed over the path. A reader,
// or a crash at any moment, sees either the old or the new content. Without
// a mode the file gets the system's default, 0666 reduced by the umask.
// `temp_prefix` names the temporary file (random characters follow it).
// Returns the system's error text.
Status write_file_atomic(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode = 0600,
                         std::string_view temp_prefix = {});

// Copies the bytes of `from` into a new or truncated file `to` created with
// `mode` (reduced by the umask). Returns the system's error text.
Status copy_file_contents(const fs::path& from, const fs::path& to, unsigned mode);

// True when both paths name readable files with the same bytes.
bool same_file_contents(const fs::path& a, const fs::path& b);

// Writes every byte to the descriptor, retrying short writes and EINTR.
// Returns the system's error text.
Status write_all_fd(int fd, std::string_view bytes);

// A path as text for messages: its bytes as UTF-8, invalid ones replaced.
std::string display_path(const fs::path& path);

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace qz
