/*
 * Works out the start-up progress record for one poll. compute_startup_progress waits for the
 * launch decision, gathers the facts from markers, flags, Docker and the probes, and passes them
 * to decide_startup_progress, which touches nothing outside its argument. The decision comes back
 * with requests to set or clear IMAGE_PULL_PHASE, and the caller carries them out. That flag and
 * the cached Ollama outcome are what carries over from one poll to the next here; the rest is read
 * anew. startup_progress_json turns a finished record into JSON.
 */
#include "core/commands/startup_progress.h"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/docker/docker_cli.h"
#include "core/docker/docker_versions.h"
#include "core/host/env_file.h"
#include "core/host/runtime_env.h"
#include "core/hub_manager/hub_status.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/start_state.h"
#include "core/platform/paths.h"
#include "core/util/local_http.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

// Compared as exact text with the `repository:tag` lines of `docker image ls`, so each needs its
// tag and must be spelled as Docker prints it.
constexpr std::array<std::string_view, 3> kStackImages = {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"};
constexpr std::string_view kPrivateVpnImage = "tailscale/tailscale:v1.82.5";
// An Ollama outcome is reused while at most this many whole seconds old, so
// a poll every 2 s probes at most every fifth time.
constexpr std::chrono::seconds kOllamaCacheAge{9};
// Given to the probe for both of its time limits; a poll that finds no fresh cached outcome can be
// held up by it.
constexpr long kOllamaTimeoutMs = 500;

// The share one required service adds to the percentage. Failed, stopped, not started and
// unavailable fall to the default and add 0, as would a state added later.
unsigned weight(ServiceState state) {
  switch (state) {
    case ServiceState::pending:
      return 15;
    case ServiceState::starting:
      return 60;
    case ServiceState::ready:
      return 100;
    default:
      return 0;
  }
}

struct LineState {
  ServiceState state;
  std::optional<std::string> detail{};
};

std::string exited_with(std::int64_t code) { return fmt::format("Exited with code {}", code); }

std::optional<std::string> error_text(const ContainerState& c) {
  if (c.error.empty()) return std::nullopt;
  return c.error;
}

// Picks the state of a required service; the order of the tests is the rule. A running start
// outranks the stop marker and the start error, which count only when no start is under way. A
// status not named here, such as "paused", ends as pending.
LineState required_state(const ProgressFacts& f, const ContainerState* c) {
  const bool start = f.start_in_progress;
  if (c == nullptr) {
    if (start) return {ServiceState::pending};
    if (f.user_stopped) return {ServiceState::stopped};
    if (f.start_error) return {ServiceState::not_started};
    return {ServiceState::pending};
  }
  const std::string& status = c->status;
  if (status == "restarting") return {ServiceState::starting};
  if (status == "running") {
    // Containers being recreated for a changed configuration look healthy
    // until they are replaced.
    if (f.config_change_applying && start) return {ServiceState::starting};
    return {service_progress_state("running", c->health)};
  }
  if (status == "created") {
    if (start) return {ServiceState::starting};
    // An error kept on a container that was created but never ran explains why it didn't, so it
    // comes before the markers.
    if (auto error = error_text(*c)) return {ServiceState::failed, error};
    if (f.user_stopped) return {ServiceState::stopped};
    if (f.start_error) return {ServiceState::not_started};
    return {ServiceState::starting};
  }
  if (status == "dead" || status == "exited") {
    if (start) {
      // An end from before this start is the previous run's, not a failure.
      if (!c->finished_at || !f.start_began || *c->finished_at < *f.start_began) return {ServiceState::pending};
      // During a start an end is a failure whatever the exit code, so even code 0 gives "Exited
      // with code 0". Docker's own error text is preferred when there is one.
      return {ServiceState::failed, error_text(*c).value_or(exited_with(c->exit_code))};
    }
    // A stop by the user outranks the exit code, because stopping can itself leave a nonzero one:
    // code 137 reads as stopped with the marker and as "Exited with code 137" without it.
    if (f.user_stopped) return {ServiceState::stopped};
    if (auto error = error_text(*c)) return {ServiceState::failed, error};
    if (c->exit_code != 0) return {ServiceState::failed, exited_with(c->exit_code)};
    return {ServiceState::stopped};
  }
  return {ServiceState::pending};
}

// Whole seconds from `then` to `now`, truncated; none when `then` is later.
// Counted in seconds, not nanoseconds: a start time some centuries away (an
// engine's zero time, a wrong clock) would overflow a nanosecond count; the
// seconds saturate instead.
std::optional<std::uint64_t> seconds_since(const UtcTime& then, const UtcTime& now) {
  if (now < then) return std::nullopt;
  std::int64_t seconds = 0;
  // `now` is not before `then` here, so the difference can only overflow upwards, and the largest
  // value is the right one to saturate to.
  if (__builtin_sub_overflow(now.seconds.time_since_epoch().count(), then.seconds.time_since_epoch().count(),
                             &seconds)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  // A part second that is not yet whole.
  if (now.nanos < then.nanos) --seconds;
  return static_cast<std::uint64_t>(seconds);
}

// Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns.
UtcTime utc_from_ms(std::uint64_t ms) {
  return UtcTime{std::chrono::sys_seconds(std::chrono::seconds(ms / 1000)),
                 static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

// Rounding down, not towards zero, keeps the nanosecond part from going negative for a clock set
// before 1970.
UtcTime utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  return UtcTime{std::chrono::sys_seconds(secs.time_since_epoch()),
                 static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count())};
}

// ---- the host's Ollama ----

std::atomic<std::uint16_t> ollama_port{11434};

struct OllamaCache {
  std::mutex mutex;
  // When the last probe ended and whether it succeeded; empty until a probe has run. Guarded by
  // `mutex`.
  std::optional<std::pair<SteadyTime, bool>> outcome;
};
OllamaCache& ollama_cache() {
  // Never deleted, so a thread still probing while the process exits doesn't meet a destroyed
  // mutex.
  static OllamaCache* cache = new OllamaCache;
  return *cache;
}

// Answers from the cache while it is fresh and probes otherwise. The lock is not held during the
// probe, so a slow one doesn't block other callers; overlapping calls may each probe, and the last
// to finish sets the outcome.
bool ollama_ready() {
  OllamaCache& cache = ollama_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.outcome &&
        std::chrono::duration_cast<std::chrono::seconds>(steady_now() - cache.outcome->first) <= kOllamaCacheAge) {
      return cache.outcome->second;
    }
  }
  const std::optional<bool> live = local_http_answers_2xx(
      fmt::format("http://127.0.0.1:{}/api/tags", ollama_port.load()), kOllamaTimeoutMs, kOllamaTimeoutMs);
  // No client: unavailable, and the next computation tries again.
  if (!live) return false;
  const bool answered = *live;
  std::lock_guard lock(cache.mutex);
  // Stamped after the probe, so its duration doesn't count towards the age. A failed answer is
  // cached like a good one.
  cache.outcome = std::make_pair(steady_now(), answered);
  return answered;
}

