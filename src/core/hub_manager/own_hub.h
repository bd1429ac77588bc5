// Whether what answers on a loopback port is this stack's own Hub.
//
// A 2xx at the Hub's liveness path proves only that some program holds the
// port: once the Hub has stopped, any local user may run a web server there,
// and many answer 200 to every path. What answers is the Hub only while the
// engine this program uses runs the Hub's container (current or legacy name)
// and publishes that host port from it on the address the answer came from,
// or on that address family's wildcard: an engine that publishes on IPv4
// alone leaves [::1] at that port to any other user. One engine call answers
// that; its answer is kept as a record, which the window's admission and its
// following of the Hub read without asking (they run on the window's thread
// and never wait on Docker).
//
// An engine call that fails or runs past its limit proves nothing either
// way: the last definite answer stands until a later definite one replaces
// it (the health poller asks every cycle, so a change the engine can tell is
// taken at its next answer). Answers are ordered by when they were asked:
// one asked earlier that returns later never replaces a newer one. An empty
// listing is a definite answer: no Hub container runs.
//
// Stack-dev mode attaches to a developer's own stack, whose Hub need not be
// a container of ours: there the callers keep the liveness answer alone.
//
// Nothing here logs or fails. Any thread; the record is shared under a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qz {

// What one engine call showed: the running Hub containers (by id) and the
// host ports they publish for TCP, each with the host address it is bound
// on: "0.0.0.0", "127.0.0.1", "::" or "::1".
struct OwnHubPorts {
  bool engine_answered = false;
  std::set<std::string> container_ids;
  std::set<std::pair<std::string, std::uint16_t>> bindings;

  // Whether an answer on `port` from `address` (an IP address as a client
  // saw it, brackets allowed: "127.0.0.1", "::1", "::ffff:127.0.0.1") came
  // from a running Hub container: it publishes the port on that address or
  // on its family's wildcard. The addresses 0.0.0.0 and :: reach 127.0.0.1
  // and ::1. Any address off the loopback, and an engine that did not
  // answer: false.
  bool reaches(std::string_view address, std::uint16_t port) const;
};

// One engine call, bounded by waits().docker_probe_limit: `docker ps` of the
// running containers named exactly "qz-hub" or "qz-os-hub", with their ids,
// published ports and folder labels; only a container this data folder's
// stack made (hub_data_dir(), the folder of the stack's compose file)
// counts. A definite answer replaces the record when no answer asked after
// it is there already. Returns what the record says now: the
// newest definite answer while it stands, else one whose engine did not
// answer.
OwnHubPorts ask_own_hub_ports();

// own_hub_ports_of_listing reads the lines of that call (JSON arrays of the
// id, the ports and the folder labels, stack_labels.h). A container counts
// only where its labels name `own_folder`, or name no folder at all (a
// stack made by an older Compose): another data folder's Hub, on an engine
// two users share, publishes another user's program, and a line that cannot
// be read is not taken for ours. Of the ports, only the form the stack's Hub
// container publishes, on an address the checks reach, counts:
// "<address>:<port>-><port>/tcp" with the address
// 0.0.0.0, ::, [::], 127.0.0.1, ::1 or [::1] and ports without leading
// zeros. Another address (a LAN one, 127.0.0.2, "*"), none, UDP, a range or
// an empty container side does not: another program may hold the port where
// the checks reach it. Public for its tests.
OwnHubPorts own_hub_ports_of_listing(std::string_view listing, const std::filesystem::path& own_folder);

// What the record says of `port` as reached at `host`, without asking the
// engine. `host` is an address as reaches() takes it, or "localhost", which
// a client may reach on either family, so both must be the Hub's.
enum class RecordedHubPort {
  unknown,        // never asked, the engine did not answer, or too old
  published,      // a running Hub container publishes it there
  not_published,  // a Hub container runs, and none publishes it there
  not_running,    // the engine answered: no Hub container runs
};
RecordedHubPort recorded_hub_port(std::uint16_t port, std::string_view host = "127.0.0.1");

// What the record says of a loopback page (http or https on localhost,
// 127.0.0.1 or [::1]) on the Hub API's port, for the host it names; nothing
// for every other page (off the API port, other addresses) and in stack-dev
// mode.
std::optional<RecordedHubPort> recorded_hub_page(std::string_view url);

// A loopback page that the bridge refuses: one off the Hub API's port
// (is_off_hub_loopback_page), or on it while the record does not show the
// Hub's container publishing that port where the page's host reaches it.
// In stack-dev mode only the port rule applies (there the development
// stack's port, EXTRA_LOOPBACK_PORT, is the Hub's too). Every other
// address: false.
bool is_unproven_hub_page(std::string_view url);

// A loopback page the window leaves for its start page: one off the Hub
// API's port, or on it while the record shows that no running Hub container
// publishes it where the page's host reaches it (an unknown record moves
// nothing). Stack-dev mode and other addresses as above.
bool is_disowned_hub_page(std::string_view url);

// Forgets the record (tests only).
void reset_own_hub_record_for_testing();

}  // namespace qz
