#include "tests/support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace qz::test {
namespace {

std::string failure(const std::string& step) { return "private mounts: " + step + ": " + std::strerror(errno); }

// Mirrors one entry of the real root into the new root: links as links,
// folders and files as bind mounts (recursive, so /proc, /dev and the
// Sandbox's own folder keep their mounts).
std::string mirror_root_entry(const fs::path& new_root, const std::string& name) {
  const fs::path real = fs::path("/") / name;
  const fs::path copy = new_root / name;
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return failure("lstat " + real.string());
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(real, ec);
    if (ec || ::symlink(target.c_str(), copy.c_str()) != 0) return failure("link " + real.string());
    return "";
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(copy.c_str(), st.st_mode & 07777) != 0) return failure("mkdir " + copy.string());
  } else {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failure("create " + copy.string());
    ::close(fd);
  }
  if (::mount(real.c_str(), copy.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failure("bind " + real.string());
  }
  return "";
}

// In the child: the namespace, the new root and its empty folders, then
// chroot into it. An empty answer means ready.
std::string enter_private_root(const fs::path& new_root, const std::vector<std::string>& empty_folders) {
  // Private first, so that nothing mounted here reaches the machine's mounts.
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private");
  if (::mount("tmpfs", new_root.c_str(), "tmpfs", 0, "mode=0755") != 0) return failure("tmpfs root");
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/", ec)) {
    const std::string problem = mirror_root_entry(new_root, entry.path().filename().string());
    if (!problem.empty()) return problem;
  }
  if (ec) return "private mounts: cannot list /: " + ec.message();
  for (const std::string& folder : empty_folders) {
    const fs::path inside = new_root / fs::path(folder).relative_path();
    if (!fs::is_directory(inside)) {
      // Only a top-level folder may be made: deeper ones would be made in
      // the machine's real folders behind the binds.
      if (fs::path(folder).parent_path() != "/" || ::mkdir(inside.c_str(), 0755) != 0) {
        return failure("no folder " + folder);
      }
    }
    if (::mount("tmpfs", inside.c_str(), "tmpfs", 0, "mode=0755") != 0) return failure("tmpfs " + folder);
  }
  if (::chroot(new_root.c_str()) != 0) return failure("chroot");
  if (::chdir("/") != 0) return failure("chdir");
  return "";
}

void write_answer(int fd, const std::string& answer) {
  std::size_t done = 0;
  while (done < answer.size()) {
    const ssize_t n = ::write(fd, answer.data() + done, answer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// In the child: the namespace and the file's new content bound over it.
std::string enter_replaced_file(const fs::path& scratch, const fs::path& target, const std::string& content) {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private");
  const fs::path replacement = scratch / target.filename();
  const int fd = ::open(replacement.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure("create " + replacement.string());
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written) return failure("write " + replacement.string());
  if (::mount(replacement.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failure("bind over " + target.string());
  }
  return "";
}

// Forks; the child runs `enter`, then `body` when it answered nothing, and
// hands its answer back through a pipe.
std::string run_in_child(const fs::path& scratch, const std::function<std::string()>& enter,
                         const std::function<std::string()>& body) {
  std::error_code ec;
  fs::create_directories(scratch, ec);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return failure("fork");
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer = enter();
    if (answer.empty()) {
      try {
        answer = body();
      } catch (const std::exception& e) {
        answer = std::string("private mounts: the body threw: ") + e.what();
      }
    }
    // Whatever the body left running (an opener it did not wait for) is
    // reaped here, so that nothing outlives the child as a zombie.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    write_answer(fds[1], answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "private mounts: the child ended with status " + std::to_string(status) + ": " + answer;
  }
  return answer;
}

}  // namespace

bool can_make_private_mounts() {
  static const bool can = [] {
    std::string scratch = (fs::temp_directory_path() / "qz-mounts-XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr) return false;
    const std::string answer = run_with_private_mounts(
        scratch, {"/usr/local"}, [] { return std::string(fs::is_empty("/usr/local") ? "ok" : "not empty"); });
    std::error_code ec;
    fs::remove(scratch, ec);
    return answer == "ok";
  }();
  return can;
}

std::string run_with_private_mounts(const fs::path& scratch, const std::vector<std::string>& empty_folders,
                                    const std::function<std::string()>& body) {
  return run_in_child(
      scratch, [&] { return enter_private_root(scratch, empty_folders); }, body);
}

std::string run_with_file_replaced(const fs::path& scratch, const fs::path& target, const std::string& content,
                                   const std::function<std::string()>& body) {
  return run_in_child(
      scratch, [&] { return enter_replaced_file(scratch, target, content); }, body);
}

}  // namespace qz::test