// The `repository:tag` names Docker lists, as owned copies because `out` ends with this call. A
// failed listing gives an empty set, which then counts as no image pulled.
std::unordered_set<std::string> present_images() {
  std::unordered_set<std::string> images;
  Result<ProcessOutput> listed = run_docker({"image", "ls", "--format", "{{.Repository}}:{{.Tag}}"});
  if (!listed) return images;
  const std::string out = listed->stdout_text();
  std::string_view rest(out);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    // Untagged images name no image the stack could use.
    if (!line.empty() && !line.ends_with(":<none>")) images.emplace(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return images;
}

// Gathers what one decision needs. Containers, images and the Hub API are asked only when Docker
// is reachable; otherwise they keep their empty or false defaults, so required services are judged
// as having no container.
ProgressFacts read_progress_facts() {
  ProgressFacts f;
  const fs::path data = hub_data_dir();
  f.start_in_progress = START_IN_PROGRESS.load();
  f.user_stopped = user_stopped_marker_exists(data);
  // The failure that waits for the user: a start's, else the launch's
  // refusal beside another data folder's stack.
  f.start_error = read_start_failed_marker(data);
  if (!f.start_error) f.start_error = launch_refusal();
  f.docker_access = docker_info_check();
  const bool reachable = f.docker_access.state == DockerAccessState::available;
  // Zero means that no start has been recorded; `start_began` then stays empty, and an exited
  // container is not blamed on the current start.
  if (const std::uint64_t began = START_BEGAN_AT_MS.load(); began != 0) f.start_began = utc_from_ms(began);
  f.config_change_applying = CONFIG_CHANGE_APPLYING.load();
  f.private_vpn = private_vpn_configured();
  if (reachable) {
    const StackServices services = stack_services(f.private_vpn);
    std::vector<std::string> names;
    for (const auto* list : {&services.required, &services.optional}) {
      for (const StackService& s : *list) names.push_back(s.container);
    }
    for (const char* legacy : {"qz-os-hub", "qz-os-hub-queue"}) {
      // Added only when the stack doesn't already list them, so no name is asked for twice.
      if (std::find(names.begin(), names.end(), legacy) == names.end()) names.emplace_back(legacy);
    }
    // Another data folder's stack, on an engine two users share, holds
    // the same names; its containers are no services of this user's.
    f.containers = is_stack_dev_mode() ? inspect_stack_states(names)
                                       : inspect_own_stack_states(names, default_hub_paths(data).compose_file);
  }
  f.now = utc_now();
  f.ollama_ready = ollama_ready();
  const EnvMap env = parse_env_file(default_env_path());
  const auto image = env.find("QZ_HUB_IMAGE");
  f.hub_image = image != env.end() ? image->second : default_hub_image();
  f.private_vpn = private_vpn_configured();
  if (reachable) f.present_images = present_images();
  f.image_pull_phase = IMAGE_PULL_PHASE.load();
  if (f.user_stopped) f.user_stopped_at_ms = file_modified_ms(data / USER_STOPPED_MARKER);
  if (f.start_error) f.start_failed_at_ms = file_modified_ms(data / START_FAILED_MARKER);
  f.hub_api_live = reachable && probe_hub_live();
  // The engine chosen in this process comes first; the one pinned in the data folder is used when
  // none is cached.
  std::optional<PinnedDockerEngine> engine = cached_engine_selection();
  if (!engine) engine = read_pinned_engine(data);
  if (engine) f.docker_engine = engine->kind;
  return f;
}

}  // namespace

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::pending:
      return "pending";
    case ServiceState::starting:
      return "starting";
    case ServiceState::ready:
      return "ready";
    case ServiceState::failed:
      return "failed";
    case ServiceState::unavailable:
      return "unavailable";
    case ServiceState::stopped:
      return "stopped";
    case ServiceState::not_started:
      return "not_started";
  }
  // The switch has no default, so a compiler can warn when a new state lacks a name; this line
  // serves values outside the enumeration.
  return "pending";
}

