#include "core/util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/util/stderr.h"
#include "core/util/text.h"

namespace qz {
Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    if (n == 0) return make_error(errno_text(EIO));  // would loop for ever
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

namespace {

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string out(12, 'x');
  for (char& c : out) c = kChars[pick(rng)];
  return out;
}

std::atomic<AtomicWriteHook> ATOMIC_WRITE_HOOK{nullptr};
std::atomic<bool> NAMED_TEMP_FILES{false};
std::atomic<AppendOpenHook> APPEND_OPEN_HOOK{nullptr};

void at_step(AtomicWriteStep step, const fs::path& path) {
  if (AtomicWriteHook hook = ATOMIC_WRITE_HOOK.load()) hook(step, path);
}

std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a file";
}

// Why what has `mode` is refused as a file: a folder keeps the system's own
// words, as a read of it would give.
std::string not_regular_text(mode_t mode) {
  return S_ISDIR(mode) ? errno_text(EISDIR) : fmt::format("not a regular file (it is {})", kind_of(mode));
}

constexpr const char* HARD_LINK_TEXT = "not a regular file (it is a hard link)";
constexpr const char* MOVED_TEXT = "the file was moved or removed while it was opened";

std::string too_large_text(std::size_t max_bytes) { return fmt::format("file is larger than {} bytes", max_bytes); }

}  // namespace

// O_NONBLOCK because opening a FIFO without a writer would wait for one for
// ever; anything that is not a regular file is refused before a byte is read.
int open_regular_for_reading(const fs::path& path, struct stat* info, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    *error = errno_text(err);
    errno = err;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    *error = errno_text(err);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    *error = not_regular_text(st.st_mode);
    errno = err;
    return -1;
  }
  if (info != nullptr) *info = st;
  return fd;
}

std::optional<std::string> read_open_file(int fd, std::size_t max_bytes, std::string* error) {
  std::string bytes;
  std::array<char, 65536> buf;
  for (;;) {
    // One byte past the bound is enough to know the file is too large.
    const std::size_t room = max_bytes - bytes.size() + 1;
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), room));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      *error = errno_text(err);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      *error = too_large_text(max_bytes);
      errno = EFBIG;
      return std::nullopt;
    }
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
}

namespace {

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The temporary file's name: the recognisable prefix, the file's name (cut
// so that the whole stays well under the system's limit of 255 bytes) and
// random characters.
std::string temp_name(const fs::path& path, std::string_view hint) {
  std::string base(hint.empty() ? std::string_view(path.filename().native()) : hint);
  while (!base.empty() && base.front() == '.') base.erase(0, 1);
  while (!base.empty() && base.back() == '.') base.pop_back();
  if (base.size() > 96) base.resize(96);
  return fmt::format("{}{}.{}", TEMP_FILE_PREFIX, base, random_suffix());
}

// exact: `mode` as given; like_in_place: an existing regular file's bits,
// else `mode` less the umask; as_created: `mode` less the umask, as the
// system gives a new file.
enum class ModeRule { exact, like_in_place, as_created };

Status write_temp_contents(int fd, std::string_view bytes, unsigned mode, ModeRule rule) {
  // The creation mode is filtered by the umask; set it exactly.
  if (rule == ModeRule::exact && ::fchmod(fd, mode & 0777) != 0) return make_error(errno_text(errno));
  if (Status st = write_all_fd(fd, bytes); !st.ok()) return st;
  if (::fsync(fd) != 0) return make_error(errno_text(errno));
  return ok_status();
}

// An unnamed temporary file in `folder`: -1 with errno EOPNOTSUPP when the
// system or the file system has none.
int open_unnamed_temp(const fs::path& folder, unsigned mode) {
#ifdef O_TMPFILE
  if (!NAMED_TEMP_FILES.load()) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0777);
    // Kernels without O_TMPFILE see a plain open of a folder (EISDIR); file
    // systems without it answer EOPNOTSUPP.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
  }
#else
  (void)folder;
  (void)mode;
#endif
  errno = EOPNOTSUPP;
  return -1;
}

