// `quorvel-hub --update-listener`: the host update listener process. It
// writes a fresh token file, holds TCP 0.0.0.0:17400 and serves at most
// four connections at once: the accept loop answers a request that is
// already waiting whole and needs no update, and hands any other to one of
// four connection workers started once (no thread is made per request). One
// refresh thread runs beside them. A second listener, or one that cannot write its token
// or start its workers, ends at once with status 0 and prints nothing: it is
// started in the background, where nobody would read a message.
#pragma once

#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "core/updater/update_listener.h"
#include "core/util/timing.h"

namespace qz {

// Pause after a failed accept: out of descriptors, the next accept fails at
// once again, and retrying without a pause would spin a core.
inline constexpr Millis LISTENER_ACCEPT_ERROR_PAUSE{50};

// The accept loop's calls to the system. Public so that tests can script
// them; the listener itself uses `system_accept_io`.
struct ListenerAcceptIo {
  // One accepted connection with close-on-exec, and its peer's address
  // family; -1 with errno set when the accept failed.
  std::function<int(sa_family_t& family)> accept;
  // Waits after a failed accept.
  std::function<void(Millis)> pause;
};

// accept4 on `listen_fd` and a plain sleep.
ListenerAcceptIo system_accept_io(int listen_fd);

// Starts the four connection workers, then accepts: a peer that is neither
// IPv4 nor IPv6 is closed, and so is a connection that finds all four
// workers busy; any other is answered by answer_waiting_request or goes to a
// free worker, which runs serve_update_listener_connection on it. An accept error other than an
// interruption is followed by a pause of LISTENER_ACCEPT_ERROR_PAUSE.
// Accepts for ever when `rounds` is not given (the count is for tests: after
// that many accepts it lets the workers finish their connections, stops them
// and returns true). False, without accepting, when a worker cannot start.
bool serve_listener_connections(const std::filesystem::path& data_dir, const UpdateListenerHooks& hooks,
                                const ListenerAcceptIo& io, std::optional<unsigned> rounds = std::nullopt);

// Runs the listener for the data folder with the given hooks; returns only
// when it cannot start (status 0). The hooks must live as long as the
// process.
int run_update_listener(const std::filesystem::path& data_dir, const UpdateListenerHooks& hooks);

// The listener of this build over the Hub data folder.
int run_update_listener_mode();

}  // namespace qz
