#include "app/update_listener_mode.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "core/platform/app_binary.h"
#include "core/platform/on_disk_version.h"
#include "core/platform/paths.h"
#include "core/updater/desktop_update.h"
#include "core/updater/listener_token.h"
#include "core/updater/update_check.h"
#include "core/updater/update_progress.h"
#include "core/util/process.h"

namespace qz {
namespace {

// Pause after a failed accept: out of descriptors, the next accept fails at
// once again, and retrying without a pause would spin a core.
constexpr std::chrono::milliseconds kAcceptErrorPause{50};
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

// A connection thread and whether it has given its slot back.
struct ConnectionThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Before a fifth thread could exist, joins the threads that have given their
// slots back. A thread lingers a moment after its body ends; joining them
// keeps the four-thread bound exact, not only the count of requests served,
// and joining only then keeps the wait off the common path.
void join_finished_beyond_bound(std::list<ConnectionThread>& threads) {
  if (threads.size() < MAX_LISTENER_CONNECTIONS) return;
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

[[noreturn]] void accept_connections(int listen_fd, const fs::path& data_dir, const UpdateListenerHooks& hooks) {
  static std::atomic<unsigned> active{0};
  std::list<ConnectionThread> threads;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // Close-on-exec from the start: an update or a new listener started
    // meanwhile must not inherit the connection.
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      ::close(fd);
      continue;
    }
    if (active.fetch_add(1) >= MAX_LISTENER_CONNECTIONS) {
      active.fetch_sub(1);
      ::close(fd);
      continue;
    }
    join_finished_beyond_bound(threads);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads.push_back(ConnectionThread{std::thread([fd, &data_dir, &hooks, done] {
                                           serve_update_listener_connection(
                                               fd, data_dir,
                                               [&done] {
                                                 // Marked before the slot is given back, so that
                                                 // whoever takes the slot finds this thread joinable.
                                                 done->store(true);
                                                 active.fetch_sub(1);
                                               },
                                               hooks);
                                         }),
                                         done});
    } catch (const std::system_error&) {
      active.fetch_sub(1);
      ::close(fd);
    }
  }
}

UpdateListenerHooks listener_hooks_of_this_build() {
  UpdateListenerHooks hooks;
  hooks.check_update = []() -> Result<ListenerUpdateOffer> {
    Result<DesktopUpdateCheck> check = check_desktop_update(build_version());
    if (!check) return make_error(check.error());
    return ListenerUpdateOffer{check->updateAvailable, std::move(check->downloadUrl), check->expectedSize,
                               std::move(check->expectedSha256)};
  };
  hooks.perform_update = [](const std::string& url, std::optional<std::uint64_t> size,
                            std::optional<std::string> sha256) -> Status {
    // Returns only when the update failed; a successful one ends the process.
    return make_error(perform_desktop_update(url, size, std::move(sha256), false));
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

}  // namespace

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
  accept_connections(listen_fd, data_dir, hooks);
}

int run_update_listener_mode() {
  static const UpdateListenerHooks hooks = listener_hooks_of_this_build();
  return run_update_listener(hub_data_dir(), hooks);
}

}  // namespace qz
