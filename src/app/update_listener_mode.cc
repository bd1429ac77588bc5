#include "app/update_listener_mode.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/app_binary.h"
#include "core/platform/on_disk_version.h"
#include "core/platform/paths.h"
#include "core/updater/desktop_update.h"
#include "core/updater/listener_token.h"
#include "core/updater/update_check.h"
#include "core/updater/update_mend.h"
#include "core/updater/update_progress.h"
#include "core/util/process.h"

namespace qz {
namespace {

constexpr int kBacklog = 128;

// The listening socket on every IPv4 interface, so that the Hub's containers
// reach it through the host gateway. Address reuse lets a new listener bind
// while connections of an old one linger in TIME_WAIT; port reuse would let
// two listeners share the port, and is never asked for.
int bind_listener_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(UPDATE_LISTENER_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_tokens(const fs::path& data_dir, const std::string& token, bool& main_written) {
  main_written = write_update_listener_token(update_listener_token_path(data_dir), token).ok();
  if (!main_written) return;
  // The earlier location is refreshed only when something stands there (a
  // dangling link too); it is never created.
  struct stat st {};
  const fs::path legacy = legacy_update_listener_token_path(data_dir);
  if (::lstat(legacy.c_str(), &st) == 0) (void)write_update_listener_token(legacy, token);
}

// The four connection workers. Each is started once and waits for a
// connection from the accept loop, so that a request the accept loop cannot
// answer at once costs a wake-up, not the making and ending of a thread. A
// worker is free from the moment it gives its slot back until it is handed
// the next connection.
class ConnectionWorkers {
 public:
  ConnectionWorkers(const fs::path& data_dir, const UpdateListenerHooks& hooks) : data_dir_(data_dir), hooks_(hooks) {}
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  // Lets every worker finish the connection it holds, then joins them.
  ~ConnectionWorkers() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stopping_ = true;
    }
    for (Worker& w : workers_) w.wake.notify_one();
    for (Worker& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  // False when a worker cannot start; those that did are stopped by the
  // destructor.
  bool start() {
    try {
      for (Worker& w : workers_) {
        w.thread = std::thread([this, &w] { work(w); });
        std::lock_guard<std::mutex> lock(lock_);
        free_[free_count_++] = &w;
      }
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Whether a worker is free. Only the accept loop takes workers, so a free
  // one stays free for it.
  bool any_free() {
    std::lock_guard<std::mutex> lock(lock_);
    return free_count_ > 0;
  }

  // Gives `fd`, of which `received` has been read, to a free worker; false,
  // leaving `fd` to the caller, when all four are busy.
  bool hand_over(int fd, std::string received) {
    Worker* w = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (free_count_ == 0) return false;
      // The worker freed last goes first: its stack is still warm.
      w = free_[--free_count_];
      w->fd = fd;
      w->received = std::move(received);
    }
    w->wake.notify_one();
    return true;
  }

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    // The connection handed over and not yet taken; -1 when none.
    int fd = -1;
    std::string received;
  };

  void work(Worker& w) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      w.wake.wait(lock, [&] { return w.fd >= 0 || stopping_; });
      // A connection handed over before the stop is still served.
      if (w.fd < 0) return;
      const int fd = std::exchange(w.fd, -1);
      std::string received = std::move(w.received);
      lock.unlock();
      serve_update_listener_connection(
          fd, data_dir_,
          [this, &w] {
            std::lock_guard<std::mutex> freed(lock_);
            free_[free_count_++] = &w;
          },
          hooks_, std::move(received));
      lock.lock();
    }
  }

