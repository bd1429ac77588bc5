/*
 * Decides which process of a user is the first and passes later launches on to it.
 * claim_single_instance picks a private folder, then loops: if it gets the lock, it opens the
 * socket and gives both to a Listener; if the lock is taken, it sends its arguments as JSON
 * through hand_over and expects "ok" back. Listener serves connections on its own thread until its
 * destructor wakes and joins that thread. The lock must be held before the socket file is
 * replaced, and must outlast that file on the way out.
 */
#include "shell/services/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/util/lock_file.h"
#include "core/util/unique_fd.h"

namespace qz::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A hand-over is a few kilobytes of argv; more is not a launch of ours.
constexpr std::size_t MAX_MESSAGE_BYTES = 1u << 20;
// A peer that connects and then says nothing must not hold up the next launch.
constexpr int PEER_TIMEOUT_SECONDS = 5;

std::string system_text(int error) { return std::strerror(error); }

// The folder is the user's own and nobody else may enter it.
Status check_private(const fs::path& folder) {
  // lstat does not follow links, so a symbolic link fails S_ISDIR even when it points to a private
  // folder.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return make_error("cannot use " + folder.string() + ": " + system_text(errno));
  }
  // The mask 077 covers the group and other bits: 0700 & 077 is 0 and passes, while 0711 leaves
  // 011 and 0755 leaves 055, and both fail.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return make_error(folder.string() + " is not a private folder of this user");
  }
  return ok_status();
}

bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// The limits apply to each blocking recv and send. One that runs out with nothing transferred
// fails with EAGAIN, which read_all and send_all report as false.
void set_timeouts(int fd, int seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from the offset. MSG_NOSIGNAL
    // makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE, which ends the
    // process by default.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side; false on an error, a timeout or too much.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    // The size is checked after the append, so exactly the limit passes, and out can overshoot it
    // by at most one buffer.
    if (out.size() > limit) return false;
  }
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit too. sun_path holds 108 bytes on Linux, so a path of 107 passes
  // and one of 108 is refused rather than cut short to a different name.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Expects a lock already held and a socket already listening, and owns both while the claim lasts.
// The callback must not destroy it, because the destructor joins the thread the callback runs on.
class Listener final : public PrimaryInstance {
 public:
  Listener(UniqueFd lock, UniqueFd socket, fs::path path, std::function<void(SecondLaunch)> callback,
           std::function<void(const std::string&)> report)
      : lock_(std::move(lock)),
        socket_(std::move(socket)),
        path_(std::move(path)),
        callback_(std::move(callback)),
        report_(std::move(report)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      wake_read_ = UniqueFd(pipe_fds[0]);
      wake_write_ = UniqueFd(pipe_fds[1]);
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~Listener() override {
    // The flag is set before the byte is written, so the thread woken by the pipe already sees it.
    // The flag alone would not end a poll that waits without a timeout.
    stopping_ = true;
    if (wake_write_.get() >= 0) {
      const char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
    }
    thread_.join();
    // The socket goes before the lock, so that the next owner of the lock
    // never has its fresh socket removed by us.
    ::unlink(path_.c_str());
    socket_.reset();
    lock_.reset();
  }

  const fs::path& socket_path() const override { return path_; }

 private:
  void tell(const std::string& text) const {
    if (report_) report_(text);
  }

  void serve() {
    while (!stopping_) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, wake_read_.get() >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        tell("single instance: poll failed: " + system_text(errno));
        return;
      }
      if (stopping_ || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) continue;
      handle(peer.get());
    }
  }

  void handle(int fd) {
    if (!peer_is_us(fd)) {
      tell("single instance: refused a connection from another user");
      return;
    }
    set_timeouts(fd, PEER_TIMEOUT_SECONDS);
    std::string message;
    if (!read_all(fd, message, MAX_MESSAGE_BYTES)) {
      tell("single instance: a launch's message was cut off or too long");
      return;
    }
    // With exceptions turned off, bad JSON, an empty message included, gives a discarded value.
    // The throw below sends it down the same path as a missing key in at or a wrong type in get.
    json parsed = json::parse(message, nullptr, false);
    SecondLaunch launch;
    try {
      if (parsed.is_discarded() || !parsed.is_object()) throw std::runtime_error("not an object");
      launch.args = parsed.at("args").get<std::vector<std::string>>();
      launch.cwd = parsed.at("cwd").get<std::string>();
    } catch (const std::exception&) {
      tell("single instance: a launch's message is not understood");
      return;
    }
    // The launch may exit once its message is taken; the callback's work is ours.
    send_all(fd, "ok\n");
    if (callback_) callback_(std::move(launch));
  }

  UniqueFd lock_;
  UniqueFd socket_;
  const fs::path path_;
  const std::function<void(SecondLaunch)> callback_;
  const std::function<void(const std::string&)> report_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

