#include "core/host/port_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/host/env_file.h"
#include "core/host/host_probe/fields.h"
#include "core/log/logging.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kLogTarget = "port_manager";
constexpr std::uint32_t kSearchSpan = 100;

// The lines of the file as the environment-file reader sees them: split at
// line feeds, a carriage return before one dropped, no empty line after a
// final line feed.
std::vector<std::string> file_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

// The line sets `key`: the key, then "=" at once. Compose reads nothing
// else as that key's value, so neither does the resolver.
bool is_key_line(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=';
}

// Port 0 asks the system for any port: a bind of it always succeeds, and
// compose would publish a random one that nothing else knows. It is never
// a choice.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const std::optional<std::uint16_t> port = parse_decimal<std::uint16_t>(trim(text));
  if (port == 0) return std::nullopt;
  return port;
}

struct StoredPort {
  bool present = false;
  std::optional<std::uint16_t> port;  // none: no line, or not a usable port
};

// The value of the first line for `key`, up to a further "=".
StoredPort stored_port(const std::vector<std::string>& lines, std::string_view key) {
  for (const std::string& line : lines) {
    if (!is_key_line(line, key)) continue;
    std::string_view value = std::string_view(line).substr(key.size() + 1);
    value = value.substr(0, value.find('='));
    return {true, parse_port(value)};
  }
  return {};
}

std::set<std::uint16_t> own_published_ports() {
  std::vector<std::string> args{"ps", "--format", "{{.Ports}}"};
  // Docker's name filter is an unanchored pattern: "traefik" alone would
  // also match another project's "my-traefik-proxy" and make its ports look
  // like ours.
  for (std::string_view name : OWN_CONTAINER_NAMES) {
    args.emplace_back("--filter");
    args.push_back(fmt::format("name=^{}$", name));
  }
  for (std::string_view state : OWN_CONTAINER_STATES) {
    args.emplace_back("--filter");
    args.push_back(fmt::format("status={}", state));
  }
  const Result<ProcessOutput> run = run_docker_command(docker_cli(), args, {.time_limit = waits().docker_probe_limit});
  if (!run.ok()) {
    write_default_log(kLogTarget, fmt::format("docker ps for port discovery failed: {}", run.error()));
    return {};
  }
  if (!run->success()) {
    const std::string code = run->exit_code && !run->timed_out ? std::to_string(*run->exit_code) : "None";
    write_default_log(kLogTarget, fmt::format("docker ps for port discovery exited with {}: {}", code,
                                              trimmed_string(run->stderr_text())));
    return {};
  }
  return published_ports_in_listing(run->stdout_text());
}

// Binds one listener and closes it again: 0, or the errno of the step that
// failed.
int try_bind(int family, const void* addr, socklen_t len) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  int err = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, static_cast<const sockaddr*>(addr), len) != 0 || ::listen(fd, 128) != 0) {
    err = errno;
  }
  ::close(fd);
  return err;
}

int bind_v4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return try_bind(AF_INET, &sa, sizeof sa);
}

int bind_v6_any(std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_any;
  return try_bind(AF_INET6, &sa, sizeof sa);
}

// The LISTEN entries of one /proc/net/tcp-style table name `port`; none
// when the table cannot be read.
std::optional<bool> table_lists_listener(const char* table, std::uint16_t port) {
  const std::optional<std::string> text = read_file_or_none(table);
  if (!text) return std::nullopt;
  const std::string wanted = fmt::format(":{:04X}", port);
  bool first = true;
  for (std::string_view line : split_lines(*text)) {
    if (std::exchange(first, false)) continue;  // the heading
    // "sl local_address rem_address st …": the local address ends in
    // ":PORT" (hexadecimal), and state 0A is LISTEN.
    std::vector<std::string_view> fields;
    while (!line.empty() && fields.size() < 4) {
      line = trim(line);
      const std::size_t end = std::min(line.find(' '), line.size());
      if (end > 0) fields.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    if (fields.size() == 4 && fields[1].ends_with(wanted) && fields[3] == "0A") return true;
  }
  return false;
}

bool connect_answers(int family, const void* addr, socklen_t len) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, static_cast<const sockaddr*>(addr), len) == 0;
  ::close(fd);
  return answered;
}

