/*
 * Classifies the text of failed Docker runs by fixed phrases and removes the stack's own leftovers
 * so that a later compose attempt can bind its ports and names. The port repair ties most of it
 * together: the error text yields the ports to free, their publishers and certain idle containers
 * are removed, the stack is taken down, and the host ports are resolved last, when those
 * containers no longer occupy them. Nothing is kept in memory between calls; they meet through the
 * engine's containers, the environment file and the desktop log. The single steps report a Status,
 * which the combined repair discards so that one failure does not stop the next step.
 */
#include "core/hub_manager/compose_repair.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_cli.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/stack_origin.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/hub_manager/traefik_files.h"
#include "core/log/logging.h"
#include "core/util/text.h"

namespace qz {
namespace {

// Compared with a whole trimmed line, so "arm" does not match within "arm64". The array size has
// to follow the list when a name is added.
constexpr std::array<std::string_view, 13> kNodeArchNames{
    "arm", "arm64", "ia32", "loong64", "mips", "mipsel", "mips64el", "ppc", "ppc64", "riscv64", "s390", "s390x", "x64"};

// The comparison is case-sensitive: callers lower-case the text first and must give their phrases
// in lower case, or these never match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

std::string summary_of(const ProcessOutput& out) { return child_output_summary(out.stdout_text(), out.stderr_text()); }

void log_start(const fs::path& data_dir, std::string_view message) { write_log(data_dir, "hub.start", message); }

// A 16-bit decimal number, an optional "+" first and nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // std::from_chars takes no leading plus, so one is dropped here: "+80" gives 80, while "++80" is
  // refused by the next check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Both halves matter: 65536 does not fit and sets ec, whereas "80a" parses as 80 but stops
  // before the end of the text. Zero is accepted.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The port of one white-space separated piece of an error text.
std::optional<std::uint16_t> port_of_piece(std::string_view piece) {
  std::string_view rest;
  if (piece.starts_with("0.0.0.0:")) {
    rest = piece.substr(8);
  } else if (piece.starts_with("[::]:")) {
    rest = piece.substr(5);
  } else {
    return std::nullopt;
  }
  while (!rest.empty() && (rest.back() < '0' || rest.back() > '9')) rest.remove_suffix(1);
  return parse_port(rest);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool is_name_conflict_error(std::string_view text) {
  return ascii_lower(text).find("is already in use by container") != std::string::npos;
}

// Different layers word this differently: "port is already allocated" is the engine's own
// bookkeeping of published ports, "address already in use" is the operating system refusing the
// bind.
bool is_port_conflict_error(std::string_view text) {
  return contains_any(ascii_lower(text), {"ports are not available", "address already in use",
                                          "bind: address already in use", "port is already allocated"});
}

bool is_oci_runtime_error(std::string_view text) {
  return contains_any(ascii_lower(text), {"oci runtime create failed", "failed to create shim task"});
}

// Both parts are required: the file's name alone may appear in other failures, and "is a
// directory" alone may concern some other mount.
bool is_docker_config_mount_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("docker-config.json") != std::string::npos &&
         contains_any(lower, {"not a directory", "is a directory", "mount a directory onto a file"});
}

// Tolerates other output around the answer: "pulling image\narm64\r\n" gives "arm64", as trimming
// drops the carriage return. A last line without a newline is still examined before the search
// gives up.
std::optional<std::string> node_arch_line(std::string_view output) {
  while (true) {
    const std::size_t lf = output.find('\n');
    const std::string_view line = trim(output.substr(0, lf));
    if (std::find(kNodeArchNames.begin(), kNodeArchNames.end(), line) != kNodeArchNames.end()) {
      return std::string(line);
    }
    if (lf == std::string_view::npos) return std::nullopt;
    output.remove_prefix(lf + 1);
  }
}

// Only the given name is lower-cased, so an entry of OWN_CONTAINER_NAMES containing capitals would
// never match.
bool is_stack_container_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::find(OWN_CONTAINER_NAMES.begin(), OWN_CONTAINER_NAMES.end(), lower) != OWN_CONTAINER_NAMES.end();
}

Status cleanup_stale_containers(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  const auto log = [&](std::string_view message) { write_log(data_dir, "hub.cleanup", message); };
  log("Cleaning up stale containers before start.");
  // Not stale but another data folder's, running: the start that follows
  // refuses beside it with the same folder named.
  if (const std::optional<std::string> other = stack_folder_to_leave(compose_file)) {
    log("Stale container cleanup skipped. " +
        foreign_stack_text(*other, "Its containers and volumes are left as they are."));
    return ok_status();
  }
  // This folder's containers, about to go, hold its volumes now: marked
  // before they go (best effort), they stay this folder's with the stack down.
  (void)mark_volumes_this_folder_holds(compose_file, data_dir);
  const Result<ProcessOutput> run = compose_take_down(compose_file, env_file);
  if (!run.ok()) {
    Error failure = with_context("Failed to run cleanup compose down", run.error_value());
    log(failure.message);
    return failure;
  }
  const std::string summary = summary_of(*run);
  // The client did run, so even a failed take-down ends in success here, and the log line is the
  // only trace of it.
  if (!run->success()) {
    log(fmt::format("Stale container cleanup returned non-zero (non-fatal). {}", summary));
  } else {
    log(fmt::format("Stale container cleanup succeeded. {}", summary));
  }
  return ok_status();
}

Status remove_port_publishers(std::uint16_t port, const fs::path& data_dir, bool include_running_traefik) {
  // "-a" brings in stopped containers as well. Tabs separate the fields because names are joined
  // by commas and a status contains spaces.
  const Result<ProcessOutput> listing = run_docker(
      {"ps", "-a", "--format", "{{.ID}}\t{{.Names}}\t{{.Status}}", "--filter", fmt::format("publish={}", port)});
  if (!listing.ok()) {
    return with_context(fmt::format("Failed to list containers publishing host port {}", port), listing.error_value());
  }
  if (!listing->success()) return ok_status();

  // Every view taken in the loop below points into this string, so it has to outlive the loop.
  const std::string output = listing->stdout_text();
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);

