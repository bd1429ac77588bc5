// The services of the Hub stack and what the engine says of their
// containers, read for all of them with one `docker inspect`. Used by the
// auto-start decision and by the start-up progress record that the start
// page polls every two seconds. Nothing here reports an error or keeps
// state: a missing container is absent, an unreadable line is skipped, an
// engine that cannot be reached yields nothing.
//
// parse_stack_states is this module's own step, declared here only so that its
// tests reach it alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/utc_time.h"

namespace qz {

struct StackService {
  std::string container{};
  std::string display_name{};
  bool required = false;

  friend bool operator==(const StackService&, const StackService&) = default;
};

struct StackServices {
  std::vector<StackService> required;  // database, message queue, Hub backend, router
  std::vector<StackService> optional;  // private VPN (when asked for), tunnel
};

// The stack's services in display order; "Private VPN" is listed only when
// `include_private_vpn` is set (callers pass private_vpn_configured()).
StackServices stack_services(bool include_private_vpn);

// What the stack keeps of one container's state.
struct ContainerState {
  std::string status{};         // the engine's word: "running", "exited", …
  std::string health = "none";  // the health-check status, "none" without one
  std::string error{};          // trimmed
  std::int64_t exit_code = 0;
  // Absent when the engine's text is not an RFC 3339 date-time or lies in
  // year 1 or earlier (the engine's "never" is the zero time of year 1).
  std::optional<UtcTime> started_at{};
  std::optional<UtcTime> finished_at{};

  friend bool operator==(const ContainerState&, const ContainerState&) = default;
};

// Keyed by container name, without the engine's leading "/".
using ContainerStates = std::map<std::string, ContainerState, std::less<>>;

// The inspect template: the name, a tab, and the JSON of `.State`.
inline constexpr std::string_view STACK_STATE_FORMAT = "{{.Name}}\t{{json .State}}";

// One `docker inspect --type container --format STACK_STATE_FORMAT <names…>`
// (container_inspect_args) through the
// stack's Docker command, bounded by waits().docker_probe_limit, read with
// parse_stack_states whatever its exit status (the engine fails when some
// names do not exist but still prints the others). No names, no run.
ContainerStates inspect_stack_states(const std::vector<std::string>& names);

// inspect_stack_states, but of the containers whose compose labels say
// they were made from the folder of `compose_file` (or name no folder, as
// with an older Compose): on an engine two users share, the other user's
// stack has the same container names, and its containers are no services
// of this user's. A container whose labels cannot be read is left out too.
// The same one call: STACK_STATE_FORMAT, a tab, and the labels
// (stack_labels.h labelled_inspect_format).
ContainerStates inspect_own_stack_states(const std::vector<std::string>& names,
                                         const std::filesystem::path& compose_file);

// Its output read: as parse_stack_states, of the lines whose labels (after
// the line's last tab; the state's JSON holds no raw tab) name
// `own_folder`. Public for its tests.
ContainerStates parse_own_stack_states(std::string_view output, const std::filesystem::path& own_folder);

// The output of that template, line by line: each line is trimmed and split
// at its first tab; lines without a tab or whose JSON is not a readable
// `.State` object are skipped; a later line for a name replaces an earlier.
//
// A readable `.State` is a JSON object whose members "Status", "StartedAt",
// "FinishedAt", "Error" (text), "ExitCode" (a signed 64-bit integer) and
// "Health" (null, or an object whose "Status" is text) have those types
// when present and appear at most once; a missing member reads as empty or 0.
ContainerStates parse_stack_states(std::string_view output);

// The record of `name`, else for "qz-hub" and "qz-hub-queue" the record of
// their legacy names "qz-os-hub" and "qz-os-hub-queue"; null when none.
const ContainerState* find_container_state(const ContainerStates& states, std::string_view name);

// The states of a service line of the start-up progress record. Only
// pending to failed are produced here.
enum class ServiceState : int {
  pending = 0,
  starting = 1,
  ready = 2,
  failed = 3,
  unavailable = 4,
  stopped = 5,
  not_started = 6,
};

// "dead"/"exited": failed; "created"/"restarting": starting; "running" with
// health "healthy" or "none": ready, with any other health: starting;
// anything else: pending. Exact, case-sensitive comparisons.
ServiceState service_progress_state(std::string_view status, std::string_view health);

}  // namespace qz
