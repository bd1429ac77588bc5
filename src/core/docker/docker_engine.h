// Which Docker engine the Hub stack runs on. A Mac may run several engines at
// once (Docker Desktop, Colima or another engine behind a Docker context,
// Apple's container runtime behind a Docker-compatible socket); the stack
// must always land on the same one. Discovery finds the engines, probing
// tells which answer and which already carry the stack, the choice follows
// fixed rules with a written reason, and the result is kept for the process
// (the selection below) and pinned in "state/docker-engine.json" of the Hub
// data folder for later runs.
//
// Every Docker run here goes through docker_cli_for_host, never docker_cli,
// so that choosing an engine never asks for a choice. No function here logs.
//
// engine_kind_from_json_name, choose_docker_engine, pinned_engine_json and
// parse_pinned_engine are this module's own steps, declared here only so that
// its tests reach them alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

enum class DockerEngineKind { desktop, system, wsl_engine, rootless, apple_container, other };

// "desktop", "system", "wsl-engine", "rootless", "apple-container", "other".
std::string_view engine_kind_json_name(DockerEngineKind kind);
std::optional<DockerEngineKind> engine_kind_from_json_name(std::string_view name);

// The display label: fixed per kind, except for `other`, which is
// "Docker context `<context>`" or, without a context, "Docker at <host>".
std::string engine_label(DockerEngineKind kind, const std::optional<std::string>& context, std::string_view host);

// "desktop-linux" and "desktop-windows" are Docker Desktop, "wsl-engine" the
// WSL engine, "socktainer" Apple's container runtime; any other name (exact,
// case-sensitive) is `other`. Public for its tests: discovery is its only
// caller.
DockerEngineKind engine_kind_for_context(std::string_view name);

struct EngineCandidate {
  std::string label;
  std::string host;  // a DOCKER_HOST value; unique within one discovery
  std::optional<std::string> context;
  DockerEngineKind kind = DockerEngineKind::other;

  friend bool operator==(const EngineCandidate&, const EngineCandidate&) = default;
};

// A candidate that answered its probe.
struct ProbedEngine {
  std::string label;
  std::string host;
  std::optional<std::string> context;
  DockerEngineKind kind = DockerEngineKind::other;
  // Which of the Hub's host ports "6543", "5002", "80", "443" a running
  // container of the engine already publishes, in that order.
  std::vector<std::string> published_ports;
  // A stack container, network or volume exists there.
  bool hub_identity = false;

  friend bool operator==(const ProbedEngine&, const ProbedEngine&) = default;
};

// The chosen engine: the selection of this process, the result of
// select_docker_engine and the content of the pinned-engine file.
struct PinnedDockerEngine {
  std::string docker_host;
  DockerEngineKind kind = DockerEngineKind::other;
  std::optional<std::string> context_name;
  std::string reason;
  std::uint64_t selected_at = 0;  // seconds since the Unix epoch
  // "drive" for desktop, "wsl-mnt" for wsl-engine, none otherwise.
  std::optional<std::string> path_style;

  friend bool operator==(const PinnedDockerEngine&, const PinnedDockerEngine&) = default;
};

// A start that finds no engine at all says what to start on the system the
// build acts as: a Linux user has no Docker Desktop.
inline constexpr std::string_view NO_REACHABLE_ENGINE_MACOS =
    "No reachable Docker engine found. Start Docker Desktop (or your Docker Engine) and try again.";
inline constexpr std::string_view NO_REACHABLE_ENGINE_LINUX =
    "No reachable Docker engine found. Start the Docker engine (sudo systemctl start docker) and try again.";
std::string_view no_reachable_engine();

// The engines to probe, in this order: Docker Desktop's socket under
// ~/.docker/run, the current context of ~/.docker/config.json, the contexts
// the client lists, Apple's container socket under ~/.socktainer, and on
// Linux the standard engine's socket ("/var/run/docker.sock"; in builds
// with tests QZ_TEST_SYSTEM_DOCKER_SOCKET when set, so that a test never
// finds the machine's own engine unless it asks for it; context "default",
// kind `system`). The first candidate with a given address wins.
// Unreadable sources are skipped.
std::vector<EngineCandidate> discover_engine_candidates();

// The candidates that answer `info`, in their order, with the Hub's
// identity and published ports on each.
std::vector<ProbedEngine> probe_engine(const std::vector<EngineCandidate>& candidates);

// The Hub's host ports that some output line of `docker ps --format
// {{.Ports}}` publishes ("0.0.0.0:<port>->", ":::<port>->", "*:<port>->" or
// "127.0.0.1:<port>->"). Public for its tests: the probe is its only caller.
std::vector<std::string> hub_ports_in_listing(std::string_view ps_ports_output);

// The choice among probed engines. An override always wins (taken as an
// engine of kind `other` when no probed engine has that exact address);
// otherwise the engine that already holds the stack, preferring Docker
// Desktop when several do; otherwise Docker Desktop, then the first engine
// that is not Apple's experimental runtime. Fails with no_reachable_engine()
// (ErrorKind::transient: the user starting Docker mends it) only without an
// override and without engines. `selected_at` is left 0.
Result<PinnedDockerEngine> choose_docker_engine(const std::optional<std::string>& override_host,
                                                const std::vector<ProbedEngine>& probed);

// Discovers, probes and chooses; on success pins the choice in the data
// folder (failures to write are ignored) and makes it this process's
// selection. A failure leaves both untouched.
Result<PinnedDockerEngine> select_docker_engine(const fs::path& data_dir);

// The pinned-engine file's form: a pretty-printed JSON object with members
// "dockerHost", "kind", "contextName" (left out when none), "reason",
// "selectedAt", "pathStyle" (left out when none), no final line feed.
std::string pinned_engine_json(const PinnedDockerEngine& engine);

// Reads that form, or a JSON array of the six values in member order. A
// duplicated member, an unknown kind, a negative or fractional selectedAt, a
// missing required member or anything but white space after the value reads
// as none.
std::optional<PinnedDockerEngine> parse_pinned_engine(std::string_view text);
std::optional<PinnedDockerEngine> read_pinned_engine(const fs::path& data_dir);

// A copy of this process's selection (SELECTED_DOCKER_ENGINE).
std::optional<PinnedDockerEngine> cached_engine_selection();

// Empties the selection; a start of the stack does this before it chooses
// again, and tests between cases.
void clear_docker_engine_selection();

}  // namespace qz