// Gives the unnamed temporary file a name in `folder`. False (errno set) when
// the system refuses.
bool name_unnamed_temp(int fd, const fs::path& folder, const fs::path& path, std::string_view hint, fs::path* temp) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = folder / temp_name(path, hint);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Flushes the folder's entries: the rename lives in the folder, and without
// this a power loss right after it may bring back the old file (or, for a
// new one, no file). A failure here changes nothing the caller can undo, so
// it is not reported: the new bytes are in place either way.
void sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

// True when `temp` still names the open file `fd`. A sweep judges a named
// temporary by its lock, and one that came in the moment between the
// creation and the lock found it unlocked and may have removed it; once the
// writer holds the lock no sweep removes it, so a name that still leads to
// the file then stays the writer's until its rename.
bool still_named(int fd, const fs::path& temp) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

Status replace_atomically(const fs::path& path, std::string_view bytes, unsigned mode, ModeRule rule,
                          std::string_view hint) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Each writer sweeps the folder it writes into, so that the temporaries
  // of writers killed before their rename go wherever any writer writes, in
  // folders nobody else looks after too.
  remove_stale_temp_files(folder);
  if (rule == ModeRule::like_in_place) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 0777;
      rule = ModeRule::exact;
    }
  }
  fs::path temp;
  int fd = open_unnamed_temp(folder, mode);
  if (fd >= 0) {
    // The lock tells remove_stale_temp_files that the writer still runs
    // once the file has a name; it is taken before there is a name.
    ::flock(fd, LOCK_EX);
    Status status = write_temp_contents(fd, bytes, mode, rule);
    if (status.ok()) at_step(AtomicWriteStep::written, path);
    if (status.ok() && name_unnamed_temp(fd, folder, path, hint, &temp)) {
      at_step(AtomicWriteStep::named, path);
      if (::rename(temp.c_str(), path.c_str()) != 0) {
        status = make_error(errno_text(errno));
        ::unlink(temp.c_str());
      }
      ::close(fd);
      if (status.ok()) sync_folder(folder);
      return status;
    }
    ::close(fd);
    fd = -1;
    if (!status.ok()) return status;
    // No way to name it here (no /proc): write again through a named file.
  } else if (errno != EOPNOTSUPP) {
    return make_error(errno_text(errno));
  }

#ifdef O_EXLOCK
  // Where the system offers it, the lock comes with the name: no sweep sees
  // the temporary unlocked.
  constexpr int kLockedAtOpen = O_EXLOCK;
#else
  constexpr int kLockedAtOpen = 0;
#endif
  bool swept = false;  // a sweep took a temporary of ours before its lock
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / temp_name(path, hint);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | kLockedAtOpen, mode & 0777);
    if (fd < 0) {
      if (errno != EEXIST) return make_error(errno_text(errno));
      continue;
    }
    at_step(AtomicWriteStep::created, path);
    ::flock(fd, LOCK_EX);
    if (!still_named(fd, temp)) {
      // Not ours to remove: the name is gone, or leads to another file.
      ::close(fd);
      fd = -1;
      swept = true;
    }
  }
  if (fd < 0) return make_error(errno_text(swept ? ENOENT : EEXIST));
  Status status = write_temp_contents(fd, bytes, mode, rule);
  if (status.ok()) {
    at_step(AtomicWriteStep::written, path);
    at_step(AtomicWriteStep::named, path);
  }
  if (status.ok() && ::rename(temp.c_str(), path.c_str()) != 0) status = make_error(errno_text(errno));
  if (!status.ok()) ::unlink(temp.c_str());
  // Closed after the rename, so that the lock covers every moment the
  // temporary name exists.
  ::close(fd);
  if (status.ok()) sync_folder(folder);
  return status;
}

}  // namespace

