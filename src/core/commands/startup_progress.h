// The start-up progress record the start page draws every 2 s while the Hub
// comes up: one line per service of the stack and one for the host's
// Ollama, the overall percentage, the image counts, the markers, Docker's
// access and the engine kind.
//
// Reading (markers, flags, one `docker inspect`, one `docker image ls`, the
// cached Docker, Hub-API and Ollama probes) is kept apart from deciding
// (decide_startup_progress, pure), so that the rules are tested as a table.
// compute_startup_progress blocks (Docker, HTTP): callers run it on the
// blocking pool. It never fails and logs nothing. Any thread; calls may
// overlap.
//
// decide_startup_progress and service_state_name are public for its tests
// alone; no other file of the program calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/docker/docker_access.h"
#include "core/docker/docker_engine.h"
#include "core/hub_manager/stack_inspect.h"
#include "core/util/utc_time.h"

namespace qz {

struct ServiceProgress {
  std::string label;
  std::string container;
  ServiceState state = ServiceState::pending;
  bool optional = false;
  std::optional<std::string> detail{};
  std::optional<std::uint64_t> starting_secs{};
};

struct StartupProgress {
  std::vector<ServiceProgress> services;
  std::uint8_t progress_pct = 0;
  std::uint8_t image_pulled = 0;
  std::uint8_t image_total = 0;
  std::uint8_t image_pull_pct = 0;
  bool all_ready = false;
  bool start_in_progress = false;
  bool user_stopped = false;
  std::optional<std::uint64_t> user_stopped_at_ms;
  std::optional<std::string> start_error;
  std::optional<std::uint64_t> start_failed_at_ms;
  DockerAccess docker_access;
  bool hub_api_live = false;
  std::optional<DockerEngineKind> docker_engine;
};

// "pending", "starting", "ready", "failed", "unavailable", "stopped",
// "not_started".
std::string_view service_state_name(ServiceState state);

// The record as compact JSON, members in declaration order, absent values
// as null.
nlohmann::ordered_json startup_progress_json(const StartupProgress& progress);

// Everything one computation reads, before anything is decided.
struct ProgressFacts {
  bool start_in_progress = false;
  bool user_stopped = false;
  std::optional<std::string> start_error;  // trimmed, not blank
  DockerAccess docker_access;
  std::optional<UtcTime> start_began;
  bool config_change_applying = false;
  bool private_vpn = false;
  ContainerStates containers;  // empty while Docker is unreachable
  UtcTime now;
  bool ollama_ready = false;
  std::string hub_image;
  std::unordered_set<std::string> present_images;  // empty while Docker is unreachable
  std::optional<std::uint64_t> user_stopped_at_ms;
  std::optional<std::uint64_t> start_failed_at_ms;
  bool hub_api_live = false;
  std::optional<DockerEngineKind> docker_engine;
  bool image_pull_phase = false;  // IMAGE_PULL_PHASE as read
};

struct ProgressDecision {
  StartupProgress progress;
  bool set_image_pull_phase = false;
  bool clear_image_pull_phase = false;
};

// The rules: each service's state by its container and the start facts,
// the weights (pending 15, starting 60, ready 100, else 0), the image counts,
// and the blend ⌈(services + images) / 2⌉ while the image pull phase holds.
ProgressDecision decide_startup_progress(const ProgressFacts& facts);

// Reads the facts of the default Hub data folder, decides, and sets or
// clears IMAGE_PULL_PHASE as decided. While this launch's auto-start
// decision is under way it first waits for it (bounded by
// waits().launch_decision_wait). Only this data folder's containers are
// read as the stack's (inspect_own_stack_states, outside stack-dev mode);
// with no start failure kept, the launch's refusal beside another data
// folder's stack is the start error.
StartupProgress compute_startup_progress();

// The host's Ollama answers on this loopback port (11434 unless set).
void set_ollama_probe_port_for_testing(std::uint16_t port);
// Forgets the cached Ollama outcome.
void reset_ollama_probe_cache_for_testing();

}  // namespace qz