  const fs::path& data_dir_;
  const UpdateListenerHooks& hooks_;
  std::mutex lock_;
  bool stopping_ = false;
  std::array<Worker, MAX_LISTENER_CONNECTIONS> workers_;
  std::array<Worker*, MAX_LISTENER_CONNECTIONS> free_{};
  std::size_t free_count_ = 0;
};

// An update request that will not run, in the desktop log: its answer goes
// to a container, where nobody may read it.
void log_refused_update(const std::string& why) {
  write_default_log("hub.update", fmt::format("An update request to the listener was refused: {}", why));
}

UpdateListenerHooks listener_hooks_of_this_build() {
  UpdateListenerHooks hooks;
  hooks.mend = []() -> Status {
    Status mended = mend_interrupted_update_here();
    if (!mended) log_refused_update(mended.error());
    return mended;
  };
  hooks.check_update = []() -> Result<ListenerUpdateOffer> {
    Result<DesktopUpdateCheck> check = check_desktop_update(build_version());
    if (!check) return check.error_value();
    // An update that could not be installed here is refused at once, before
    // a worker would download it.
    if (check->updateAvailable && !check->downloadUrl.empty()) {
      if (auto place = install_place_here(); !place) return place.error_value();
    }
    return ListenerUpdateOffer{check->updateAvailable, std::move(check->latestVersion), std::move(check->downloadUrl),
                               check->expectedSize, std::move(check->expectedSha256)};
  };
  hooks.take_install_lock = []() -> Result<InstallLock> {
    Result<InstallLock> lock = take_install_lock_here();
    if (!lock) log_refused_update(lock.error());
    return lock;
  };
  hooks.perform_update = [](const ListenerUpdateOffer& offer, InstallLock lock) -> Status {
    // Returns only when the update failed; a successful one ends the process.
    // The new program must answer the offered version, as on the command
    // line.
    return perform_desktop_update(offer.download_url, offer.expected_size, offer.expected_sha256, false,
                                  offer.latest_version, std::move(lock));
  };
  hooks.set_progress = [](const std::string& phase, const std::string& message) {
    set_update_progress(phase, message);
  };
  hooks.on_disk_differs = [] { return on_disk_version_state(build_version()).differs; };
  hooks.current_binary = [] { return current_app_binary(); };
  hooks.start_listener = [](const fs::path& program) {
    return spawn_attached(program.string(), {"--update-listener"}).ok();
  };
  return hooks;
}

// accept4 on `listen_fd` and a plain sleep.
ListenerAcceptIo system_accept_io(int listen_fd) {
  ListenerAcceptIo io;
  io.accept = [listen_fd](sa_family_t& family) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // Close-on-exec from the start: an update or a new listener started
    // meanwhile must not inherit the connection.
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    family = peer.ss_family;
    return fd;
  };
  io.pause = [](Millis pause) { std::this_thread::sleep_for(pause); };
  return io;
}

// Runs the listener for the data folder with the given hooks; returns only
// when it cannot start (status 0). The hooks must live as long as the
// process.
int run_update_listener(const fs::path& data_dir, const UpdateListenerHooks& hooks) {
  bool written = false;
  try {
    write_tokens(data_dir, generate_listener_token(), written);
  } catch (const std::exception&) {
  }
  if (!written) return 0;
  // A client that goes away mid-reply must not end the listener.
  ::signal(SIGPIPE, SIG_IGN);
  const int listen_fd = bind_listener_socket();
  if (listen_fd < 0) return 0;
  try {
    std::thread([&hooks] { update_listener_refresh_loop(hooks); }).detach();
  } catch (const std::system_error&) {
    // Serving without refresh beats not serving.
  }
  (void)serve_listener_connections(data_dir, hooks, system_accept_io(listen_fd));
  // Only a listener whose workers could not start gets here; it lets the
  // port go for a later one.
  ::close(listen_fd);
  return 0;
}

}  // namespace

bool serve_listener_connections(const fs::path& data_dir, const UpdateListenerHooks& hooks, const ListenerAcceptIo& io,
                                std::optional<unsigned> rounds) {
  ConnectionWorkers workers(data_dir, hooks);
  if (!workers.start()) return false;
  for (unsigned done = 0; !rounds || done < *rounds; ++done) {
    sa_family_t family = AF_UNSPEC;
    const int fd = io.accept(family);
    if (fd < 0) {
      if (errno != EINTR) io.pause(LISTENER_ACCEPT_ERROR_PAUSE);
      continue;
    }
    if ((family != AF_INET && family != AF_INET6) || !workers.any_free()) {
      ::close(fd);
      continue;
    }
    // Counted as the slot of the free worker it would otherwise go to.
    std::string received;
    if (answer_waiting_request(fd, data_dir, received)) continue;
    if (!workers.hand_over(fd, std::move(received))) ::close(fd);
  }
  return true;
}

int run_update_listener_mode() {
  static const UpdateListenerHooks hooks = listener_hooks_of_this_build();
  return run_update_listener(hub_data_dir(), hooks);
}

}  // namespace qz
