#include "core/host/port_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

bool has_key_line(const std::vector<std::string>& lines, std::string_view key) {
  for (const std::string& line : lines) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') return true;
  }
  return false;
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
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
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

// Binds one listener and closes it again. `only_conflicts` counts only the
// errors that say someone else holds the port.
std::optional<std::string> try_bind(int family, const void* addr, socklen_t len, bool only_conflicts) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    return only_conflicts ? std::nullopt : std::optional<std::string>(errno_text(err));
  }
  const int on = 1;
  int err = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, static_cast<const sockaddr*>(addr), len) != 0 || ::listen(fd, 128) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err == 0) return std::nullopt;
  if (only_conflicts && err != EADDRINUSE && err != EACCES) return std::nullopt;
  return errno_text(err);
}

std::optional<std::string> bind_v4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return try_bind(AF_INET, &sa, sizeof sa, false);
}

}  // namespace

std::uint16_t web_fallback_start(std::uint16_t default_port) {
  if (default_port == 80) return 8880;
  if (default_port == 443) return 8443;
  return default_port;
}

std::optional<std::string> probe_port_free(std::uint16_t port) {
  if (auto err = bind_v4(INADDR_LOOPBACK, port)) return err;
  if (auto err = bind_v4(INADDR_ANY, port)) return err;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_any;
  return try_bind(AF_INET6, &sa, sizeof sa, true);
}

bool port_available(std::uint16_t port, const PortAvailability& availability, const std::set<std::uint16_t>& assigned) {
  if (assigned.contains(port)) return false;
  if (availability.own_ports.contains(port)) return true;
  const PortProbe& probe = availability.probe ? availability.probe : PortProbe(probe_port_free);
  return !probe(port).has_value();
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

std::string occupied_port_message(std::uint16_t port, std::string_view key, std::uint16_t new_port) {
  return fmt::format(
      "Port {} ({}) occupied by another process \u2014 using host port {} (Public Web via Cloudflare is unaffected)",
      port, key, new_port);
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
  for (const HostPortSpec& spec : HOST_PORT_SPECS) {
    if (line.size() > spec.key.size() && line.starts_with(spec.key) && line[spec.key.size()] == '=') return true;
  }
  return false;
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

Result<PortResolution> resolve_host_ports(const fs::path& env_file, const PortProbe& probe) {
  // Read as empty, a file that exists but cannot be read would be replaced
  // by the six port lines alone.
  const Result<std::string> bytes = read_env_file_for_rewrite(env_file);
  if (!bytes) return Error{bytes.error()};
  const std::vector<std::string> existing = file_lines(*bytes);
  const PortAvailability availability{own_published_ports(), probe ? probe : PortProbe(probe_port_free)};
  std::set<std::uint16_t> assigned;
  PortResolution result;
  bool changed = false;
  const auto take = [&](std::string_view key, std::uint16_t port) {
    result.ports[std::string(key)] = port;
    assigned.insert(port);
  };

  bool fresh = true;
  for (const HostPortSpec& spec : HOST_PORT_SPECS) {
    if (!spec.web && has_key_line(existing, spec.key)) fresh = false;
  }

  if (fresh) {
    changed = true;
    for (const HostPortSpec& spec : HOST_PORT_SPECS) {
      if (port_available(spec.default_port, availability, assigned)) {
        take(spec.key, spec.default_port);
        continue;
      }
      const std::uint16_t start =
          spec.web ? web_fallback_start(spec.default_port) : static_cast<std::uint16_t>(spec.default_port + 1);
      const PortSearch found = find_port_near(start, availability, assigned);
      if (!found.found) {
        if (spec.web) {
          return make_error(fmt::format("Cannot find available host port near {} for {} (default {} is unavailable)",
                                        start, spec.key, spec.default_port));
        }
        return make_error(fmt::format("Cannot find available port near {} for {}", spec.default_port, spec.key));
      }
      take(spec.key, found.port);
      result.notes.push_back(spec.web ? occupied_port_message(spec.default_port, spec.key, found.port)
                                      : fmt::format("Port {} ({}) occupied \u2014 using {} instead", spec.default_port,
                                                    spec.key, found.port));
    }
  } else {
    for (const HostPortSpec& spec : HOST_PORT_SPECS) {
      const StoredPort stored = stored_port(existing, spec.key);
      const std::uint16_t current = stored.port.value_or(spec.default_port);
      if (stored.present && !stored.port) {
        // Compose would publish the stored value as it is (port 0: a random
        // port), so the line is written back with the port chosen here.
        result.notes.push_back(
            fmt::format("{} in the environment file is not a usable port \u2014 treating it as "
                        "the default {}",
                        spec.key, spec.default_port));
        changed = true;
      }
      if (port_available(current, availability, assigned)) {
        take(spec.key, current);
        continue;
      }
      if (spec.web) {
        if (port_available(spec.default_port, availability, assigned)) {
          take(spec.key, spec.default_port);
          if (current != spec.default_port) {
            result.notes.push_back(fmt::format("Port {} ({}) occupied \u2014 restored default host port {}", current,
                                               spec.key, spec.default_port));
            changed = true;
          }
          continue;
        }
        const std::uint16_t start = web_fallback_start(spec.default_port);
        const PortSearch found = find_port_near(start, availability, assigned);
        if (!found.found) {
          return make_error(fmt::format("Cannot find available host port near {} for {} ({} is unavailable)", start,
                                        spec.key, spec.default_port));
        }
        take(spec.key, found.port);
        result.notes.push_back(occupied_port_message(current, spec.key, found.port));
        changed = true;
        continue;
      }
      const PortSearch found = find_port_near(spec.default_port, availability, assigned);
      if (!found.found) {
        return make_error(fmt::format("Cannot find available port near {} for {}", spec.default_port, spec.key));
      }
      take(spec.key, found.port);
      result.notes.push_back(
          fmt::format("Port {} ({}) now occupied \u2014 reassigned to {}", current, spec.key, found.port));
      changed = true;
    }
  }

  if (changed) {
    std::vector<std::string> lines = existing;
    for (const auto& [key, port] : result.ports) {
      std::string line = fmt::format("{}={}", key, port);
      bool replaced = false;
      for (std::string& existing_line : lines) {
        if (existing_line.starts_with(key) && existing_line.size() > key.size() && existing_line[key.size()] == '=') {
          existing_line = std::move(line);
          replaced = true;
          break;
        }
      }
      if (!replaced) lines.push_back(std::move(line));
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // The file holds the stack's secrets: a crash while it is rewritten must
    // leave the old or the new file, never a truncated one.
    if (Status written = write_file_atomic(env_file, text, 0600); !written.ok()) {
      return make_error(fmt::format("Failed to write .env: {}", written.error()));
    }
  }
  return result;
}

}  // namespace qz
