// The update listener's server side: the body of each connection (one
// request, one plain-text reply, byte for byte), the update worker it starts
// and the refresh loop that starts a listener from a newer executable found
// on disk. The process frame around them (token file, port, accept loop)
// belongs to the application's listener mode.
//
// The wire protocol is read and written with plain socket calls, byte by
// byte as the peer sends it; no HTTP library takes part. Nothing here logs
// (the update and the hooks log their own steps). The mend, the update
// check, the install lock, the update itself and the on-disk version come in
// as hooks, so the module knows nothing of the release server or the disk. Every function runs on a plain thread of its
// own, except answer_waiting_request, which the accept loop calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/updater/install_lock.h"
#include "core/util/result.h"
#include "core/util/timing.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::uint16_t UPDATE_LISTENER_PORT = 17400;
// Connections served at once; the accept loop closes any further one.
inline constexpr unsigned MAX_LISTENER_CONNECTIONS = 4;
// No more of a request is ever read.
inline constexpr std::size_t LISTENER_REQUEST_LIMIT = 4096;
// The whole head must arrive within this time of the connection's start.
inline constexpr Millis LISTENER_READ_DEADLINE{1000};
inline constexpr Millis LISTENER_SEND_TIMEOUT{1000};

// What the release check tells the listener.
struct ListenerUpdateOffer {
  bool update_available = false;
  // The offered version, which the new program must answer.
  std::string latest_version;
  // Empty when the newer release has no installer for this platform.
  std::string download_url;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
};

struct UpdateListenerHooks {
  // What a killed update left is mended, as at the start of every update;
  // a failure names the install lock that could not be taken.
  std::function<Status()> mend;
  // The release check for the running version.
  std::function<Result<ListenerUpdateOffer>()> check_update;
  // The install lock of the bundle, taken before the answer: an error of
  // kind transient while another process installs.
  std::function<Result<InstallLock>()> take_install_lock;
  // The update of the offer under that lock; on success it ends the process
  // and never returns.
  std::function<Status(const ListenerUpdateOffer& offer, InstallLock lock)> perform_update;
  // Records the update's progress phase of this process.
  std::function<void(const std::string& phase, const std::string& message)> set_progress;
  // Whether the executable on disk now reports another version.
  std::function<bool()> on_disk_differs;
  // The running program's executable file.
  std::function<std::optional<fs::path>()> current_binary;
  // Starts a listener from that file with our streams, not detached; true
  // when it started.
  std::function<bool(const fs::path& program)> start_listener;
};

// Serves one admitted connection: reads the head (at most 4096 bytes, within
// 1 s), answers once (a health request at once, whatever an update request
// is waiting for; an update request while another one is still being decided
// gets "Host update already in progress"; an update request mends, checks,
// and takes the install lock before it answers "update started", so that
// while another process installs it answers "409 Conflict" with
// UPDATE_ALREADY_INSTALLING and starts nothing), calls `give_back_slot` and closes `fd`, also when it
// throws. The slot goes back before the close, so that a client which has
// seen its connection end finds the slot free again. A head that is late,
// too long or never complete gets no reply. `received` is what
// answer_waiting_request has already read of the request.
void serve_update_listener_connection(int fd, const fs::path& data_dir, const std::function<void()>& give_back_slot,
                                      const UpdateListenerHooks& hooks, std::string received = {});

// The accept loop's answer on its own thread, which spares a request the
// wake-up of a connection thread: never waits, and answers only a request
// whose head has already arrived whole and that is not an update request
// (those never wait for an update decision either). Returns true when it is done with the
// connection and has closed `fd` (answered, or ended unanswered: closed
// before the head end, 4096 bytes without it, or a read error). Otherwise
// `received` holds what it read, for serve_update_listener_connection.
bool answer_waiting_request(int fd, const fs::path& data_dir, std::string& received);

// Every waits().update_listener_refresh: when the file on disk reports another version and no
// update runs here, starts a listener from it. That listener only writes a
// fresh token (the port is ours) and ends. Runs `rounds` periods; the
// listener passes no count and it never returns (the count is for tests).
void update_listener_refresh_loop(const UpdateListenerHooks& hooks, std::optional<unsigned> rounds = std::nullopt);

}  // namespace qz