// Something listens on `port`, on any address of this host.
bool listener_on(std::uint16_t port) {
  const std::optional<bool> v4 = table_lists_listener("/proc/net/tcp", port);
  const std::optional<bool> v6 = table_lists_listener("/proc/net/tcp6", port);
  if (v4 || v6) return v4.value_or(false) || v6.value_or(false);
  // No tables (not Linux): a listener on the loopback or any address
  // answers a connect.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(port);
  sa6.sin6_addr = in6addr_loopback;
  return connect_answers(AF_INET, &sa, sizeof sa) || connect_answers(AF_INET6, &sa6, sizeof sa6);
}

// probe_port_free, asking the engine at most once whether it is rootless.
PortProbe host_port_probe() {
  auto rootless = std::make_shared<std::optional<bool>>();
  return [rootless](std::uint16_t port) {
    return probe_port_free(port, [rootless] {
      if (!*rootless) *rootless = engine_is_rootless();
      return **rootless;
    });
  };
}

// Why `port` cannot be taken in this pass, or nothing when it can: taken
// by an earlier key, else the stack's own, else the probe's answer.
std::optional<PortRefusal> refusal_of(std::uint16_t port, const PortAvailability& availability,
                                      const std::set<std::uint16_t>& assigned) {
  if (assigned.contains(port)) return PortRefusal("taken by another key of this pass");
  if (availability.own_ports.contains(port)) return std::nullopt;
  if (availability.probe) return availability.probe(port);
  return probe_port_free(port);
}

bool port_available(std::uint16_t port, const PortAvailability& availability, const std::set<std::uint16_t>& assigned) {
  return !refusal_of(port, availability, assigned).has_value();
}

}  // namespace

std::uint16_t unprivileged_port_start() {
  const std::optional<std::string> text = read_file_or_none("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  if (!text) return 1024;
  return parse_decimal<std::uint16_t>(trim(*text)).value_or(1024);
}

std::optional<PortRefusal> probe_port_free(std::uint16_t port, const std::function<bool()>& engine_rootless) {
  const bool privileged = port < unprivileged_port_start();
  bool denied = false;
  // A refusal for want of privileges is no answer for a privileged port;
  // any other error of the IPv4 binds is.
  for (const std::uint32_t address : {std::uint32_t{INADDR_LOOPBACK}, std::uint32_t{INADDR_ANY}}) {
    const int err = bind_v4(address, port);
    if (err == 0) continue;
    if (err == EACCES && privileged) {
      denied = true;
      continue;
    }
    return PortRefusal(errno_text(err));
  }
  const int err6 = bind_v6_any(port);
  if (err6 == EACCES && privileged) {
    denied = true;
  } else if (err6 == EADDRINUSE || err6 == EACCES) {
    return PortRefusal(errno_text(err6));
  }
  if (!denied) return std::nullopt;
  if (listener_on(port)) return PortRefusal(fmt::format("{} (a listener holds it)", errno_text(EADDRINUSE)));
  if (engine_rootless ? engine_rootless() : engine_is_rootless()) {
    return PortRefusal(fmt::format("cannot be published by a rootless Docker engine (ports below {} need privileges)",
                                   unprivileged_port_start()),
                       false);
  }
  return std::nullopt;
}

PortSearch find_port_near(std::uint16_t start, const PortAvailability& availability,
                          const std::set<std::uint16_t>& assigned) {
  const std::uint32_t last = std::min<std::uint32_t>(std::uint32_t{start} + kSearchSpan, 65535);
  for (std::uint32_t p = start; p <= last; ++p) {
    if (port_available(static_cast<std::uint16_t>(p), availability, assigned)) {
      return {true, static_cast<std::uint16_t>(p)};
    }
  }
  return {false, static_cast<std::uint16_t>(last)};
}

std::set<std::uint16_t> published_ports_in_listing(std::string_view output) {
  std::set<std::uint16_t> ports;
  for (std::string_view line : split_lines(output)) {
    while (!line.empty()) {
      const std::size_t comma = line.find(',');
      const std::string_view piece = line.substr(0, comma);
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
      const std::size_t arrow = piece.find("->");
      if (arrow == std::string_view::npos) continue;
      const std::string_view host = trim(piece.substr(0, arrow));
      const std::size_t colon = host.rfind(':');
      if (const auto port = parse_port(colon == std::string_view::npos ? host : host.substr(colon + 1))) {
        ports.insert(*port);
      }
    }
  }
  return ports;
}

bool is_host_port_line(std::string_view line) {
  return std::any_of(HOST_PORT_SPECS.begin(), HOST_PORT_SPECS.end(),
                     [&](const HostPortSpec& spec) { return is_key_line(line, spec.key); });
}

std::string strip_host_port_lines(std::string_view content) {
  std::string out;
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    const std::string_view line = content.substr(0, nl == std::string_view::npos ? content.size() : nl + 1);
    content.remove_prefix(line.size());
    if (!is_host_port_line(line)) out += line;
  }
  return out;
}

