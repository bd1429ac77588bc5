#include "core/util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

}  // namespace

std::string errno_text(int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf.data(), buf.size());
  return fmt::format("{} (os error {})", text, err);
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return make_error(errno_text(err), err == ENOENT ? ErrorKind::not_found : ErrorKind::other);
  }
  std::string bytes;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;  // EISDIR for a folder
      ::close(fd);
      return make_error(errno_text(err));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return make_error(fmt::format("file is larger than {} bytes", max_bytes));
    }
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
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
    write_stderr_line(fmt::format("warning: could not restrict {} to {:o}: {}", path.string(), target,
                                  errno_text(errno)));
  }
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  restrict_file_to_owner(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(errno_text(errno));
  Status written = write_all_fd(fd, bytes);
  if (::close(fd) != 0 && written.ok()) return make_error(errno_text(errno));
  return written;
}

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(errno_text(errno));
  Status written = write_all_fd(fd, bytes);
  if (::close(fd) != 0 && written.ok()) return make_error(errno_text(errno));
  return written;
}

Status copy_file_contents(const fs::path& from, const fs::path& to, unsigned mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return make_error(errno_text(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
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
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = fa < 0 ? -1 : ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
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

Status write_private_file_owned(const fs::path& path, std::string bytes) { return write_private_file(path, bytes); }

Status write_file_atomic(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode,
                         std::string_view temp_prefix) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix =
      temp_prefix.empty() ? fmt::format(".{}.", path.filename().native()) : std::string(temp_prefix);
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / (prefix + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? *mode & 0777 : 0666);
    if (fd < 0 && errno != EEXIST) return make_error(errno_text(errno));
  }
  if (fd < 0) return make_error(errno_text(EEXIST));
  // The creation mode is filtered by the umask; a mode asked for is set
  // exactly.
  Status status = !mode || ::fchmod(fd, *mode & 0777) == 0 ? ok_status() : make_error(errno_text(errno));
  if (status.ok()) status = write_all_fd(fd, bytes);
  if (status.ok() && ::fsync(fd) != 0) status = make_error(errno_text(errno));
  if (::close(fd) != 0 && status.ok()) status = make_error(errno_text(errno));
  if (status.ok() && ::rename(temp.c_str(), path.c_str()) != 0) status = make_error(errno_text(errno));
  if (!status.ok()) ::unlink(temp.c_str());
  return status;
}

}  // namespace qz
