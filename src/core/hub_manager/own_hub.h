// Whether what answers on a loopback port is this stack's own Hub.
//
// A 2xx at the Hub's liveness path proves only that some program holds the
// port: once the Hub has stopped, any local user may run a web server there,
// and many answer 200 to every path. What answers is the Hub only while the
// engine this program uses runs the Hub's container (current or legacy name)
// and publishes that host port from it on an address the loopback reaches.
// One engine call answers that; its answer is kept as a record, which the
// window's admission and its following of the Hub read without asking (they
// run on the window's thread and never wait on Docker).
//
// Stack-dev mode attaches to a developer's own stack, whose Hub need not be
// a container of ours: there the callers keep the liveness answer alone.
//
// Nothing here logs or fails: an engine that cannot answer proves nothing.
// Any thread; the record is shared under a lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace qz {

// What one engine call showed: the running Hub containers (by id) and the
// host ports they publish where the loopback reaches them.
struct OwnHubPorts {
  bool engine_answered = false;
  std::set<std::string> container_ids;
  std::set<std::uint16_t> ports;

  bool publishes(std::uint16_t port) const { return engine_answered && ports.contains(port); }
};

// One engine call, bounded by waits().docker_probe_limit: `docker ps` of the
// running containers named exactly "qz-hub" or "qz-os-hub", with their ids
// and published ports. Replaces the record with its answer (an engine that
// fails or times out leaves a record that proves nothing).
OwnHubPorts ask_own_hub_ports();

// own_hub_ports_of_listing reads the `{{.ID}} {{.Ports}}` lines of that call:
// each published port whose host address is a wildcard or a loopback address
// counts; one bound to another address (a LAN address) does not, since
// another program may hold the port on the loopback. Public for its tests.
OwnHubPorts own_hub_ports_of_listing(std::string_view listing);

// What the record says of `port`, without asking the engine.
enum class RecordedHubPort {
  unknown,        // never asked, or the engine did not answer
  published,      // a running Hub container publishes it
  not_published,  // the engine answered, and none does
};
RecordedHubPort recorded_hub_port(std::uint16_t port);

// A loopback page (http or https on localhost, 127.0.0.1 or [::1]) that the
// bridge refuses: one off the Hub API's port (is_off_hub_loopback_page), or
// on it while the record does not show the Hub's container publishing that
// port. In stack-dev mode only the port rule applies (there the development
// stack's port, EXTRA_LOOPBACK_PORT, is the Hub's too). Every other
// address: false.
bool is_unproven_hub_page(std::string_view url);

// A loopback page the window leaves for its start page: one off the Hub
// API's port, or on it while the record shows that no running Hub container
// publishes it (an unknown record moves nothing). Stack-dev mode and other
// addresses as above.
bool is_disowned_hub_page(std::string_view url);

// Forgets the record (tests only).
void reset_own_hub_record_for_testing();

}  // namespace qz