// ordered_json keeps the order of insertion, so the assignments below fix the order of the members
// in the output.
nlohmann::ordered_json startup_progress_json(const StartupProgress& p) {
  using Json = nlohmann::ordered_json;
  auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json services = Json::array();
  for (const ServiceProgress& s : p.services) {
    Json line = Json::object();
    line["label"] = s.label;
    line["container"] = s.container;
    line["state"] = service_state_name(s.state);
    line["optional"] = s.optional;
    line["detail"] = or_null(s.detail);
    line["starting_secs"] = or_null(s.starting_secs);
    services.push_back(std::move(line));
  }
  Json out = Json::object();
  out["services"] = std::move(services);
  out["progress_pct"] = p.progress_pct;
  out["image_pulled"] = p.image_pulled;
  out["image_total"] = p.image_total;
  out["image_pull_pct"] = p.image_pull_pct;
  out["all_ready"] = p.all_ready;
  out["start_in_progress"] = p.start_in_progress;
  out["user_stopped"] = p.user_stopped;
  out["user_stopped_at_ms"] = or_null(p.user_stopped_at_ms);
  out["start_error"] = or_null(p.start_error);
  out["start_failed_at_ms"] = or_null(p.start_failed_at_ms);
  out["docker_access"] = docker_access_json(p.docker_access);
  out["hub_api_live"] = p.hub_api_live;
  out["docker_engine"] = p.docker_engine ? Json(engine_kind_json_name(*p.docker_engine)) : Json(nullptr);
  return out;
}

