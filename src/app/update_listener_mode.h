// `quorvel-hub --update-listener`: the host update listener process. It
// writes a fresh token file, holds TCP 0.0.0.0:17400 and serves at most
// four connections at once: the accept loop answers a request that is
// already waiting whole and needs no update, and hands any other to one of
// four connection workers started once (no thread is made per request). One
// refresh thread runs beside them. A second listener, or one that cannot write its token
// or start its workers, ends at once with status 0 and prints nothing: it is
// started in the background, where nobody would read a message.
//
// serve_listener_connections is public for its tests alone; no other file of
// the program calls it.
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
// them; the listener itself uses accept4 and a plain sleep.
struct ListenerAcceptIo {
  // One accepted connection with close-on-exec, and its peer's address
  // family; -1 with errno set when the accept failed.
  std::function<int(sa_family_t& family)> accept;
  // Waits after a failed accept.
  std::function<void(Millis)> pause;
};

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

// The listener of this build over the Hub data folder.
int run_update_listener_mode();

}  // namespace qz
