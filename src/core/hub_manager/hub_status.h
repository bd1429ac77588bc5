// What the Hub is doing right now, in one of five words, for the tray's
// health poller, the auto-start decision and the status command; and the
// probe of the Hub API's liveness endpoint that it shares with the start-up
// progress record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/docker/container_readers.h"

namespace qz {

struct HubStatus {
  enum class Kind { running, stopped, starting, docker_not_available, error };
  Kind kind = Kind::stopped;
  std::string message{};  // only for error

  friend bool operator==(const HubStatus&, const HubStatus&) = default;
};

// "Running", "Stopped", "Starting", "DockerNotAvailable", or
// {"Error": {"message": …}}.
nlohmann::ordered_json hub_status_json(const HubStatus& status);

// First match wins: a start under way is Starting; Docker not available is
// DockerNotAvailable; then the Hub backend container (current name, else the
// legacy one) decides:
//   missing, exited or created, or made by another data folder's stack
//       (outside stack-dev mode; its labels read as stack_labels.h reads
//       them, one inspect) -> Error with the trimmed text of ".start-failed"
//       when it holds one, else with the launch's refusal
//       (start_state.h launch_refusal) when there is one, else Stopped;
//   running and healthy, or running and the API answers -> Running, and
//       ".start-failed" is removed;
//   running otherwise -> Starting;
//   restarting -> Error "Hub has restarted N times. …" when the database is
//       healthy and the backend restarted more than 3 times, else Starting;
//   any other state -> Starting.
// Never fails: Docker failures read as "not there" or "not healthy".
HubStatus read_hub_status();

// read_hub_status for a Hub backend known by `names` (current, legacy) and
// the database container `database`; read_hub_status passes the stack's
// names. The real-engine tests use it with names of their own, so that they
// never touch a real stack's containers.
HubStatus read_hub_status_of(const ContainerNamePair& names, std::string_view database);

// A GET of http://127.0.0.1:<API_PORT of .env.dev>/api/health/live, never
// through a proxy, bounded by waits().hub_live_request: true for a 2xx
// answer from the Hub itself, that is (outside stack-dev mode) while the
// engine shows the Hub's own container publishing that port there (one
// engine call after a 2xx, which must answer: a Running status clears the
// start-failed marker, own_hub.h): another program on the port is not the
// Hub. A request that finds nothing there is noted as own_hub.h's probes
// are. An answer is reused while younger than waits().hub_live_cache;
// the cache is not held during the request, so two callers that miss it
// together both send one.
bool probe_hub_live();

// Forgets the cached liveness answer (tests only).
void reset_hub_live_cache_for_testing();

}  // namespace qz