std::string append_host_port_lines(std::string_view content, std::string_view old) {
  std::string out(content);
  if (!out.empty() && out.back() != '\n') out += '\n';
  while (!old.empty()) {
    const std::size_t nl = old.find('\n');
    const std::string_view line = old.substr(0, nl);
    old = nl == std::string_view::npos ? std::string_view() : old.substr(nl + 1);
    if (is_host_port_line(line)) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

namespace {

// Where the search for a replacement web port begins: 8880 for 80, 8443 for
// 443 (and the default itself for any other port).
std::uint16_t web_fallback_start(std::uint16_t default_port) {
  if (default_port == 80) return 8880;
  if (default_port == 443) return 8443;
  return default_port;
}

// The note for a web port that moved. Public Web goes through Cloudflare's
// tunnel, not these host ports, so the note says it is unaffected.
std::string occupied_port_message(std::uint16_t port, std::string_view key, std::uint16_t new_port) {
  return fmt::format(
      "Port {} ({}) occupied by another process \u2014 using host port {} (Public Web via Cloudflare is unaffected)",
      port, key, new_port);
}

// The note for a web port that moved because of `refusal`: another process
// only when one holds it.
std::string moved_web_port_message(std::uint16_t port, std::string_view key, std::uint16_t new_port,
                                   const std::optional<PortRefusal>& refusal) {
  if (!refusal || refusal->held) return occupied_port_message(port, key, new_port);
  return fmt::format("Port {} ({}) {} \u2014 using host port {} (Public Web via Cloudflare is unaffected)", port, key,
                     refusal->reason, new_port);
}

// One key's port and, when it is not the port the key had, the note that
// says why.
struct PortChoice {
  std::uint16_t port = 0;
  std::optional<std::string> note;
};

// A first resolution: every key starts from its default; a taken default
// moves to the first free port after it (a web port: after its fallback
// start).
Result<PortChoice> choose_fresh_port(const HostPortSpec& spec, const PortAvailability& availability,
                                     const std::set<std::uint16_t>& assigned) {
  const std::optional<PortRefusal> refused = refusal_of(spec.default_port, availability, assigned);
  if (!refused) return PortChoice{spec.default_port, std::nullopt};
  const std::uint16_t start =
      spec.web ? web_fallback_start(spec.default_port) : static_cast<std::uint16_t>(spec.default_port + 1);
  const PortSearch found = find_port_near(start, availability, assigned);
  if (!found.found) {
    if (spec.web) {
      return make_error(fmt::format("Cannot find available host port near {} for {} (default {} is unavailable)", start,
                                    spec.key, spec.default_port));
    }
    return make_error(fmt::format("Cannot find available port near {} for {}", spec.default_port, spec.key));
  }
  return PortChoice{found.port, spec.web ? moved_web_port_message(spec.default_port, spec.key, found.port, refused)
                                         : fmt::format("Port {} ({}) occupied \u2014 using {} instead",
                                                       spec.default_port, spec.key, found.port)};
}

// A later resolution keeps `current` while it is free. A taken web port
// goes back to its default when that is free, else to its fallback search;
// any other taken port searches from its default.
Result<PortChoice> choose_kept_port(const HostPortSpec& spec, std::uint16_t current,
                                    const PortAvailability& availability, const std::set<std::uint16_t>& assigned) {
  const std::optional<PortRefusal> refused = refusal_of(current, availability, assigned);
  if (!refused) return PortChoice{current, std::nullopt};
  if (spec.web) {
    if (port_available(spec.default_port, availability, assigned)) {
      if (current == spec.default_port) return PortChoice{current, std::nullopt};
      return PortChoice{spec.default_port, fmt::format("Port {} ({}) occupied \u2014 restored default host port {}",
                                                       current, spec.key, spec.default_port)};
    }
    const std::uint16_t start = web_fallback_start(spec.default_port);
    const PortSearch found = find_port_near(start, availability, assigned);
    if (!found.found) {
      return make_error(fmt::format("Cannot find available host port near {} for {} ({} is unavailable)", start,
                                    spec.key, spec.default_port));
    }
    return PortChoice{found.port, moved_web_port_message(current, spec.key, found.port, refused)};
  }
  const PortSearch found = find_port_near(spec.default_port, availability, assigned);
  if (!found.found) {
    return make_error(fmt::format("Cannot find available port near {} for {}", spec.default_port, spec.key));
  }
  return PortChoice{found.port,
                    fmt::format("Port {} ({}) now occupied \u2014 reassigned to {}", current, spec.key, found.port)};
}

// What a resolution decided: the answer, and whether the file must be
// written with it.
struct PortPlan {
  PortResolution resolution;
  bool rewrite = false;
};

// Chooses the six ports from the file's lines; touches nothing but the
// probe. A file without any non-web key was never resolved: its ports are
// chosen afresh and always written. Otherwise the file is written only when
// some port moved or a stored value was unusable, and each such change has
// its note.
Result<PortPlan> plan_host_ports(const std::vector<std::string>& lines, const PortAvailability& availability) {
  const bool fresh = std::none_of(HOST_PORT_SPECS.begin(), HOST_PORT_SPECS.end(), [&](const HostPortSpec& spec) {
    return !spec.web && std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return is_key_line(line, spec.key); });
  });
  PortPlan plan;
  std::vector<std::string>& notes = plan.resolution.notes;
  std::set<std::uint16_t> assigned;
  for (const HostPortSpec& spec : HOST_PORT_SPECS) {
    Result<PortChoice> choice = PortChoice{};
    if (fresh) {
      choice = choose_fresh_port(spec, availability, assigned);
    } else {
      const StoredPort stored = stored_port(lines, spec.key);
      if (stored.present && !stored.port) {
        // Compose would publish the stored value as it is (port 0: a random
        // port), so the line is written back with the port chosen here.
        notes.push_back(
            fmt::format("{} in the environment file is not a usable port \u2014 treating it as the "
                        "default {}",
                        spec.key, spec.default_port));
      }
      choice = choose_kept_port(spec, stored.port.value_or(spec.default_port), availability, assigned);
    }
    if (!choice) return choice.error_value();
    plan.resolution.ports[std::string(spec.key)] = choice->port;
    assigned.insert(choice->port);
    if (choice->note) notes.push_back(std::move(*choice->note));
  }
  plan.rewrite = fresh || !notes.empty();
  return plan;
}

// The file's text with each chosen port on the first line of its key, or
// on a new line at the end when the file has none; every other line kept.
std::string with_port_lines(std::vector<std::string> lines, const std::map<std::string, std::uint16_t>& ports) {
  for (const auto& [key, port] : ports) {
    std::string line = fmt::format("{}={}", key, port);
    const auto existing =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return is_key_line(l, key); });
    if (existing != lines.end()) {
      *existing = std::move(line);
    } else {
      lines.push_back(std::move(line));
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

Status write_host_ports(const fs::path& env_file, const std::vector<std::string>& lines,
                        const std::map<std::string, std::uint16_t>& ports) {
  // The file holds the stack's secrets: a crash while it is rewritten must
  // leave the old or the new file, never a truncated one.
  if (Status written = write_file_atomic(env_file, with_port_lines(lines, ports), 0600); !written.ok()) {
    return with_context("Failed to write .env", written.error_value());
  }
  return ok_status();
}

}  // namespace

Result<PortResolution> resolve_host_ports(const fs::path& env_file, const PortProbe& probe) {
  // Read as empty, a file that exists but cannot be read would be replaced
  // by the six port lines alone.
  const Result<std::string> bytes = read_env_file_for_rewrite(env_file);
  if (!bytes) return bytes.error_value();
  const std::vector<std::string> lines = file_lines(*bytes);
  const PortAvailability availability{own_published_ports(), probe ? probe : host_port_probe()};
  Result<PortPlan> plan = plan_host_ports(lines, availability);
  if (!plan) return plan.error_value();
  if (plan->rewrite) {
    if (Status written = write_host_ports(env_file, lines, plan->resolution.ports); !written) {
      return written.error_value();
    }
  }
  return std::move(plan).value().resolution;
}

}  // namespace qz
