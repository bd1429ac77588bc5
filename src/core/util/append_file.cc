#include "core/util/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/util/files.h"

namespace qz {
namespace {

constexpr const char* kNotOursText =
    "another file stands at the name of the file this process was writing, which was removed or replaced";

bool names(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// Whether `name` names the file (dev, ino) as its only name.
bool only_name_of(const fs::path& name, dev_t dev, ino_t ino) {
  struct stat st;
  return !name.empty() && ::lstat(name.c_str(), &st) == 0 && names(st, dev, ino) && st.st_nlink == 1;
}

}  // namespace

AppendFile::AppendFile(fs::path path, fs::path rotated) : path_(std::move(path)), rotated_(std::move(rotated)) {}

int AppendFile::hold(UniqueFd fd, std::string* error) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    *error = errno_text(errno);
    return -1;
  }
  fd_ = std::move(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  taking_ = Taking::made;
  return fd_.get();
}

// The file now at the path was put there after the rename, as after another
// process's rotation: by whichever process of ours appended first, this one
// or another. Should the rename have failed, the file still there is taken
// by the same checks, as a rename of the held file to the rotated name by
// anyone with access to the folder would give it.
void AppendFile::rotated_away() {
  fd_.reset();
  refused_ = false;
  taking_ = Taking::rotated;
}

int AppendFile::descriptor(std::string* error) {
  struct stat named;
  const bool is_named = ::lstat(path_.c_str(), &named) == 0;
  const int named_errno = is_named ? 0 : errno;
  if (fd_.get() >= 0 && is_named && names(named, dev_, ino_)) return fd_.get();
  // The path leads elsewhere than to the file held, or the one refused
  // last. A rotation renames that file to the rotated name, where it keeps
  // its one name; then the file at the path is the rotation's new one.
  if (fd_.get() >= 0 && only_name_of(rotated_, dev_, ino_)) {
    fd_.reset();
    taking_ = Taking::rotated;
  } else if (fd_.get() < 0 && refused_ && only_name_of(rotated_, refused_dev_, refused_ino_)) {
    taking_ = Taking::rotated;
  }
  refused_ = false;
  if (!is_named && named_errno != ENOENT) {
    *error = errno_text(named_errno);
    return -1;
  }
  if (!is_named) {
    // The name is free: a file made here is ours. O_NOFOLLOW with O_EXCL
    // refuses a link made at the name meanwhile.
    UniqueFd made(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (made.get() >= 0) return hold(std::move(made), error);
    if (errno != EEXIST) {
      *error = errno_text(errno);
      return -1;
    }
  }
  if (taking_ == Taking::made) {
    // Not ours. The file held, renamed away or replaced, stays held, so
    // that appends go on once its name is back. With none held, the one
    // refused is watched, so that a rotation of it by another process of
    // ours is known as one.
    if (is_named && fd_.get() < 0) {
      refused_ = true;
      refused_dev_ = named.st_dev;
      refused_ino_ = named.st_ino;
    }
    *error = kNotOursText;
    return -1;
  }
  UniqueFd found(open_regular_for_append(path_, error));
  if (found.get() < 0) return -1;
  return hold(std::move(found), error);
}

Status AppendFile::append(std::string_view bytes) {
  std::string error;
  const int fd = descriptor(&error);
  if (fd < 0) return make_error(error);
  return write_all_fd(fd, bytes);
}

int AppendFile::duplicate(std::string* error) {
  const int fd = descriptor(error);
  if (fd < 0) return -1;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) *error = errno_text(errno);
  return copy;
}

AppendFile& AppendFiles::at(const fs::path& path, const fs::path& rotated) {
  for (std::size_t i = files_.size(); i-- > 0;) {
    if (files_[i]->path() != path) continue;
    std::rotate(files_.begin() + static_cast<std::ptrdiff_t>(i), files_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                files_.end());
    return *files_.back();
  }
  if (files_.size() >= kKept) files_.erase(files_.begin());
  files_.push_back(std::make_unique<AppendFile>(path, rotated));
  return *files_.back();
}

}  // namespace qz
