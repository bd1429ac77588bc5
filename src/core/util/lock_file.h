// Lock files: small files whose only use is an advisory lock (flock) on the
// whole file, held through one open descriptor for as long as its holder
// keeps it; the system lets it go when the process ends, killed or not.
//
// Opening never follows a link in the last component, never blocks (a FIFO
// standing in the file's place), and accepts only a regular file of this
// user with no other name: whoever could put another file there must not be
// able to hold our lock, nor make us write into their file. A lock file is
// for this user alone: another user who can open it can hold it, and so
// hold back whatever waits for it. Interrupted calls are retried. Nothing
// here logs; any thread.
#pragma once

#include <filesystem>

#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace qz {

namespace fs = std::filesystem;

// Opens the lock file at `path` read-write and close-on-exec, creating it
// 0600 when missing; one that others may open (0644, as earlier versions
// created them) is narrowed to 0600 through the open descriptor. Whoever
// opened it before keeps the descriptor they have; nobody else can open it
// from then on. The folder is left as it is. The failure's text is the
// reason alone, for the caller to name the file: the system's words, "it is
// not a regular file (it is …)" (a hard link counts as one: it has another
// name) or "it belongs to another user".
Result<UniqueFd> open_lock_file(const fs::path& path);

enum class LockTry {
  held,  // now held through this descriptor
  busy,  // another open descriptor holds it
};

// Tries the exclusive lock of an open lock file without waiting. A failure
// (a file system without locks: ENOLCK) carries the system's words: the
// lock is neither held nor known to be free.
Result<LockTry> try_lock_exclusive(int fd);

// Tries a shared lock without waiting: held unless an exclusive holder has
// it. Looking whether a holder exists this way briefly keeps exclusive
// takers out, so they must tell a shared holder from an exclusive one (see
// try_lock_shared on their own descriptor) before they give up.
Result<LockTry> try_lock_shared(int fd);

// Lets go of whatever lock this descriptor holds.
void unlock(int fd);

}  // namespace qz
