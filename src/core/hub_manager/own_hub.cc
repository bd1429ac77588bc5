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
#include "core/hub_manager/stack_labels.h"
#include "core/platform/paths.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "core/util/web_url.h"

namespace qz {
namespace {

// Each line the id, the ports and the folder labels, read whole: the Hub's
// own container is the one this data folder's stack made, never the one
// another user's data folder made on a shared engine.
const std::string kListingFormat = labelled_listing_format({".ID", ".Ports"});

// The newest definite answer, with its place among the asks (a later ask
// has a greater number).
struct KeptAnswer {
  std::uint64_t asked = 0;
  OwnHubPorts ports;
};

std::mutex RECORD_LOCK;
std::optional<KeptAnswer> RECORD;
std::uint64_t ASKS = 0;  // under RECORD_LOCK

// A decimal port of 1 to 65535 as the engine writes one: digits, no leading
// zero.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The host addresses the engine writes for a binding the checks reach, as
// the record keeps them: the wildcards and the loopback of each family.
// "::" is written ":::port", and newer engines put IPv6 in brackets.
std::optional<std::string> kept_binding_address(std::string_view address) {
  if (address == "0.0.0.0" || address == "127.0.0.1") return std::string(address);
  if (address == "::" || address == "[::]") return std::string("::");
  if (address == "::1" || address == "[::1]") return std::string("::1");
  return std::nullopt;
}

// "0.0.0.0:5003->5002/tcp": the address and host port, when the binding is
// the stack's form on an address the checks reach.
std::optional<std::pair<std::string, std::uint16_t>> reachable_binding(std::string_view piece) {
  piece = trim(piece);
  const std::size_t arrow = piece.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view host = piece.substr(0, arrow);
  const std::string_view container = piece.substr(arrow + 2);
  if (!container.ends_with("/tcp") || !parse_port(container.substr(0, container.size() - 4))) return std::nullopt;
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> address = kept_binding_address(host.substr(0, colon));
  const std::optional<std::uint16_t> port = parse_port(host.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return std::pair(*address, *port);
}

// The family and loopback address of an answer's source as reaches() reads
// it: none for an address off the loopback.
struct LoopbackSource {
  bool ipv6 = false;
  bool is_loopback_itself = false;  // 127.0.0.1 or ::1, not another 127.x
};

std::optional<LoopbackSource> loopback_source(std::string_view address) {
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  const std::string lower = ascii_lower(address);
  std::string_view text = lower;
  if (text.starts_with("::ffff:") && text.find('.') != std::string_view::npos) text.remove_prefix(7);
  if (text == "::1" || text == "::") return LoopbackSource{.ipv6 = true, .is_loopback_itself = true};
  // A connection to 0.0.0.0 reaches the loopback's own address.
  if (text == "127.0.0.1" || text == "0.0.0.0") return LoopbackSource{.ipv6 = false, .is_loopback_itself = true};
  if (text.starts_with("127.") && text.find(':') == std::string_view::npos)
    return LoopbackSource{.ipv6 = false, .is_loopback_itself = false};
  return std::nullopt;
}

// The record's answer while it stands, else one that proves nothing.
// Under RECORD_LOCK.
OwnHubPorts standing_answer() {
  if (!RECORD) return {};
  return RECORD->ports;
}

// Keeps a definite answer unless one asked after it is kept already.
void keep(std::uint64_t asked, OwnHubPorts ports) {
  if (RECORD && RECORD->asked > asked) return;
  RECORD = KeptAnswer{.asked = asked, .ports = std::move(ports)};
}

// The API port and host of a loopback page that is on it; none for every
// other page.
std::optional<std::pair<std::uint16_t, std::string>> api_page(std::string_view url) {
  const std::optional<std::uint16_t> port = loopback_page_port(url);
  if (!port || *port != read_api_port(default_env_path())) return std::nullopt;
  const std::optional<WebUrl> page = parse_web_url(url);
  if (!page || !page->host) return std::nullopt;
  std::string host = ascii_lower(*page->host);
  while (host.ends_with('.')) host.pop_back();
  return std::pair(*port, std::move(host));
}

}  // namespace

bool OwnHubPorts::reaches(std::string_view address, std::uint16_t port) const {
  if (!engine_answered) return false;
  const std::optional<LoopbackSource> source = loopback_source(address);
  if (!source) return false;
  const char* wildcard = source->ipv6 ? "::" : "0.0.0.0";
  const char* loopback = source->ipv6 ? "::1" : "127.0.0.1";
  return bindings.contains({wildcard, port}) || (source->is_loopback_itself && bindings.contains({loopback, port}));
}

OwnHubPorts own_hub_ports_of_listing(std::string_view listing, const fs::path& own_folder) {
  OwnHubPorts found{.engine_answered = true, .container_ids = {}, .bindings = {}};
  for (std::string_view line : split(listing, '\n')) {
    line = trim(line);
    if (line.empty()) continue;
    // Another folder's Hub, or one whose labels cannot be read, is not ours:
    // what it publishes is another program's port. A container without
    // folder labels (an older Compose) is taken as before.
    const LabelledLine read = read_labelled_line(line, 2, own_folder);
    if (read.origin != LabelledOrigin::this_folder && read.origin != LabelledOrigin::no_folder) continue;
    found.container_ids.insert(read.fields[0]);
    for (std::string_view piece : split(read.fields[1], ','))
      if (auto binding = reachable_binding(piece)) found.bindings.insert(std::move(*binding));
  }
  return found;
}

OwnHubPorts ask_own_hub_ports() {
  std::uint64_t asked = 0;
  {
    std::lock_guard lock(RECORD_LOCK);
    asked = ++ASKS;
  }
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
  std::lock_guard lock(RECORD_LOCK);
  if (run.ok() && run->success()) keep(asked, own_hub_ports_of_listing(run->stdout_text(), hub_data_dir()));
  return standing_answer();
}

RecordedHubPort recorded_hub_port(std::uint16_t port, std::string_view host) {
  OwnHubPorts standing;
  {
    std::lock_guard lock(RECORD_LOCK);
    standing = standing_answer();
  }
  if (!standing.engine_answered) return RecordedHubPort::unknown;
  if (standing.container_ids.empty()) return RecordedHubPort::not_running;
  // A client may reach "localhost" on either family.
  const bool reached = host == "localhost" ? standing.reaches("127.0.0.1", port) && standing.reaches("::1", port)
                                           : standing.reaches(host, port);
  return reached ? RecordedHubPort::published : RecordedHubPort::not_published;
}

std::optional<RecordedHubPort> recorded_hub_page(std::string_view url) {
  if (is_stack_dev_mode()) return std::nullopt;
  const std::optional<std::pair<std::uint16_t, std::string>> page = api_page(url);
  if (!page) return std::nullopt;
  return recorded_hub_port(page->first, page->second);
}

bool is_unproven_hub_page(std::string_view url) {
  if (is_off_hub_loopback_page(url)) return true;
  const std::optional<RecordedHubPort> recorded = recorded_hub_page(url);
  return recorded && *recorded != RecordedHubPort::published;
}

bool is_disowned_hub_page(std::string_view url) {
  if (is_off_hub_loopback_page(url)) return true;
  const std::optional<RecordedHubPort> recorded = recorded_hub_page(url);
  return recorded == RecordedHubPort::not_published || recorded == RecordedHubPort::not_running;
}

void reset_own_hub_record_for_testing() {
  std::lock_guard lock(RECORD_LOCK);
  RECORD.reset();
}

}  // namespace qz