std::string errno_text(int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf.data(), buf.size());
  return fmt::format("{} (os error {})", text, err);
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  std::string error;
  struct stat info {};
  const int fd = open_regular_for_reading(path, &info, &error);
  if (fd < 0) {
    const ErrorKind kind = errno == ENOENT ? ErrorKind::not_found : ErrorKind::other;
    return make_error(std::move(error), kind);
  }
  // A huge file is refused by its size, not read up to the bound first.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return make_error(too_large_text(max_bytes));
  }
  std::optional<std::string> bytes = read_open_file(fd, max_bytes, &error);
  ::close(fd);
  if (!bytes) return make_error(std::move(error));
  return std::move(*bytes);
}

std::optional<std::string> read_file_or_none(const fs::path& path) {
  Result<std::string> read = read_file(path);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

void restrict_file_to_owner(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return;
  const unsigned mode = st.st_mode & 0777;
  const unsigned target = mode & 0600;
  if (mode == target) return;
  if (::chmod(path.c_str(), target) != 0) {
    write_stderr_line(
        fmt::format("warning: could not restrict {} to {:o}: {}", path.string(), target, errno_text(errno)));
  }
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  restrict_file_to_owner(path);
  // O_NONBLOCK: a FIFO at the path fails at once instead of waiting for a
  // reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(errno_text(errno));
  Status written = write_all_fd(fd, bytes);
  if (::close(fd) != 0 && written.ok()) return make_error(errno_text(errno));
  return written;
}

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(errno_text(errno));
  Status written = write_all_fd(fd, bytes);
  if (::close(fd) != 0 && written.ok()) return make_error(errno_text(errno));
  return written;
}

int open_regular_for_append(const fs::path& path, std::string* error) {
  const auto refuse = [error](mode_t mode) {
    *error = not_regular_text(mode);
    return -1;
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(st.st_mode);
  // O_NOFOLLOW and O_NONBLOCK hold for what may replace the file after the
  // look: a link is not followed, and a FIFO without a reader fails at once.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = errno_text(errno);
    return -1;
  }
  if (AppendOpenHook hook = APPEND_OPEN_HOOK.load()) hook(path);
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    *error = errno_text(err);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(st.st_mode);
  }
  // Looked at on the open file, so that a name made after the look counts:
  // a second name is a way to another file, as a link is.
  if (st.st_nlink > 1) {
    ::close(fd);
    *error = HARD_LINK_TEXT;
    return -1;
  }
  // One name left does not make it the path's: the open may have reached a
  // file through a second name that was removed before the look, the file's
  // other name remaining elsewhere. The path must still lead to it.
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    ::close(fd);
    *error = MOVED_TEXT;
    return -1;
  }
  // Children that inherit the descriptor as their output expect blocking
  // writes; the flag only served the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Status copy_file_contents(const fs::path& from, const fs::path& to, unsigned mode) {
  struct stat source, dest;
  std::string error;
  const int in = open_regular_for_reading(from, &source, &error);
  if (in < 0) return make_error(error);
  // Truncating the destination would empty a source that is the same file.
  if (::stat(to.c_str(), &dest) == 0 && dest.st_dev == source.st_dev && dest.st_ino == source.st_ino) {
    ::close(in);
    return ok_status();
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return make_error(errno_text(err));
  }
  Status status = ok_status();
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = make_error(errno_text(errno));
      break;
    }
    if (n == 0) break;
    status = write_all_fd(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!status.ok()) break;
  }
  ::close(in);
  if (::close(out) != 0 && status.ok()) status = make_error(errno_text(errno));
  return status;
}

