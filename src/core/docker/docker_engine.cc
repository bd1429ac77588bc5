/*
 * Settles which Docker engine this process talks to and remembers the answer in memory and on
 * disk. Candidates flow one way: discovery gathers addresses from sockets and client contexts,
 * probing keeps those that answer and marks the ones holding the stack, and the choice ranks them
 * and words its reason. select_docker_engine runs that chain, stamps the time, writes the pin and
 * last fills a selection guarded by a mutex. Reading the pin is a separate path that parses
 * strictly and gives none on any doubt.
 */
#include "core/docker/docker_engine.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/docker/docker_program.h"
#include "core/platform/build_config.h"
#include "core/platform/host_platform.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/json_depth.h"
#include "core/util/text.h"

namespace qz {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// SELECTED_DOCKER_ENGINE: the engine chosen in this run of the process.
struct SelectedEngine {
  // Guards value in all three places that touch it: selecting, reading the cache and clearing. It
  // is held just for the assignment or copy, so two concurrent selections may both probe, and the
  // later store wins.
  std::mutex mutex;
  // Empty until a selection succeeds or after a clear; a failed selection keeps what was here.
  std::optional<PinnedDockerEngine> value;
};

// The function-local static is built on first use, which C++ makes thread-safe, so no static
// initialization order matters.
SelectedEngine& selected_docker_engine() {
  static SelectedEngine s;
  return s;
}

// One table serves both directions, so the pin's writer and reader cannot disagree. A new
// enumerator needs a row and a larger count; without them it would be written as "other" and read
// back as that.
constexpr std::array<std::pair<DockerEngineKind, std::string_view>, 6> kKindNames{{
    {DockerEngineKind::desktop, "desktop"},
    {DockerEngineKind::system, "system"},
    {DockerEngineKind::wsl_engine, "wsl-engine"},
    {DockerEngineKind::rootless, "rootless"},
    {DockerEngineKind::apple_container, "apple-container"},
    {DockerEngineKind::other, "other"},
}};

// The order here is the order of the ports in hub_ports_in_listing's result. They stay text
// because they are matched inside printed output.
constexpr std::array<std::string_view, 4> kHubPorts{"6543", "5002", "80", "443"};

// The choice derives the style from the kind through this function; kinds without a style leave
// "pathStyle" out of the pin.
std::optional<std::string> path_style_for(DockerEngineKind kind) {
  if (kind == DockerEngineKind::desktop) return "drive";
  if (kind == DockerEngineKind::wsl_engine) return "wsl-mnt";
  return std::nullopt;
}

// A clock set before 1970 counts negative seconds. Clamping to 0 keeps the cast from wrapping: -5
// would otherwise become 18446744073709551611.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// The trimmed "currentContext" of ~/.docker/config.json, unless it is blank
// or "default".
std::optional<std::string> current_context(const fs::path& home) {
  const std::optional<std::string> bytes = read_file_or_none(home / ".docker" / "config.json");
  if (!bytes) return std::nullopt;
  const json config = parse_json_bounded(*bytes);
  // Valid JSON of another shape, such as `[]`, names no context, just like a missing file.
  if (!config.is_object()) return std::nullopt;
  const auto it = config.find("currentContext");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  const std::string name = trimmed_string(it->get_ref<const std::string&>());
  // "default" is dropped here as in the listing loop; on Linux the standard socket is added at the
  // end of discovery under that context name.
  if (name.empty() || name == "default") return std::nullopt;
  return name;
}

// Reads the answer of a quiet listing: a printed ID means a match, blank output means none. A
// command that failed arrives as nullopt and so counts as no match too.
bool nonblank(const std::optional<std::string>& out) { return out && !trim(*out).empty(); }

// Null gives nullptr and leaves ok alone, while any other non-string also clears ok. Since ok is
// never set back to true, one flag can collect several calls. The pointer aims into v and must not
// outlive it.
const std::string* string_or_null(const json& v, bool& ok) {
  if (v.is_string()) return &v.get_ref<const std::string&>();
  if (!v.is_null()) ok = false;
  return nullptr;
}

// Both file forms, object and array, meet here, so they share one set of type checks.
// is_number_unsigned turns away -5, 5.5 and 1e3, and also integers beyond 64 bits, which the
// parser stores as floating point.
std::optional<PinnedDockerEngine> pinned_from_values(const json& host, const json& kind, const json& context,
                                                     const json& reason, const json& selected_at,
                                                     const json& path_style) {
  if (!host.is_string() || !kind.is_string() || !reason.is_string() || !selected_at.is_number_unsigned()) {
    return std::nullopt;
  }
  const std::optional<DockerEngineKind> k = engine_kind_from_json_name(kind.get_ref<const std::string&>());
  // An unknown kind spoils the whole record instead of being read as `other`.
  if (!k) return std::nullopt;
  bool ok = true;
  const std::string* ctx = string_or_null(context, ok);
  const std::string* style = string_or_null(path_style, ok);
  if (!ok) return std::nullopt;
  // The path style is taken as stored, not derived again from the kind.
  return PinnedDockerEngine{.docker_host = host.get<std::string>(),
                            .kind = *k,
                            .context_name = ctx ? std::optional<std::string>(*ctx) : std::nullopt,
                            .reason = reason.get<std::string>(),
                            .selected_at = selected_at.get<std::uint64_t>(),
                            .path_style = style ? std::optional<std::string>(*style) : std::nullopt};
}

}  // namespace

