// The host ports the Hub stack publishes. Each of the six has a default and
// an environment key the compose file reads; before every start the resolver
// checks them on the host, keeps the ports that still work, moves the ones
// another program took, writes its choices into the stack's environment
// file and explains every change in a note.
//
// A port that one of the stack's own containers publishes counts as free:
// starting the stack again takes it over.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

struct HostPortSpec {
  std::string_view key;
  std::uint16_t default_port;
  // The router's public web ports search for a replacement from a fallback
  // start of their own instead of next to the default.
  bool web;
};

inline constexpr std::array<HostPortSpec, 6> HOST_PORT_SPECS{{
    {"HTTP_PORT", 80, true},
    {"HTTPS_PORT", 443, true},
    {"API_PORT", 5002, false},
    {"POSTGRES_PORT", 6543, false},
    {"RABBITMQ_PORT", 5001, false},
    {"TRAEFIK_DASHBOARD_PORT", 8080, false},
}};

// The stack's own containers, current and legacy names, and the states in
// which their published ports count as the stack's.
inline constexpr std::array<std::string_view, 8> OWN_CONTAINER_NAMES{
    "qz-hub", "qz-os-hub", "qz-hub-db", "qz-hub-queue", "qz-os-hub-queue", "traefik", "cloudflared", "hub-tailscale",
};
inline constexpr std::array<std::string_view, 2> OWN_CONTAINER_STATES{"running", "restarting"};

// Why a port cannot be taken. `held`: something listens there (or the
// system says it is in use); false: nothing listens, but the engine cannot
// publish it (a rootless engine below the privileged-port limit), which the
// notes must not blame on another process.
struct PortRefusal {
  PortRefusal(std::string why, bool held_by_listener = true)  // NOLINT(google-explicit-constructor)
      : reason(std::move(why)), held(held_by_listener) {}
  std::string reason;
  bool held = true;

  friend bool operator==(const PortRefusal&, const PortRefusal&) = default;
};

// Whether a port can be taken now: nothing when a listener could bind it,
// else why not.
using PortProbe = std::function<std::optional<PortRefusal>(std::uint16_t port)>;

struct PortResolution {
  std::vector<std::string> warnings;  // the resolver adds none
  // One text per change, in the order of HOST_PORT_SPECS.
  std::vector<std::string> notes;
  // Always all six keys.
  std::map<std::string, std::uint16_t> ports;
};

// Chooses the six ports for the stack's environment file `env_file` and
// writes them into it (owner-only, replaced atomically) when any changed; an
// unchanged choice writes nothing, even when the file lacks some keys. A
// line whose value is not a usable port (0, not a decimal port) counts as a
// change: it is read as the default and written back with the port chosen,
// with a note. Runs `docker ps` to learn the ports the stack's own
// containers publish; a failure there is logged under "port_manager" and the
// resolution goes on without them. `probe` tells whether a port is free
// (tests replace it).
//
// Fails, writing nothing, when the file exists but cannot be read
// (read_env_file_for_rewrite's text), when no port is left for a key among
// its search candidates, or when the file cannot be written.
Result<PortResolution> resolve_host_ports(const fs::path& env_file, const PortProbe& probe = {});

// The pieces below are the resolver's own; they stay in this header only so
// that their tests reach them alone: the real binds, the search bounds, the
// reading of `docker ps` output and the line test.

// Binds and closes TCP listeners (address reuse on, backlog 128) on
// 127.0.0.1, 0.0.0.0 and [::]; the first failure is the answer. On [::]
// only "address in use" and "permission denied" count, so that a host
// without IPv6 still has free ports.
//
// A user who may not bind a privileged port (below
// /proc/sys/net/ipv4/ip_unprivileged_port_start, 1024 where that cannot be
// read) learns nothing from the bind's "permission denied": the engine that
// publishes the port binds it as root. The port is then taken when a
// listener holds it (the LISTEN entries of /proc/net/tcp and tcp6, or, where
// those cannot be read, a connect to 127.0.0.1 and [::1]), and, with none,
// when `engine_rootless` says the engine cannot publish it either (a
// rootless engine; refusal not `held`). `engine_rootless` is asked only
// then; none: engine_is_rootless().
std::optional<PortRefusal> probe_port_free(std::uint16_t port, const std::function<bool()>& engine_rootless = {});

// The first port this user may bind without privileges.
std::uint16_t unprivileged_port_start();

// A port counts as available when no earlier key of the pass took it and
// it is either the stack's own or free by the probe (probe_port_free when
// none is given).
struct PortAvailability {
  std::set<std::uint16_t> own_ports;
  PortProbe probe;
};

struct PortSearch {
  bool found = false;
  // The first available candidate, or the last one tried.
  std::uint16_t port = 0;

  friend bool operator==(const PortSearch&, const PortSearch&) = default;
};

// Tries start, start + 1, … up to start + 100, never past 65535.
PortSearch find_port_near(std::uint16_t start, const PortAvailability& availability,
                          const std::set<std::uint16_t>& assigned);

// The host ports of `docker ps --format {{.Ports}}` output: in every
// comma-separated piece that has "->", the number after the last ":" before
// it. Pieces that do not read (port ranges, no "->") are skipped.
std::set<std::uint16_t> published_ports_in_listing(std::string_view ps_ports_output);

// The line begins with one of the six keys immediately followed by "="
// (nothing is trimmed).
bool is_host_port_line(std::string_view line);

// The environment rebuild (runtime_env) keeps the resolver's choices with
// these two.

// The content without its host-port lines; every other line stays as it
// was, in order, with its line feed.
std::string strip_host_port_lines(std::string_view content);

// `content`, plus a line feed when it is non-empty and lacks a final one,
// plus each host-port line of `old` (split at line feeds) followed by a line
// feed, in their old order: how a rewrite of the environment file keeps the
// ports the resolver chose.
std::string append_host_port_lines(std::string_view content, std::string_view old);

}  // namespace qz