bool same_file_contents(const fs::path& a, const fs::path& b) {
  std::string error;
  const int fa = open_regular_for_reading(a, nullptr, &error);
  const int fb = fa < 0 ? -1 : open_regular_for_reading(b, nullptr, &error);
  bool same = fa >= 0 && fb >= 0;
  std::array<char, 65536> ba, bb;
  while (same) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = 0;
    // Fill the second buffer to the same length (reads may come back short).
    while (na > 0 && nb < na) {
      const ssize_t r = ::read(fb, bb.data() + nb, static_cast<std::size_t>(na - nb));
      if (r <= 0) break;
      nb += r;
    }
    if (na < 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
      same = false;
    } else if (na == 0) {
      char extra;
      same = ::read(fb, &extra, 1) == 0;
      break;
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode, std::string_view temp_prefix) {
  return replace_atomically(path, bytes, mode, ModeRule::exact, temp_prefix);
}

Status replace_file(const fs::path& path, std::string_view bytes, unsigned create_mode) {
  return replace_atomically(path, bytes, create_mode, ModeRule::like_in_place, {});
}

Status replace_file_as_created(const fs::path& path, std::string_view bytes, unsigned create_mode) {
  return replace_atomically(path, bytes, create_mode, ModeRule::as_created, {});
}

Status replace_regular_file(const fs::path& path, std::string_view bytes, unsigned create_mode) {
  // The rename itself never follows a link; this look keeps it from
  // replacing what is not ours to replace. Something put there between the
  // look and the rename is replaced, never written through.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return make_error(not_regular_text(st.st_mode));
  } else if (errno != ENOENT) {
    return make_error(errno_text(errno));
  }
  return replace_atomically(path, bytes, create_mode, ModeRule::like_in_place, {});
}

Result<bool> copy_file_replacing(const fs::path& from, const fs::path& to, unsigned create_mode) {
  struct stat source;
  std::string error;
  const int fd = open_regular_for_reading(from, &source, &error);
  if (fd < 0) return make_error(fmt::format("cannot read {}: {}", display_path(from), error));
  struct stat dest;
  const bool dest_exists = ::stat(to.c_str(), &dest) == 0;
  if (dest_exists && dest.st_dev == source.st_dev && dest.st_ino == source.st_ino) {
    ::close(fd);
    return false;
  }
  std::optional<std::string> bytes = read_open_file(fd, 64u << 20, &error);
  ::close(fd);
  if (!bytes) return make_error(fmt::format("cannot read {}: {}", display_path(from), error));
  if (is_blank(*bytes) && dest_exists && S_ISREG(dest.st_mode) && dest.st_size > 0) {
    const std::optional<std::string> current = read_file_or_none(to);
    if (!current || !is_blank(*current)) {
      return make_error(
          fmt::format("refusing to replace {} with the empty file {}", display_path(to), display_path(from)));
    }
  }
  if (Status st = replace_file(to, *bytes, create_mode); !st.ok()) return st.error_value();
  return true;
}

Status remove_empty_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return ok_status();
  if (errno == ENOTEMPTY || errno == EEXIST) {
    return make_error(
        fmt::format("The folder {} stands where a file belongs and is not empty. Move it elsewhere, then "
                    "start again.",
                    display_path(path)));
  }
  return make_error(
      fmt::format("Failed to remove conflicting directory at {}: {}", display_path(path), errno_text(errno)));
}

void remove_stale_temp_files(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(TEMP_FILE_PREFIX)) continue;
    // O_NOFOLLOW: a link of that name is not ours to judge.
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    // A writer that still runs holds the lock; the lock of one that ended
    // went with its process. A writer that has not taken its lock yet
    // finds its temporary gone once it has, and takes another.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

void set_atomic_write_hook_for_testing(AtomicWriteHook hook) { ATOMIC_WRITE_HOOK.store(hook); }

void set_named_temp_files_for_testing(bool named) { NAMED_TEMP_FILES.store(named); }

void set_append_open_hook_for_testing(AppendOpenHook hook) { APPEND_OPEN_HOOK.store(hook); }

}  // namespace qz