enum class Handover { delivered, nobody_listening, failed };

Handover hand_over(const fs::path& socket_path, const std::vector<std::string>& args, const std::string& cwd,
                   std::string& error) {
  sockaddr_un address;
  if (!fill_address(socket_path, address)) {
    error = "socket path " + socket_path.string() + " is too long";
    return Handover::failed;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = "cannot create a socket: " + system_text(errno);
    return Handover::failed;
  }
  // The lock's holder may not have reached listen yet, or a dead process left its socket file. Any
  // connect error counts as this, and the caller's deadline bounds the retries.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Handover::nobody_listening;
  }
  if (!peer_is_us(fd.get())) {
    error = "the process listening on " + socket_path.string() + " belongs to another user";
    return Handover::failed;
  }
  // Ten seconds, twice what the primary allows a silent peer: it serves one connection at a time,
  // and this launch may be waiting behind such a peer.
  set_timeouts(fd.get(), PEER_TIMEOUT_SECONDS * 2);
  const std::string message = json{{"args", args}, {"cwd", cwd}}.dump();
  std::string reply;
  // Shutting down the write side marks the end of the message. The primary's read_all succeeds
  // only at end of stream, so without it both sides would wait for each other until a timeout.
  if (!send_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0 || !read_all(fd.get(), reply, 64) ||
      reply != "ok\n") {
    error = "the running instance did not take the launch";
    return Handover::failed;
  }
  return Handover::delivered;
}

Result<UniqueFd> listen_on(const fs::path& path) {
  sockaddr_un address;
  if (!fill_address(path, address)) return make_error("socket path " + path.string() + " is too long");
  // We hold the lock: whatever socket file is there was left by a process that died.
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return make_error("cannot create a socket: " + system_text(errno));
  // The mode is set before listen: until then a connect is refused, so no peer gets in under the
  // mode bind gave the file. The first failing call stops the chain and leaves its errno for the
  // message.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    return make_error("cannot listen on " + path.string() + ": " + system_text(errno));
  }
  return fd;
}

}  // namespace

// Launches meet only if they arrive at the same folder. A runtime folder that is unset, relative
// or not private is passed over without an error. With /tmp as base, identifier app and uid 1000,
// the fallback is /tmp/app-1000.
Result<fs::path> instance_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && check_private(runtime).ok()) return fs::path(runtime);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = (tmp != nullptr && tmp[0] == '/') ? fs::path(tmp) : fs::path("/tmp");
  const fs::path folder = base / (identifier + "-" + std::to_string(::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create " + folder.string() + ": " + system_text(errno));
  }
  Status private_folder = check_private(folder);
  if (!private_folder.ok()) return private_folder.error_value();
  return folder;
}

Result<InstanceClaim> claim_single_instance(const std::vector<std::string>& args, const std::string& cwd,
                                            std::function<void(SecondLaunch)> on_second_instance,
                                            InstanceOptions options) {
  auto folder = instance_folder(options.identifier);
  if (!folder.ok()) return folder.error_value();
  const fs::path lock_path = *folder / (options.identifier + ".lock");
  const fs::path socket_path = *folder / (options.identifier + ".sock");
  auto opened = open_lock_file(lock_path);
  if (!opened) return make_error("cannot open " + lock_path.string() + ": " + opened.error());
  UniqueFd lock = std::move(*opened);

  const auto deadline = std::chrono::steady_clock::now() + options.wait_for_first;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // The lock decides who is first; it is released by the kernel when its
    // holder dies, so a killed first process never blocks the next launch.
    const Result<LockTry> locked = try_lock_exclusive(lock.get());
    if (!locked) return make_error("cannot lock " + lock_path.string() + ": " + locked.error());
    // Here held means that this process now has the lock. It moves into the Listener and stays
    // locked as long as the returned claim lives.
    if (*locked == LockTry::held) {
      auto socket = listen_on(socket_path);
      if (!socket.ok()) return socket.error_value();
      return InstanceClaim{std::make_unique<Listener>(std::move(lock), std::move(*socket), socket_path,
                                                      std::move(on_second_instance), std::move(options.report))};
    }
    std::string error;
    switch (hand_over(socket_path, args, cwd, error)) {
      case Handover::delivered:
        return InstanceClaim{};
      case Handover::failed:
        return make_error(error);
      case Handover::nobody_listening:
        break;  // the first process is still starting, or just died
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error("another instance holds " + lock_path.string() + " but does not answer on " +
                        socket_path.string());
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 5, 10, 20, 40, 80 and then 100 ms: doubling 80 gives 160, which is cut to
    // 100.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace qz::shell
