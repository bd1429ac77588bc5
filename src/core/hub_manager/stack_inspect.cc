/*
 * Asks Docker for the state of several containers in one run and turns the printed lines into
 * records keyed by container name. A line goes from parse_stack_states to read_state, which
 * watches for repeated members, checks the type of each member it reads and gives a whole record
 * or nothing. The own-folder variant adds the compose labels to each line, drops the lines of
 * other folders and hands the rest to the same parser. Lookup and progress mapping then work on
 * the finished map.
 */
#include "core/hub_manager/stack_inspect.h"

#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/docker/container_readers.h"
#include "core/docker/docker_cli.h"
#include "core/hub_manager/stack_labels.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {

namespace {

using nlohmann::json;

// The members of `.State` and of its "Health" that are read. A reader that
// let a repeated member silently win could show a state the engine never
// had, so a repeat of one of these makes the object unreadable.
bool read_state_member(std::string_view key) {
  return key == "Status" || key == "ExitCode" || key == "StartedAt" || key == "FinishedAt" || key == "Health" ||
         key == "Error";
}

// One open JSON object during the parse; arrays push no frame. `seen` holds the read members met
// so far, so a second insert of the same key reveals a repeat.
struct Frame {
  bool checked = false;  // the root object or root.Health
  bool health = false;
  std::set<std::string> seen;
};

// Parses the JSON text, or nothing when it is malformed or repeats a read
// member in `.State` or its "Health".
std::optional<json> parse_without_repeats(std::string_view text) {
  std::vector<Frame> frames;
  std::string root_key;
  bool repeated = false;
  const json::parser_callback_t watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // The sizes are taken before the push: no open frame means the root, one means an object
        // directly under it, whose key is still in root_key. Objects deeper down are not checked,
        // so a repeat inside a health log entry does no harm to the record.
        frames.push_back(Frame{.checked = frames.empty() || (frames.size() == 1 && root_key == "Health"),
                               .health = frames.size() == 1,
                               .seen = {}});
        break;
      case json::parse_event_t::object_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key: {
        if (frames.empty()) break;
        const std::string& key = parsed.get_ref<const std::string&>();
        Frame& top = frames.back();
        // Set only at root depth, so that keys inside a nested object do not overwrite the name
        // that object was opened under.
        if (frames.size() == 1) root_key = key;
        const bool counted = top.health ? key == "Status" : read_state_member(key);
        if (top.checked && counted && !top.seen.insert(key).second) repeated = true;
        break;
      }
      default:
        break;
    }
    // Keeps the value in the document; false would discard it.
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

// The text member, "" when missing; nothing when present with another type.
std::optional<std::string> text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The whole-number member, 0 when missing; nothing for a fraction, another type or a value outside
// the signed 64-bit range.
std::optional<std::int64_t> integer_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  // The parser stores a non-negative number as unsigned, so 9223372036854775808 parses, but it is
  // one above the signed maximum and is refused here instead of turning negative in the cast.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

// Absent for unparsable text as well as for the engine's zero time. read_state stores the result
// as it is, so a bad time does not make the record unreadable, while a member of the wrong type
// does.
std::optional<UtcTime> engine_time(const std::string& text) {
  std::optional<UtcTime> time = parse_rfc3339(text);
  if (time && utc_year(*time) <= 1) return std::nullopt;
  return time;
}

std::optional<ContainerState> read_state(std::string_view text) {
  const std::optional<json> doc = parse_without_repeats(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto status = text_member(*doc, "Status");
  const auto exit_code = integer_member(*doc, "ExitCode");
  const auto started = text_member(*doc, "StartedAt");
  const auto finished = text_member(*doc, "FinishedAt");
  const auto error = text_member(*doc, "Error");
  if (!status || !exit_code || !started || !finished || !error) return std::nullopt;

  std::string health = "none";
  // Null counts as no health check, and an empty status also leaves "none", which
  // service_progress_state takes as ready for a running container.
  if (const auto it = doc->find("Health"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    const auto health_status = text_member(*it, "Status");
    if (!health_status) return std::nullopt;
    if (!health_status->empty()) health = *health_status;
  }
  return ContainerState{.status = *status,
                        .health = std::move(health),
                        .error = trimmed_string(*error),
                        .exit_code = *exit_code,
                        .started_at = engine_time(*started),
                        .finished_at = engine_time(*finished)};
}

}  // namespace

StackServices stack_services(bool include_private_vpn) {
  StackServices services;
  services.required = {
      {.container = "qz-hub-db", .display_name = "Database", .required = true},
      {.container = "qz-hub-queue", .display_name = "Message queue", .required = true},
      {.container = "qz-hub", .display_name = "Hub backend", .required = true},
      {.container = "traefik", .display_name = "Router", .required = true},
  };
  if (include_private_vpn) {
    services.optional.push_back({.container = "hub-tailscale", .display_name = "Private VPN", .required = false});
  }
  services.optional.push_back({.container = "cloudflared", .display_name = "Tunnel", .required = false});
  return services;
}

ContainerStates inspect_stack_states(const std::vector<std::string>& names) {
  // With no name, docker inspect is a usage error, so the run is spared.
  if (names.empty()) return {};
  Result<ProcessOutput> run = run_docker_command(docker_cli(), container_inspect_args(STACK_STATE_FORMAT, names),
                                                 {.time_limit = waits().docker_probe_limit});
  if (!run.ok()) return {};
  return parse_stack_states(run->stdout_text());
}

ContainerStates parse_stack_states(std::string_view output) {
  ContainerStates states;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    // Without a line feed `end` is npos and substr takes the whole rest, so an unterminated last
    // line is still read.
    const std::string_view line = trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);

    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::optional<ContainerState> state = read_state(line.substr(tab + 1));
    if (!state) continue;
    std::string_view name = line.substr(0, tab);
    while (name.starts_with('/')) name.remove_prefix(1);
    states.insert_or_assign(std::string(name), std::move(*state));
  }
  return states;
}

