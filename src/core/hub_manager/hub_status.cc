#include "core/hub_manager/hub_status.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/host/env_file.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/own_hub.h"
#include "core/hub_manager/stack_labels.h"
#include "core/hub_manager/start_state.h"
#include "core/platform/paths.h"
#include "core/util/local_http.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {

namespace {

// The Hub restarting more often than this while its database is healthy is
// a failure that needs the user, not a slow start.
constexpr std::uint32_t kRestartAllowance = 3;

std::mutex HUB_LIVE_CACHE_LOCK;
std::optional<std::pair<SteadyTime, bool>> HUB_LIVE_CACHE;

HubStatus of(HubStatus::Kind kind, std::string message = {}) { return HubStatus{kind, std::move(message)}; }

// The trimmed standard output of `docker inspect --type container --format
// <format> <name>`, whatever its exit status; empty when it cannot run.
std::string inspect_field(std::string_view format, std::string_view name) {
  Result<ProcessOutput> run = run_docker_command(docker_cli(), container_inspect_args(format, {std::string(name)}),
                                                 {.time_limit = waits().docker_probe_limit});
  return run.ok() ? trimmed_string(run->stdout_text()) : std::string();
}

// An unsigned 32-bit decimal: ASCII digits with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Of the Hub backend's current and legacy names: the first running, else the
// first existing, else the current name; with the status text read for it.
// Keeps the text it chose by, so a status costs one inspect per name read.
std::pair<std::string, std::string> choose_hub_container(const ContainerNamePair& names) {
  std::optional<std::pair<std::string, std::string>> first_existing;
  std::string current_text;
  for (std::string_view name : {names.first, names.second}) {
    std::string text = inspect_status_health(name);
    const std::optional<std::string> state = container_state_of(text);
    if (state == "running") return {std::string(name), std::move(text)};
    if (name == names.first) current_text = text;
    if (state && !first_existing) first_existing.emplace(std::string(name), std::move(text));
  }
  if (first_existing) return std::move(*first_existing);
  return {std::string(names.first), std::move(current_text)};
}

// The failure that waits for the user: a start's (the marker), else the
// launch's refusal beside another data folder's stack.
HubStatus stopped_or_failed(const fs::path& data_dir) {
  if (std::optional<std::string> failure = read_start_failed_marker(data_dir)) {
    return of(HubStatus::Kind::error, std::move(*failure));
  }
  if (std::optional<std::string> refused = launch_refusal()) return of(HubStatus::Kind::error, std::move(*refused));
  return of(HubStatus::Kind::stopped);
}

// Whether the Hub container `container` is one another data
// folder's stack made (or one whose labels cannot be read), as on an engine
// two users share. An engine that does not answer proves nothing: false.
bool made_by_another_folder(const std::string& container, const fs::path& data_dir) {
  const Result<ProcessOutput> run =
      run_docker_command(docker_cli(), container_inspect_args(labelled_inspect_format(), {container}),
                         {.time_limit = waits().docker_probe_limit});
  if (!run.ok() || run->timed_out || !run->success()) return false;
  const LabelledOrigin origin = read_labelled_line(trim(run->stdout_text()), 0, data_dir).origin;
  return origin == LabelledOrigin::another_folder || origin == LabelledOrigin::unreadable;
}

HubStatus running(const fs::path& data_dir) {
  clear_start_failed_marker(data_dir);
  return of(HubStatus::Kind::running);
}

HubStatus restarting(const std::string& container, std::string_view database) {
  if (inspect_field("{{.State.Health.Status}}", database) != "healthy") return of(HubStatus::Kind::starting);
  const std::uint32_t restarts = parse_u32(inspect_field("{{.RestartCount}}", container)).value_or(0);
  if (restarts > kRestartAllowance) {
    return of(HubStatus::Kind::error,
              fmt::format("Hub has restarted {} times. Open tray \u2192 View Logs for details.", restarts));
  }
  return of(HubStatus::Kind::starting);
}

// One request; nothing when no client could be built.
std::optional<bool> request_hub_live(std::uint16_t port) {
  const long limit = static_cast<long>(waits().hub_live_request.count());
  return local_http_answers_2xx(fmt::format("http://127.0.0.1:{}/api/health/live", port), limit, limit);
}

}  // namespace

nlohmann::ordered_json hub_status_json(const HubStatus& status) {
  switch (status.kind) {
    case HubStatus::Kind::running:
      return "Running";
    case HubStatus::Kind::stopped:
      return "Stopped";
    case HubStatus::Kind::starting:
      return "Starting";
    case HubStatus::Kind::docker_not_available:
      return "DockerNotAvailable";
    case HubStatus::Kind::error:
      break;
  }
  nlohmann::ordered_json message;
  message["message"] = status.message;
  nlohmann::ordered_json error;
  error["Error"] = std::move(message);
  return error;
}

HubStatus read_hub_status() { return read_hub_status_of(HUB_CONTAINER_NAMES, "qz-hub-db"); }

HubStatus read_hub_status_of(const ContainerNamePair& names, std::string_view database) {
  if (START_IN_PROGRESS.load()) return of(HubStatus::Kind::starting);
  if (!docker_available()) return of(HubStatus::Kind::docker_not_available);
  const fs::path data_dir = hub_data_dir();
  const auto [container, text] = choose_hub_container(names);
  if (!status_text_usable(text)) return stopped_or_failed(data_dir);

  const std::string_view whole = text;
  const std::size_t colon = whole.find(':');
  const std::string_view status = whole.substr(0, colon);
  const std::string_view health = colon == std::string_view::npos
                                      ? std::string_view()
                                      : whole.substr(colon + 1).substr(0, whole.find(':', colon + 1) - colon - 1);
  if (status == "exited" || status == "created") return stopped_or_failed(data_dir);
  // Another data folder's Hub, on an engine two users share, is no Hub of
  // this user's, whatever its state: this user's is not there, and the
  // marker that says why (often that very stack) stays.
  if (!is_stack_dev_mode() && made_by_another_folder(container, data_dir)) return stopped_or_failed(data_dir);
  if (status == "running") {
    if (health == "healthy" || probe_hub_live()) return running(data_dir);
    return of(HubStatus::Kind::starting);
  }
  if (status == "restarting") return restarting(container, database);
  return of(HubStatus::Kind::starting);
}

bool probe_hub_live() {
  {
    std::lock_guard<std::mutex> lock(HUB_LIVE_CACHE_LOCK);
    if (HUB_LIVE_CACHE && steady_now() - HUB_LIVE_CACHE->first < waits().hub_live_cache) return HUB_LIVE_CACHE->second;
  }
  const std::uint16_t port = read_api_port(default_env_path());
  std::optional<bool> live = request_hub_live(port);
  if (!live) return false;
  // Another program may hold the port once the Hub's container has stopped:
  // the answer is the Hub's only where its container publishes the port,
  // on this call's own listing (a Running status clears the start-failed
  // marker, which a kept answer never does).
  if (*live && !is_stack_dev_mode()) live = own_hub_verdict(port, "127.0.0.1", ask_own_hub_ports(), true).clears_marker;
  std::lock_guard<std::mutex> lock(HUB_LIVE_CACHE_LOCK);
  HUB_LIVE_CACHE.emplace(steady_now(), *live);
  return *live;
}

void reset_hub_live_cache_for_testing() {
  std::lock_guard<std::mutex> lock(HUB_LIVE_CACHE_LOCK);
  HUB_LIVE_CACHE.reset();
}

}  // namespace qz