std::string_view no_reachable_engine() {
  // Every platform but macOS gets the Linux text.
  return host_platform() == HostPlatform::macos ? NO_REACHABLE_ENGINE_MACOS : NO_REACHABLE_ENGINE_LINUX;
}

std::string_view engine_kind_json_name(DockerEngineKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  // Reached only by a kind without a table row.
  return "other";
}

// The match is exact and case-sensitive, so "Desktop" or "wsl_engine" gives none and the caller
// can refuse the record.
std::optional<DockerEngineKind> engine_kind_from_json_name(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

// The switch has no default label, so a compiler can warn when a new kind is not handled. Only
// `other` falls through to the texts built from context or host.
std::string engine_label(DockerEngineKind kind, const std::optional<std::string>& context, std::string_view host) {
  switch (kind) {
    case DockerEngineKind::desktop:
      return "Docker Desktop";
    case DockerEngineKind::system:
      return "system Docker Engine";
    case DockerEngineKind::wsl_engine:
      return "WSL Engine";
    case DockerEngineKind::rootless:
      return "rootless Docker Engine";
    case DockerEngineKind::apple_container:
      return "Apple container (socktainer, experimental)";
    case DockerEngineKind::other:
      break;
  }
  if (context) return fmt::format("Docker context `{}`", *context);
  return fmt::format("Docker at {}", host);
}

// Never yields `system` or `rootless`: in this module `system` comes from the fixed socket path,
// and `rootless` only from a pinned record.
DockerEngineKind engine_kind_for_context(std::string_view name) {
  if (name == "desktop-linux" || name == "desktop-windows") return DockerEngineKind::desktop;
  if (name == "wsl-engine") return DockerEngineKind::wsl_engine;
  if (name == "socktainer") return DockerEngineKind::apple_container;
  return DockerEngineKind::other;
}

namespace {

// A candidate for a socket path when the path exists (links followed, any
// kind of file).
std::optional<EngineCandidate> socket_candidate(const fs::path& socket, DockerEngineKind kind,
                                                const std::string& context) {
  struct stat st;
  // A path existing does not mean that an engine listens; a socket left behind by a stopped one
  // passes here and is dropped when its probe fails.
  if (::stat(socket.c_str(), &st) != 0) return std::nullopt;
  std::string host = "unix://" + utf8_lossy(socket.native());
  // Must come before the return, which moves host away.
  std::string label = engine_label(kind, context, host);
  return EngineCandidate{.label = std::move(label), .host = std::move(host), .context = context, .kind = kind};
}

// The trimmed Endpoints.docker.Host of `docker context inspect <name>`.
// Names beginning with "-" are never passed to the client (Docker refuses
// such names; the client would read one as an option).
std::optional<std::string> inspect_context_host(std::string_view name) {
  if (name.empty() || name.front() == '-') return std::nullopt;
  // Runs without a host, because contexts belong to the client and no engine has been chosen yet.
  const std::optional<std::string> out = command_stdout(std::nullopt, {"context", "inspect", std::string(name)});
  if (!out) return std::nullopt;
  // With exceptions off, broken output becomes a discarded value, which the array check below
  // turns into none.
  const json doc = json::parse(*out, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array() || doc.empty()) return std::nullopt;
  // The client prints an array with one entry per name asked for; one name was passed, so the
  // first entry is the answer. The pointer then steps down one member at a time, and a missing or
  // non-object level ends the walk with none.
  const json* node = &doc[0];
  for (const char* step : {"Endpoints", "docker", "Host"}) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(step);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  const json& host = *node;
  if (!host.is_string()) return std::nullopt;
  // Trimming matters for more than looks: candidates are compared by exact host text, so a stray
  // space would defeat the duplicate check.
  std::string trimmed = trimmed_string(host.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Appends the candidate unless one with the same host is listed.
void push_unique_candidate(std::vector<EngineCandidate>& candidates, EngineCandidate candidate) {
  // The earlier entry keeps its label, context and kind, which makes the order of the calls a
  // ranking. Hosts are compared as text, so two spellings of one socket count as two.
  for (const EngineCandidate& c : candidates) {
    if (c.host == candidate.host) return;
  }
  candidates.push_back(std::move(candidate));
}

// Lets the listing loop skip a name before it costs another `context inspect` run.
bool has_candidate_with_context(const std::vector<EngineCandidate>& candidates, std::string_view context) {
  for (const EngineCandidate& c : candidates) {
    if (c.context && *c.context == context) return true;
  }
  return false;
}

void add_context_candidate(std::vector<EngineCandidate>& candidates, const std::string& name) {
  std::optional<std::string> host = inspect_context_host(name);
  if (!host) return;
  const DockerEngineKind kind = engine_kind_for_context(name);
  // Braced initializers are evaluated from left to right, so the label reads *host before the next
  // member moves it out.
  push_unique_candidate(
      candidates,
      EngineCandidate{
          .label = engine_label(kind, name, *host), .host = std::move(*host), .context = name, .kind = kind});
}

// "/var/run/docker.sock": where a plain engine listens on Linux. Builds with
// tests take QZ_TEST_SYSTEM_DOCKER_SOCKET instead when it is set, so that a
// test never finds the machine's own engine unless it asks for it.
fs::path system_docker_socket() {
#if QZ_TEST_SEAMS
  if (const char* moved = std::getenv("QZ_TEST_SYSTEM_DOCKER_SOCKET")) return moved;
#endif
  return "/var/run/docker.sock";
}

}  // namespace

// Fixed sources come first so that they keep their own kind: a context pointing at Desktop's
// socket would otherwise enter as `other` and lose the preference that the choice gives to
// Desktop.
std::vector<EngineCandidate> discover_engine_candidates() {
  std::vector<EngineCandidate> candidates;
  const fs::path home = home_dir();
  // An empty home would turn these into relative paths, looked up in the working directory.
  if (!home.empty()) {
    if (auto c = socket_candidate(home / ".docker/run/docker.sock", DockerEngineKind::desktop, "desktop-linux")) {
      push_unique_candidate(candidates, std::move(*c));
    }
    // Inspected before the listing so that the user's current context ranks above the others. If
    // it shares Desktop's address, the duplicate check drops it.
    if (std::optional<std::string> name = current_context(home)) add_context_candidate(candidates, *name);
  }
  // A failing listing loses only the listed contexts; the sources below are still tried.
  if (std::optional<std::string> listing = command_stdout(std::nullopt, {"context", "ls", "--format", "{{.Name}}"})) {
    // A view into listing, consumed line by line from the front.
    std::string_view rest = *listing;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string name(trim(rest.substr(0, nl)));
      // The last line may lack its newline; then everything left is removed, which ends the loop.
      // For "a\nb" the steps remove 2 characters and then 1.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (name.empty() || name == "default" || has_candidate_with_context(candidates, name)) continue;
      add_context_candidate(candidates, name);
    }
  }
  if (!home.empty()) {
    // Comes after the contexts, so a context with this address keeps its place and name.
    if (auto c =
            socket_candidate(home / ".socktainer/container.sock", DockerEngineKind::apple_container, "socktainer")) {
      push_unique_candidate(candidates, std::move(*c));
    }
  }
#ifdef __linux__
  // Last: a Linux user whose `docker ps` works through the standard socket
  // needs no DOCKER_HOST, and any engine listed above still comes first.
  if (auto c = socket_candidate(system_docker_socket(), DockerEngineKind::system, "default")) {
    push_unique_candidate(candidates, std::move(*c));
  }
#endif
  return candidates;
}

// Walks the whole listing once per port, so the result follows kHubPorts whatever the order of the
// lines, and a port published twice appears once.
std::vector<std::string> hub_ports_in_listing(std::string_view output) {
  std::vector<std::string> ports;
  for (std::string_view port : kHubPorts) {
    const std::array<std::string, 4> needles{fmt::format("0.0.0.0:{}->", port), fmt::format(":::{}->", port),
                                             fmt::format("*:{}->", port), fmt::format("127.0.0.1:{}->", port)};
    std::string_view rest = output;
    bool found = false;
    while (!found && !rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      for (const std::string& needle : needles) found = found || line.find(needle) != std::string_view::npos;
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    if (found) ports.emplace_back(port);
  }
  return ports;
}

namespace {

// The Hub's host ports that the engine's running containers publish.
std::vector<std::string> published_hub_ports(const std::string& host) {
  const std::optional<std::string> out =
      command_stdout(host, {"ps", "--format", "{{.Ports}}", "--filter", "status=running"});
  // A failed command looks the same as an engine that publishes none of the ports.
  return out ? hub_ports_in_listing(*out) : std::vector<std::string>{};
}

// Whether the engine already holds a stack container (running or not), the
// stack's network or its database volume.
bool has_hub_identity(const std::string& host) {
  // The name filter takes a pattern, so the anchors are needed: without them "qz-hub-db-backup"
  // would count as the stack. `-a` includes stopped containers, and the first hit ends the search.
  for (std::string_view name : {"qz-hub-db", "qz-hub", "qz-os-hub"}) {
    if (nonblank(command_stdout(host, {"ps", "-aq", "--filter", fmt::format("name=^{}$", name)}))) return true;
  }
  for (std::string_view name : {"qz-hub_network", "qz-os-hub_network"}) {
    if (nonblank(command_stdout(host, {"network", "ls", "-q", "--filter", fmt::format("name=^{}$", name)}))) {
      return true;
    }
  }
  // Checked last, so an engine still counts as the stack's home when only the database volume is
  // left.
  return nonblank(command_stdout(host, {"volume", "ls", "-q", "--filter", "name=^qz_hub_pgdata$"}));
}

}  // namespace

// Runs one candidate after another and keeps their order, which later breaks ties. A reachable
// engine costs up to 8 commands: `info`, 3 container, 2 network and 1 volume lookups, and the port
// listing.
std::vector<ProbedEngine> probe_engine(const std::vector<EngineCandidate>& candidates) {
  std::vector<ProbedEngine> probed;
  for (const EngineCandidate& c : candidates) {
    // Only success matters; the printed version is thrown away.
    if (!command_stdout(c.host, {"info", "--format", "{{.ServerVersion}}"})) continue;
    // Taken before the initializer so that the identity lookups run ahead of the port listing.
    const bool identity = has_hub_identity(c.host);
    probed.push_back(ProbedEngine{.label = c.label,
                                  .host = c.host,
                                  .context = c.context,
                                  .kind = c.kind,
                                  .published_ports = published_hub_ports(c.host),
                                  .hub_identity = identity});
  }
  return probed;
}

// Depends only on its arguments and the host platform, and starts no Docker command. The rules are
// a cascade of early returns, so each block may assume that those above did not apply. Published
// ports play no part.
Result<PinnedDockerEngine> choose_docker_engine(const std::optional<std::string>& override_host,
                                                const std::vector<ProbedEngine>& probed) {
  // Deriving path_style here keeps it in step with the kind on every route.
  const auto pinned = [](DockerEngineKind kind, std::string host, std::optional<std::string> context,
                         std::string reason) {
    return PinnedDockerEngine{.docker_host = std::move(host),
                              .kind = kind,
                              .context_name = std::move(context),
                              .reason = std::move(reason),
                              .selected_at = 0,
                              .path_style = path_style_for(kind)};
  };
  const auto take = [&](const ProbedEngine& e, std::string reason) {
    return pinned(e.kind, e.host, e.context, std::move(reason));
  };

  // Must stand before the check for no engines, since an override is valid even when nothing
  // answered.
  if (override_host) {
    const std::string reason = fmt::format("explicit override DOCKER_HOST/QZ_HUB_DOCKER_HOST={}", *override_host);
    for (const ProbedEngine& e : probed) {
      // An exact address match lends the override the probed kind and context, and with them the
      // path style.
      if (e.host == *override_host) return take(e, reason);
    }
    return pinned(DockerEngineKind::other, *override_host, std::nullopt, reason);
  }
  if (probed.empty()) return make_error(std::string(no_reachable_engine()), ErrorKind::transient);

  // Points into probed, which stays unchanged for the whole call.
  std::vector<const ProbedEngine*> holders;
  for (const ProbedEngine& e : probed) {
    if (e.hub_identity) holders.push_back(&e);
  }
  // A lone holder beats even a reachable Docker Desktop, because the stack's containers, network
  // or volume exist on that engine and not on the others.
  if (holders.size() == 1) {
    const ProbedEngine& e = *holders.front();
    return take(e, fmt::format("affinity: Hub stack already on {} ({})", e.label, e.host));
  }
  if (holders.size() > 1) {
    // Looks through the holders only: a Desktop without the stack is not preferred here.
    for (const ProbedEngine* e : holders) {
      if (e->kind == DockerEngineKind::desktop) {
        return take(*e, fmt::format("multiple engines have Hub identity; preferring Desktop among them ({})", e->host));
      }
    }
    const ProbedEngine& e = *holders.front();
    return take(e, fmt::format("multiple engines have Hub identity; using {} ({})", e.label, e.host));
  }
  // From here on no engine holds the stack.
  for (const ProbedEngine& e : probed) {
    if (e.kind == DockerEngineKind::desktop) {
      return take(e, fmt::format("fresh install: prefer Docker Desktop at {}", e.host));
    }
  }
  // Starts from the first engine in case all are Apple's runtime; the loop swaps in the first of
  // another kind. Socktainer then colima gives colima, socktainer alone stays.
  const ProbedEngine* chosen = &probed.front();
  for (const ProbedEngine& e : probed) {
    if (e.kind != DockerEngineKind::apple_container) {
      chosen = &e;
      break;
    }
  }
  const bool experimental = chosen->kind == DockerEngineKind::apple_container;
  return take(*chosen, fmt::format("fresh install: platform fallback {} ({}){}", chosen->label, chosen->host,
                                   experimental ? "; experimental, the only reachable engine" : ""));
}

Result<PinnedDockerEngine> select_docker_engine(const fs::path& data_dir) {
  const std::optional<std::string> override_host = docker_host_override();
  // Discovery and probing run even with an override, since a matching engine supplies its kind and
  // context.
  Result<PinnedDockerEngine> choice = choose_docker_engine(override_host, probe_engine(discover_engine_candidates()));
  // Leaves before the pin or the selection is touched.
  if (!choice.ok()) return choice;
  // Stamped once, before the copies, so the file, the selection and the returned value carry the
  // same time.
  choice->selected_at = unix_seconds_now();

  // Pinning is best effort: the choice stands for this process either way.
  const fs::path path = pinned_engine_path(data_dir);
  // The error code form does not throw for a folder that cannot be made; the write is then
  // skipped.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Nothing secret in it: the file gets the mode any new file gets here.
  if (!ec) (void)replace_file(path, pinned_engine_json(*choice));

  SelectedEngine& selected = selected_docker_engine();
  // Locked only after the slow Docker commands, so readers of the cache do not wait for them.
  std::lock_guard<std::mutex> lock(selected.mutex);
  selected.value = *choice;
  return choice;
}

std::string pinned_engine_json(const PinnedDockerEngine& engine) {
  // Keeps insertion order; plain json would sort the members and put "contextName" first.
  ordered_json j;
  j["dockerHost"] = engine.docker_host;
  j["kind"] = engine_kind_json_name(engine.kind);
  if (engine.context_name) j["contextName"] = *engine.context_name;
  j["reason"] = engine.reason;
  j["selectedAt"] = engine.selected_at;
  if (engine.path_style) j["pathStyle"] = *engine.path_style;
  // Every text here is already valid UTF-8; replacing keeps a stray byte from
  // ever costing the pin.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<PinnedDockerEngine> parse_pinned_engine(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The default parser keeps the last of two equal member names; a file that
  // says two things about one member is not trusted.
  bool duplicate = false;
  // One set of names per object still open, innermost last. {"a": {"a": 1}} is therefore fine,
  // while the same name twice in one object is a duplicate at any depth.
  std::vector<std::set<std::string>> open_objects;
  const json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // Keeps every value; the callback only watches.
    return true;
  };
  const json doc = json::parse(text, watch_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;

  // Static because the lambda below returns a reference to it.
  static const json kNull;
  if (doc.is_array()) {
    // The array form has no names, so absent values must be written as null to keep the positions.
    if (doc.size() != 6) return std::nullopt;
    return pinned_from_values(doc[0], doc[1], doc[2], doc[3], doc[4], doc[5]);
  }
  if (!doc.is_object()) return std::nullopt;
  // A member left out reads as null, so both ways of saying "none" meet in string_or_null.
  const auto member = [&](const char* name) -> const json& {
    const auto it = doc.find(name);
    return it == doc.end() ? kNull : *it;
  };
  for (const char* required : {"dockerHost", "kind", "reason", "selectedAt"}) {
    if (!doc.contains(required)) return std::nullopt;
  }
  return pinned_from_values(member("dockerHost"), member("kind"), member("contextName"), member("reason"),
                            member("selectedAt"), member("pathStyle"));
}

// Missing file, failed read and malformed content all give the same none.
std::optional<PinnedDockerEngine> read_pinned_engine(const fs::path& data_dir) {
  const Result<std::string> file = read_file(pinned_engine_path(data_dir), 1u << 20);
  if (!file.ok()) return std::nullopt;
  return parse_pinned_engine(*file);
}

// The copy is made under the lock, so later selections do not change what the caller holds.
std::optional<PinnedDockerEngine> cached_engine_selection() {
  SelectedEngine& selected = selected_docker_engine();
  std::lock_guard<std::mutex> lock(selected.mutex);
  return selected.value;
}

// Clears memory only; the pin on disk stays.
void clear_docker_engine_selection() {
  SelectedEngine& selected = selected_docker_engine();
  std::lock_guard<std::mutex> lock(selected.mutex);
  selected.value.reset();
}

}  // namespace qz