ProgressDecision decide_startup_progress(const ProgressFacts& f) {
  ProgressDecision d;
  StartupProgress& p = d.progress;
  p.start_in_progress = f.start_in_progress;
  p.user_stopped = f.user_stopped;
  p.start_error = f.start_error;
  p.docker_access = f.docker_access;
  // A time is passed on only together with the marker or error it belongs to, so the record never
  // shows when something happened without showing that it did.
  p.user_stopped_at_ms = f.user_stopped ? f.user_stopped_at_ms : std::nullopt;
  p.start_failed_at_ms = f.start_error ? f.start_failed_at_ms : std::nullopt;
  p.hub_api_live = f.hub_api_live;
  p.docker_engine = f.docker_engine;

  const StackServices services = stack_services(f.private_vpn);
  unsigned sum = 0;
  std::size_t ready = 0;
  for (const StackService& s : services.required) {
    const ContainerState* c = find_container_state(f.containers, s.container);
    LineState line = required_state(f, c);
    std::optional<std::uint64_t> starting_secs;
    // The time is given only while the service is starting and its container has a start time; one
    // that lies after `now` gives none.
    if (line.state == ServiceState::starting && c != nullptr && c->started_at) {
      starting_secs = seconds_since(*c->started_at, f.now);
    }
    sum += weight(line.state);
    if (line.state == ServiceState::ready) ++ready;
    p.services.push_back({s.display_name, s.container, line.state, false, std::move(line.detail), starting_secs});
  }
  for (const StackService& s : services.optional) {
    const ContainerState* c = find_container_state(f.containers, s.container);
    // Optional services are ready or unavailable, with nothing between, and they enter neither
    // `sum` nor `ready`. One that is down can't hold back the percentage or `all_ready`.
    const bool up =
        c != nullptr && !c->status.empty() && service_progress_state(c->status, c->health) == ServiceState::ready;
    p.services.push_back({s.display_name, s.container, up ? ServiceState::ready : ServiceState::unavailable, true});
  }
  p.services.push_back(
      {"Ollama", "host-ollama", f.ollama_ready ? ServiceState::ready : ServiceState::unavailable, true});

  const std::size_t required = services.required.size();
  // The average weight, rounded down: ready, starting and pending give (100 + 60 + 15) / 3 = 58.
  unsigned pct = required == 0 ? 0 : sum / static_cast<unsigned>(required);

  // The Hub's image and the three stack images make 4, and the private VPN's makes 5 when it is
  // configured.
  std::vector<std::string_view> expected{f.hub_image};
  expected.insert(expected.end(), kStackImages.begin(), kStackImages.end());
  if (f.private_vpn) expected.push_back(kPrivateVpnImage);
  unsigned pulled = 0;
  for (std::string_view image : expected) {
    if (f.present_images.contains(std::string(image))) ++pulled;
  }
  const auto total = static_cast<unsigned>(expected.size());
  p.image_total = static_cast<std::uint8_t>(total);
  p.image_pulled = static_cast<std::uint8_t>(pulled);
  p.image_pull_pct = static_cast<std::uint8_t>(total == 0 ? 100 : pulled * 100 / total);

  // The flag keeps the blend going after the last image arrives, so the figure doesn't jump to the
  // services' share alone. The local copy makes a phase that begins now count in this record
  // already.
  bool phase = f.image_pull_phase;
  if (f.start_in_progress && pulled < total) {
    d.set_image_pull_phase = true;
    phase = true;
  }
  if (phase) {
    const unsigned blend = pct + p.image_pull_pct;
    // Half of the sum, rounded up: services at 58 and one image of four (25) give 83 - 41 = 42.
    pct = blend - blend / 2;
  }
  p.all_ready = ready == required;
  // Every required service is up: the pull is over, whatever the images say.
  if (p.all_ready) d.clear_image_pull_phase = true;
  p.progress_pct = static_cast<std::uint8_t>(pct);
  return d;
}

StartupProgress compute_startup_progress() {
  // Right after launch the auto-start decision is about to say what
  // happens (a start, or a refusal beside another data folder's stack):
  // a record read before it would show a view it replaces a moment later.
  await_launch_decision(waits().launch_decision_wait);
  ProgressDecision decided = decide_startup_progress(read_progress_facts());
  // Set before clear: both can be asked for when the services are ready while an image is still
  // missing during a start, and the clear must win.
  if (decided.set_image_pull_phase) IMAGE_PULL_PHASE.exchange(true);
  if (decided.clear_image_pull_phase) IMAGE_PULL_PHASE.exchange(false);
  return std::move(decided.progress);
}

// Leaves the cached outcome in place, so a fresh one still answers for the port used before.
void set_ollama_probe_port_for_testing(std::uint16_t port) { ollama_port.store(port); }

// Also puts the port back to 11434, so a test that wants its own port sets it after this call.
void reset_ollama_probe_cache_for_testing() {
  std::lock_guard lock(ollama_cache().mutex);
  ollama_cache().outcome.reset();
  ollama_port.store(11434);
}

}  // namespace qz
