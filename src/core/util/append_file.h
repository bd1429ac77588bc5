// AppendFile: a log file in a folder that others can write into (the Hub's
// containers write into the logs folder), appended to only through the
// descriptor of a file that is ours.
//
// A check of what a name leads to, made when the file is opened, cannot
// keep bytes out of another file: a name can be given to another file (a
// rename or a second name onto the path) just before the open and taken
// back just after the write. So the file is kept open, and every append
// goes through the descriptor held: before each, the path must still name
// the held file. Where it does not, the holder takes a file only of these:
//   - one it makes itself at the path (an exclusive create, when the name
//     is free);
//   - at its first use, the file already there (the log of an earlier run
//     or of another process of ours), by the checks of
//     open_regular_for_append: a regular file of one name, no link;
//   - after a rotation of the log, the file at the path, by the same checks:
//     after one of this process's own (rotated_away), and after one of
//     another process of ours, seen as the held file renamed to the
//     `rotated` name. Either way the new file may be the other's: a process
//     that appends between the rotation's rename and the rotating process's
//     own new file makes that file itself, and the two share it.
// A held file whose name was removed or taken by another file is never
// rotated so: then a file standing at the path is not ours, and nothing is
// appended until the held file is back at the path, or the name is free and
// a new file of our own is made there, or that file is rotated in its turn.
//
// What cannot be told apart by names and inodes in such a folder: another
// file moved onto the path after a rotation's rename, where a process of
// ours would make the new file.
//
// Not thread-safe: the caller serialises the calls (the desktop log holds its
// lock around them).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace qz {

namespace fs = std::filesystem;

class AppendFile {
 public:
  // `rotated`: the name a rotation gives the file (empty: never rotated).
  explicit AppendFile(fs::path path, fs::path rotated = {});

  const fs::path& path() const { return path_; }

  // The descriptor of the file that is ours at the path, opened or made as
  // above and held by this object; -1 with the error text (the system's,
  // or the reason the file at the path is not taken).
  int descriptor(std::string* error);

  // Appends every byte to the file, opening or making it as above. Fails,
  // writing nothing anywhere, with the system's error text or the reason
  // the file at the path is not taken.
  Status append(std::string_view bytes);

  // A new close-on-exec descriptor of the file, for a child's output: the
  // child's bytes then go to the file held, whatever the path names later.
  // -1 with the error text as append gives it.
  int duplicate(std::string* error);

  // After this process renamed the file at the path away itself (its own
  // rotation): the next append makes a new file at the path or, where
  // another process of ours made one meanwhile, takes it by its checks.
  void rotated_away();

 private:
  // Holds the file: its descriptor, or -1 with the error text.
  int hold(UniqueFd fd, std::string* error);

  enum class Taking {
    first,    // nothing held yet: the file there is taken by its checks
    made,     // only a file made here
    rotated,  // after a rotation, this process's or another's: the new file is taken by its checks
  };

  fs::path path_;
  fs::path rotated_;
  UniqueFd fd_;
  // The file held.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // With none held, the file last refused at the path.
  bool refused_ = false;
  dev_t refused_dev_ = 0;
  ino_t refused_ino_ = 0;
  Taking taking_ = Taking::first;
};

// The AppendFiles of a writer that may be handed more than one path (each
// base folder its own log): the last few used are kept, each with what it
// holds. Not thread-safe, as AppendFile.
class AppendFiles {
 public:
  // The one for `path` (made with `rotated` when new), now the most recent.
  AppendFile& at(const fs::path& path, const fs::path& rotated = {});

 private:
  static constexpr std::size_t kKept = 4;
  std::vector<std::unique_ptr<AppendFile>> files_;  // the most recent last
};

}  // namespace qz
