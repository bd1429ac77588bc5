// File helpers: whole-file reads, owner-only writes and atomic replacement.
// Every descriptor is opened close-on-exec so that no child process inherits
// it. Reads never block: a FIFO, socket, device or folder where a file is
// read is refused with an error that says what stands there.
//
// write_private_file and copy_file_contents are this module's own steps,
// declared here only so that its tests reach them alone.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Reads the whole regular file. Reads of files over `max_bytes` fail (by
// their size before anything is read, and at most one byte past the bound
// when the file grows meanwhile), and so do reads of anything that is not a
// regular file (links followed), without ever blocking on a FIFO. Fails with
// the system's error text; with ErrorKind::not_found when the file does not
// exist, ErrorKind::other on any other failure (not readable, a folder, not a
// regular file, too large, an I/O error).
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes = 64u << 20);

// read_file's two steps, for a caller that tells its failures apart. The
// first opens a regular file for reading (links followed, never blocking on
// a FIFO) and fills `info`: the descriptor, or -1 with errno set (ENOENT only
// for a missing file; EISDIR or EINVAL for what is not a regular file) and
// the error text. The second reads the rest of an open file: nothing, with
// the error text, when reading fails or the file passes `max_bytes` (errno
// then EFBIG, at most one byte read past the bound).
int open_regular_for_reading(const fs::path& path, struct stat* info, std::string* error);
std::optional<std::string> read_open_file(int fd, std::size_t max_bytes, std::string* error);

// The file's bytes, or nothing on any failure.
std::optional<std::string> read_file_or_none(const fs::path& path);

// Narrows the user's own regular file to owner read/write (0644 and 0700
// become 0600, 0400 stays). Warns on standard error when that fails.
void restrict_file_to_owner(const fs::path& path);

// Writes the bytes to the path, creating it 0600 when missing and truncating
// it when present (after narrowing an existing file with
// restrict_file_to_owner). Not atomic. Returns the system's error text.
Status write_private_file(const fs::path& path, std::string_view bytes);

// Writes the bytes to the path, creating it with mode 0666 reduced by the
// umask, or truncating it. Not atomic. Returns the system's error text.
Status write_whole_file(const fs::path& path, std::string_view bytes);

// Opens a log file for appending, creating it with mode 0666 reduced by the
// umask: the descriptor, or -1 with the error text. A link at the path is not
// followed, a file with another name (a hard link) is refused like one, a
// file the path no longer names once it is open (a second name removed in
// between) is refused too, and a FIFO, socket, device or folder there is
// refused without ever blocking; so nothing is appended to a file the path
// only leads to.
int open_regular_for_append(const fs::path& path, std::string* error);

// Temporary files of the atomic writes below are named with this prefix, so
// that remove_stale_temp_files knows them from the user's files.
inline constexpr std::string_view TEMP_FILE_PREFIX = ".qz-tmp-";

// Replaces the file atomically: the bytes go to a new temporary file in the
// same folder (created with `mode`, never following a link), are flushed to
// disk, and the temporary file is renamed over the path; the folder is then
// flushed too, so that the rename itself survives a power loss. A reader, or
// a crash at any moment, sees either the old or the new content. Where the
// system allows it the temporary file has no name until just before the
// rename, so a crash while writing leaves nothing behind; otherwise it is named
// TEMP_FILE_PREFIX, then `temp_prefix` (the file's own name when empty), then
// random characters. Every write first sweeps its folder with
// remove_stale_temp_files, so that a temporary left by a writer killed
// before its rename goes at the next write into that folder, whichever
// folder it is. Returns the system's error text.
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0600,
                         std::string_view temp_prefix = {});

// write_file_atomic with the mode an in-place write gives: an existing
// regular file keeps its permission bits, a new one gets `create_mode`
// reduced by the umask.
Status replace_file(const fs::path& path, std::string_view bytes, unsigned create_mode = 0666);

// write_file_atomic with the mode a new file gets: `create_mode` reduced by
// the umask. Whatever stands at the path (a file, a link and its target)
// lends the new file nothing.
Status replace_file_as_created(const fs::path& path, std::string_view bytes, unsigned create_mode = 0666);

// replace_file, but only over a regular file of the path's own or over
// nothing: a symbolic link (even one to a regular file, even a dangling one),
// a folder, a FIFO, a socket or a device standing at the path is left as it
// is, and the error says what stands there ("not a regular file (it is a
// symbolic link)", or the system's text for a folder). For files in folders
// that other programs can write into, where a name may have been replaced by
// something that must neither be followed nor replaced.
Status replace_regular_file(const fs::path& path, std::string_view bytes, unsigned create_mode = 0666);

// Replaces `to` with the bytes of the regular file `from`, as replace_file
// does. Returns false, touching nothing, when both paths name the same file
// (a copy onto itself would empty it). A blank source never replaces a
// destination that has content: that is an error naming both paths.
Result<bool> copy_file_replacing(const fs::path& from, const fs::path& to, unsigned create_mode = 0666);

// Removes the temporary files that atomic writes into `folder` left behind
// when their process ended before the rename. A temporary file whose writer
// still runs is kept (one whose writer, in another process or thread, has
// not locked it yet may go, and that writer then takes another name), and
// nothing without TEMP_FILE_PREFIX is touched. Never fails.
void remove_stale_temp_files(const fs::path& folder);

// Removes a folder that stands where a file belongs, but only an empty one:
// what Docker creates for a missing bind-mount source. A folder with content
// may hold the user's files; it is left alone and the error names it.
Status remove_empty_folder(const fs::path& path);

// Copies the bytes of `from` into a new or truncated file `to` created with
// `mode` (reduced by the umask). Not atomic. Returns the system's error text.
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

// Test seam: the steps of an atomic write at which a test may stop or kill
// the writer. `created`: a temporary file made with its name exists and its
// lock is not taken yet; `written`: the bytes are on disk in the temporary
// file; `named`: the temporary file has its name and the rename comes next.
// The hook gets the step and the path being replaced.
enum class AtomicWriteStep { created, written, named };
using AtomicWriteHook = void (*)(AtomicWriteStep, const fs::path&);
void set_atomic_write_hook_for_testing(AtomicWriteHook hook);
// Test seam: true makes atomic writes use a named temporary file from the
// start, as on systems without unnamed temporary files.
void set_named_temp_files_for_testing(bool named);
// Test seam: called by open_regular_for_append with the path once the file is
// open and before anything is looked at on it.
using AppendOpenHook = void (*)(const fs::path&);
void set_append_open_hook_for_testing(AppendOpenHook hook);

}  // namespace qz
