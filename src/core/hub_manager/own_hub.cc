#include "core/hub_manager/own_hub.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_cli.h"
#include "core/host/env_file.h"
#include "core/host/navigation.h"
#include "core/platform/paths.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

// Id first: it holds no blank, so the ports are the rest of the line.
constexpr const char* kListingFormat = "{{.ID}} {{.Ports}}";

std::mutex RECORD_LOCK;
std::optional<OwnHubPorts> RECORD;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The engine writes the address it binds: "0.0.0.0", "::" (shown as ":::port"),
// "[::]", a loopback one, or any other address of the machine. Only the
// first ones take the loopback's port from every other program.
bool reaches_loopback(std::string_view address) {
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  return address.empty() || address == "0.0.0.0" || address == "::" || address == "*" || address == "::1" ||
         address.starts_with("127.");
}

// "0.0.0.0:5003->5002/tcp": the host port, when its address reaches the
// loopback. Ranges ("5003-5004->…") are not the Hub's form and read as none.
std::optional<std::uint16_t> loopback_host_port(std::string_view piece) {
  const std::size_t arrow = piece.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view host = trim(piece.substr(0, arrow));
  const std::size_t colon = host.rfind(':');
  const std::string_view address = colon == std::string_view::npos ? std::string_view() : host.substr(0, colon);
  if (!reaches_loopback(address)) return std::nullopt;
  return parse_port(colon == std::string_view::npos ? host : host.substr(colon + 1));
}

void keep(OwnHubPorts ports) {
  std::lock_guard lock(RECORD_LOCK);
  RECORD = std::move(ports);
}

// The API port of a loopback page that is on it; none for every other page.
std::optional<std::uint16_t> api_page_port(std::string_view url) {
  const std::optional<std::uint16_t> port = loopback_page_port(url);
  if (!port || *port != read_api_port(default_env_path())) return std::nullopt;
  return port;
}

}  // namespace

OwnHubPorts own_hub_ports_of_listing(std::string_view listing) {
  OwnHubPorts found{.engine_answered = true, .container_ids = {}, .ports = {}};
  for (std::string_view line : split(listing, '\n')) {
    line = trim(line);
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    found.container_ids.emplace(line.substr(0, blank));
    if (blank == std::string_view::npos) continue;
    for (std::string_view piece : split(line.substr(blank + 1), ','))
      if (const std::optional<std::uint16_t> port = loopback_host_port(piece)) found.ports.insert(*port);
  }
  return found;
}

OwnHubPorts ask_own_hub_ports() {
  // Docker's name filter is an unanchored pattern: anchored, another
  // project's "my-qz-hub-proxy" is not taken for the Hub.
  std::vector<std::string> args{"ps",
                                "--filter",
                                fmt::format("name=^{}$", HUB_CONTAINER_NAMES.first),
                                "--filter",
                                fmt::format("name=^{}$", HUB_CONTAINER_NAMES.second),
                                "--filter",
                                "status=running",
                                "--format",
                                kListingFormat};
  const Result<ProcessOutput> run = run_docker_command(docker_cli(), args, {.time_limit = waits().docker_probe_limit});
  OwnHubPorts ports = run.ok() && run->success() ? own_hub_ports_of_listing(run->stdout_text()) : OwnHubPorts{};
  keep(ports);
  return ports;
}

RecordedHubPort recorded_hub_port(std::uint16_t port) {
  std::lock_guard lock(RECORD_LOCK);
  if (!RECORD || !RECORD->engine_answered) return RecordedHubPort::unknown;
  return RECORD->ports.contains(port) ? RecordedHubPort::published : RecordedHubPort::not_published;
}

bool is_unproven_hub_page(std::string_view url) {
  if (is_off_hub_loopback_page(url)) return true;
  const std::optional<std::uint16_t> port = api_page_port(url);
  return port && !is_stack_dev_mode() && recorded_hub_port(*port) != RecordedHubPort::published;
}

bool is_disowned_hub_page(std::string_view url) {
  if (is_off_hub_loopback_page(url)) return true;
  const std::optional<std::uint16_t> port = api_page_port(url);
  return port && !is_stack_dev_mode() && recorded_hub_port(*port) == RecordedHubPort::not_published;
}

void reset_own_hub_record_for_testing() {
  std::lock_guard lock(RECORD_LOCK);
  RECORD.reset();
}

}  // namespace qz