ContainerStates inspect_own_stack_states(const std::vector<std::string>& names,
                                         const std::filesystem::path& compose_file) {
  if (names.empty()) return {};
  const std::string format = fmt::format("{}\t{}", STACK_STATE_FORMAT, labelled_inspect_format());
  Result<ProcessOutput> run = run_docker_command(docker_cli(), container_inspect_args(format, names),
                                                 {.time_limit = waits().docker_probe_limit});
  if (!run.ok()) return {};
  std::error_code ec;
  // Made absolute first, because the parent of a bare file name is an empty path, which gives no
  // folder to compare.
  const std::filesystem::path own = std::filesystem::absolute(compose_file, ec).parent_path();
  return parse_own_stack_states(run->stdout_text(), own);
}

// Filters first and parses after: each kept line loses its label column and so regains the form
// that parse_stack_states expects.
ContainerStates parse_own_stack_states(std::string_view output, const std::filesystem::path& own_folder) {
  std::string kept;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const std::size_t first = line.find('\t');
    const std::size_t last = line.rfind('\t');
    // Two different tabs are needed: the first ends the name, the last begins the labels. With a
    // single tab there is no label column to judge the line by.
    if (first == std::string_view::npos || last == first) continue;
    // Field count 0, because the array holds only the two compose labels, with no listing fields
    // before them.
    const LabelledOrigin origin = read_labelled_line(line.substr(last + 1), 0, own_folder).origin;
    if (origin != LabelledOrigin::this_folder && origin != LabelledOrigin::no_folder) continue;
    kept.append(line.substr(0, last));
    kept.push_back('\n');
  }
  return parse_stack_states(kept);
}

// The pointer goes into `states` and lasts only as long as that entry. The current name wins when
// both records exist; the legacy name is tried only after a miss.
const ContainerState* find_container_state(const ContainerStates& states, std::string_view name) {
  if (const auto it = states.find(name); it != states.end()) return &it->second;
  std::string_view legacy;
  if (name == "qz-hub") legacy = "qz-os-hub";
  if (name == "qz-hub-queue") legacy = "qz-os-hub-queue";
  if (legacy.empty()) return nullptr;
  const auto it = states.find(legacy);
  return it == states.end() ? nullptr : &it->second;
}

// Status is decided first, so an exited container is failed even if its health still reads
// "healthy". A running but unhealthy one stays starting.
ServiceState service_progress_state(std::string_view status, std::string_view health) {
  if (status == "dead" || status == "exited") return ServiceState::failed;
  if (status == "created" || status == "restarting") return ServiceState::starting;
  if (status == "running") {
    return health == "healthy" || health == "none" ? ServiceState::ready : ServiceState::starting;
  }
  return ServiceState::pending;
}

}  // namespace qz
