// UniqueFd: the one owner of a file descriptor, closed on every path out.
// It never opens, duplicates or shares a descriptor, and it ignores the
// result of close (there is nothing a caller could do about it). One object
// belongs to one thread at a time; moving it hands the descriptor over.
#pragma once

#include <unistd.h>

#include <utility>

namespace qz {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd`; a negative value (a failed open) owns nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it: the caller owns it now.
  int release() { return std::exchange(fd_, -1); }
  // Closes what it owns and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace qz
