#include "core/updater/update_listener.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/updater/host_update_guard.h"
#include "core/updater/listener_token.h"
#include "core/util/text.h"

namespace qz {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kUpdateAlreadyRunning = "Host update already in progress";

// Guards UPDATE_DECISION_UNDER_WAY and the update flag's claim, and is held
// by the refresh loop while it looks at both and starts a listener, so that a
// new listener never starts between a check and its claim. It is never held
// across a request to the release server: a stalled server would otherwise
// hold every other request (health included) for as long as it stalls.
std::mutex UPDATE_LISTENER_LOCK;
// An update request is between its token check and its reply. Only one at a
// time asks the release server; another is refused at once, so stalled
// checks never take more than one of the four connection slots.
bool UPDATE_DECISION_UNDER_WAY = false;

bool set_socket_timeout(int fd, int option, std::chrono::microseconds t) {
  // Zero would mean "no timeout" to the system; the least wait is 1 us.
  const long long us = std::max<long long>(t.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool has_head_end(std::string_view received) { return received.find(kHeadEnd) != std::string_view::npos; }

// The request head, or nothing when the connection gets no reply: nothing
// arrived, no CR LF CR LF within the limit, too late, or a read error.
// `received` is what the accept loop has already read of it.
std::optional<std::string> read_request_head(int fd, std::string received) {
  if (!set_socket_timeout(fd, SO_SNDTIMEO, LISTENER_SEND_TIMEOUT)) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + LISTENER_READ_DEADLINE;
  std::array<char, LISTENER_REQUEST_LIMIT> buf{};
  while (received.size() < LISTENER_REQUEST_LIMIT && !has_head_end(received)) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!set_socket_timeout(fd, SO_RCVTIMEO, left)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf.data(), LISTENER_REQUEST_LIMIT - received.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::nullopt;
    }
    if (n == 0) break;
    received.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (!has_head_end(received)) return std::nullopt;
  return received;
}

void send_all(int fd, std::string_view bytes, int flags = 0) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone is an ordinary send failure here,
    // whatever the process's SIGPIPE disposition.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One reply as it goes on the wire: status line, Content-Length in bytes,
// Content-Type, Connection, blank line, body.
std::string listener_reply(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n{}",
                     status, body.size(), body);
}

std::string unauthorized(const Status& refused) { return listener_reply("401 Unauthorized", refused.error()); }

std::string internal_error(std::string_view text) { return listener_reply("500 Internal Server Error", text); }

// Marks one update decision as under way, for as long as the object lives;
// `taken` is false when another one already was.
class UpdateDecision {
 public:
  UpdateDecision() {
    std::lock_guard<std::mutex> lock(UPDATE_LISTENER_LOCK);
    taken_ = !UPDATE_DECISION_UNDER_WAY;
    UPDATE_DECISION_UNDER_WAY = true;
  }
  ~UpdateDecision() {
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(UPDATE_LISTENER_LOCK);
    UPDATE_DECISION_UNDER_WAY = false;
  }
  UpdateDecision(const UpdateDecision&) = delete;
  UpdateDecision& operator=(const UpdateDecision&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

// The update to run, with the claim on this process's single-update flag
// and the bundle's install lock.
struct HostUpdateWork {
  ListenerUpdateOffer offer;
  HostUpdateClaim claim;
  InstallLock lock;
};

// Runs the update; a failure is recorded as the phase "error", and the claim
// and the lock are released on every path.
void run_host_update_worker(HostUpdateWork work, const UpdateListenerHooks& hooks) {
  try {
    Status updated = hooks.perform_update(work.offer, std::move(work.lock));
    if (!updated) hooks.set_progress("error", updated.error());
  } catch (...) {
    // An update that throws ends like one that failed: the claim goes with
    // `work`, and the listener keeps serving.
  }
}

// The reply to an update request with an accepted token; nothing when the
// worker could not be started (the connection then closes unanswered).
std::optional<std::string> start_update(const UpdateListenerHooks& hooks) {
  const UpdateDecision decision;
  // Refused at once rather than queued: the first request's answer is on
  // its way and will say whether an update started.
  if (!decision.taken()) return internal_error(kUpdateAlreadyRunning);
  // As every update does, whatever it then finds.
  if (Status mended = hooks.mend(); !mended) return internal_error(mended.error());
  // The release check runs without the lock: it may take as long as the
  // release server's time limits allow.
  Result<ListenerUpdateOffer> offer = hooks.check_update();
  if (!offer) return internal_error(offer.error());
  if (!offer->update_available) return listener_reply("200 OK", "already latest");
  if (offer->download_url.empty()) return internal_error("no download url");
  // Claimed under the lock, which the refresh loop takes to look at the
  // flag: no new listener starts between this claim and the worker's end.
  std::lock_guard<std::mutex> lock(UPDATE_LISTENER_LOCK);
  Result<HostUpdateClaim> claim = try_begin_host_update();
  if (!claim) return internal_error(claim.error());
  // Taken before the answer and handed to the worker: "update started"
  // never stands for an update that another process's install refuses.
  Result<InstallLock> install = hooks.take_install_lock();
  if (!install) {
    if (install.kind() == ErrorKind::transient) return listener_reply("409 Conflict", install.error());
    return internal_error(install.error());
  }
  HostUpdateWork work{std::move(*offer), std::move(*claim), std::move(*install)};
  try {
    // A thread that cannot start destroys the work with it, which releases
    // the claim.
    std::thread(run_host_update_worker, std::move(work), std::cref(hooks)).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return listener_reply("200 OK", "update started");
}

bool is_update_request(std::string_view request) { return request.starts_with("POST /update"); }

// The reply to any request but an update request.
std::string reply_without_update(std::string_view request, const fs::path& data_dir) {
  if (!request.starts_with("GET /health")) return listener_reply("404 Not Found", "not found");
  if (Status token = verify_update_token(request, data_dir); !token) return unauthorized(token);
  return listener_reply("200 OK", "ok");
}

std::optional<std::string> decide_reply(std::string_view request, const fs::path& data_dir,
                                        const UpdateListenerHooks& hooks) {
  if (!is_update_request(request)) return reply_without_update(request, data_dir);
  if (Status token = verify_update_token(request, data_dir); !token) return unauthorized(token);
  return start_update(hooks);
}

}  // namespace

bool answer_waiting_request(int fd, const fs::path& data_dir, std::string& received) {
  try {
    std::array<char, LISTENER_REQUEST_LIMIT> buf{};
    while (received.size() < LISTENER_REQUEST_LIMIT && !has_head_end(received)) {
      const ssize_t n = ::recv(fd, buf.data(), LISTENER_REQUEST_LIMIT - received.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      // Closed before the head end, or a read error: no reply.
      if (n <= 0) break;
      received.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (has_head_end(received)) {
      const std::string request = utf8_lossy(received);
      // An update request may start a worker and ask the release server:
      // never on the accept loop's thread.
      if (is_update_request(request)) return false;
      // The send buffer of a new connection takes the whole reply, so this
      // never waits; were it full, the rest is dropped as on a failed send.
      send_all(fd, reply_without_update(request, data_dir), MSG_DONTWAIT);
    }
  } catch (...) {
    // As on a connection thread: a failing token read costs this
    // connection only.
  }
  ::close(fd);
  return true;
}

void serve_update_listener_connection(int fd, const fs::path& data_dir, const std::function<void()>& give_back_slot,
                                      const UpdateListenerHooks& hooks, std::string received) {
  struct Release {
    int fd;
    const std::function<void()>& give_back_slot;
    ~Release() {
      give_back_slot();
      ::close(fd);
    }
  } release{fd, give_back_slot};
  try {
    const std::optional<std::string> head = read_request_head(fd, std::move(received));
    if (!head) return;
    const std::string request = utf8_lossy(*head);
    if (const std::optional<std::string> reply = decide_reply(request, data_dir, hooks)) send_all(fd, *reply);
  } catch (...) {
    // A failing check or token read must cost this connection only, never
    // the listener.
  }
}

void update_listener_refresh_loop(const UpdateListenerHooks& hooks, std::optional<unsigned> rounds) {
  for (unsigned done = 0; !rounds || done < *rounds; ++done) {
    std::this_thread::sleep_for(waits().update_listener_refresh);
    try {
      if (!hooks.on_disk_differs()) continue;
      const std::optional<fs::path> program = hooks.current_binary();
      if (!program) continue;
      std::lock_guard<std::mutex> lock(UPDATE_LISTENER_LOCK);
      if (HOST_UPDATE_IN_PROGRESS.load() || UPDATE_DECISION_UNDER_WAY) continue;
      (void)hooks.start_listener(*program);
    } catch (...) {
      // Whatever failed is looked at again next period.
    }
  }
}

}  // namespace qz