    const std::size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    const std::string_view id = trim(line.substr(0, tab1));
    const std::string_view names = trim(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const std::string_view status = trim(line.substr(tab2 + 1));
    if (id.empty()) continue;

    // One container may be listed under several comma-joined names; a single match among them is
    // enough for each flag.
    bool stack = false, traefik = false;
    std::string_view list = names;
    while (true) {
      const std::size_t comma = list.find(',');
      const std::string_view name = trim(list.substr(0, comma));
      stack |= is_stack_container_name(name);
      traefik |= ascii_lower(name) == "traefik";
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // The engine's status starts with "Up" for a running container, as in "Up 3 hours". "Exited
    // (0) …", "Created" and "Restarting …" do not count as up, so a restarting container is
    // removed here, though remove_non_running_container keeps one.
    const bool up = ascii_lower(status).starts_with("up");
    // With the flag set, a running router goes but any other running stack container stays;
    // without it, both stay.
    if (!stack || (up && !(include_running_traefik && traefik))) continue;

    log_start(data_dir,
              fmt::format("Removing container {} ({}, {}) to release host port {}.", id, names, status, port));
    // "-f" lets a running router be removed, and "-v" takes the container's anonymous volumes
    // along while named ones remain. A failure is only logged, and the remaining containers still
    // get their turn.
    const Result<ProcessOutput> removed = run_docker({"rm", "-f", "-v", std::string(id)});
    if (!removed.ok()) {
      log_start(data_dir, fmt::format("Failed to remove container {} publishing port {} (non-fatal): {}", id, port,
                                      removed.error()));
    } else if (!removed->success()) {
      log_start(data_dir, fmt::format("Failed to remove container {} publishing port {} (non-fatal). {}", id, port,
                                      summary_of(*removed)));
    }
  }
  return ok_status();
}

Status remove_non_running_container(const fs::path& data_dir, std::string_view name, std::string_view ports_text) {
  const std::string container(name);
  const Result<ProcessOutput> inspected = run_docker(container_inspect_args("{{.State.Status}}", {container}));
  if (!inspected.ok())
    return with_context(fmt::format("Failed to inspect {} container state", name), inspected.error_value());
  if (!inspected->success()) {
    const std::string summary = summary_of(*inspected);
    // Absence is already the wanted result, so it is told apart from an inspection that really
    // failed.
    if (is_no_such_container(summary)) return ok_status();
    return make_error(fmt::format("Failed to inspect {} container state. {}", name, summary));
  }
  const std::string state = ascii_lower(trim(inspected->stdout_text()));
  // Every other state leads to removal, including "created", "exited" and "paused".
  if (state == "running" || state == "restarting") return ok_status();

  log_start(data_dir, fmt::format("Removing non-running {} container (state={}) to release host ports {}.", name, state,
                                  ports_text));
  const Result<ProcessOutput> removed = run_docker({"rm", "-f", "-v", container});
  if (!removed.ok()) return with_context(fmt::format("Failed to remove {} container", name), removed.error_value());
  if (!removed->success()) {
    return make_error(fmt::format("Failed to remove non-running {} container. {}", name, summary_of(*removed)));
  }
  return ok_status();
}

std::vector<std::uint16_t> ports_to_release(std::string_view error_text) {
  std::string_view rest = error_text;
  while (!rest.empty()) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    if (end == 0) break;
    if (const std::optional<std::uint16_t> port = port_of_piece(rest.substr(0, end))) return {*port};
    rest.remove_prefix(end);
  }
  const std::string lower = ascii_lower(error_text);
  // Reached only when no piece gave a port. Port 80 is tested first, so a text naming both 80 and
  // 443 gives {80} alone.
  if (contains_any(lower, {":80", "port 80"})) return {80};
  if (contains_any(lower, {":443", "port 443"})) return {443};
  return {80, 443};
}

void handle_port_conflict(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir,
                          std::string_view error_text, const PortProbe& probe) {
  // Passing true lets even a running router be removed, since it may be what publishes the port.
  for (const std::uint16_t port : ports_to_release(error_text)) (void)remove_port_publishers(port, data_dir, true);
  (void)remove_stopped_traefik(data_dir);
  (void)remove_non_running_container(data_dir, "qz-hub-db", "6543");
  (void)remove_non_running_container(data_dir, "qz-hub-queue", "5001");
  (void)remove_non_running_container(data_dir, "qz-os-hub-queue", "5001");
  (void)cleanup_stale_containers(compose_file, env_file, data_dir);

  const Result<PortResolution> resolution = resolve_host_ports(env_file, probe);
  if (!resolution.ok()) {
    log_start(data_dir,
              fmt::format("Port re-resolution after bind conflict failed (non-fatal): {}", resolution.error()));
    return;
  }
  std::string message = "Port re-resolution after bind conflict:";
  for (const std::string& note : resolution->notes) message += "\n  INFO: " + note;
  for (const std::string& warning : resolution->warnings) message += "\n  WARN: " + warning;
  // The resolution may hold further ports; only the two web ports are written to the log.
  for (const auto& [key, port] : resolution->ports) {
    if (key == "HTTP_PORT" || key == "HTTPS_PORT") message += fmt::format("\n  {}={}", key, port);
  }
  log_start(data_dir, message);
}

}  // namespace qz
