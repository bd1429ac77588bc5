#include "core/hub_manager/compose.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/docker/docker_cli.h"
#include "core/docker/docker_versions.h"
#include "core/docker/version_probe.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/hub_manager/stack_work.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {

ComposeCommand compose_command(const fs::path& compose_file, const fs::path& env_file,
                               const std::vector<std::string>& verb_and_args) {
  ComposeCommand command{.docker = docker_cli(), .args = {}};
  command.docker.env.emplace_back("ENV_FILE", path_arg(env_file));
  command.args = {"compose",
                  "--env-file",
                  utf8_lossy(env_file.native()),
                  "--project-name",
                  std::string(COMPOSE_PROJECT_NAME),
                  "-f",
                  utf8_lossy(compose_file.native())};
  command.args.insert(command.args.end(), verb_and_args.begin(), verb_and_args.end());
  return command;
}

Result<ProcessOutput> run_compose(const ComposeCommand& command) {
  return run_docker_command(command.docker, command.args, {.cancel = start_must_give_up});
}

namespace {

// Names in one `volume rm`: the argument list stays far below the system's
// limit however many volumes the stack's containers had.
constexpr std::size_t kVolumeBatch = 100;
// The label an engine gives each anonymous volume it creates (from 23.0 on;
// 20.10 gives none).
constexpr std::string_view kAnonymousLabel = "com.docker.volume.anonymous";
constexpr std::uint64_t kFirstLabellingEngine = 23;
// Names an earlier stop may leave noted: the record stays small whatever
// was written into it.
constexpr std::size_t kNotedLimit = 10000;

// The engine names an anonymous volume by 64 hexadecimal digits.
bool is_anonymous_volume_name(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<ProcessOutput> run_docker_query(const std::vector<std::string>& args) {
  return run_docker_command(docker_cli(), args, {.time_limit = waits().docker_probe_limit});
}

Result<ProcessOutput> run_compose_within(const ComposeCommand& command, Millis limit) {
  return run_docker_command(command.docker, command.args, {.time_limit = limit});
}

// The names that look anonymous among the volumes the stack's containers
// have now, such as the one the broker's image declares, each once. Compose
// hands such a volume on by its name to the container that replaces another
// (a changed configuration recreates it), and from then on the engine counts
// it as in use by name: `rm --volumes` leaves it behind.
std::vector<std::string> anonymous_looking_stack_volumes() {
  const Result<ProcessOutput> run = run_docker_query(
      {"ps", "-a", "--no-trunc", "--filter", fmt::format("label=com.docker.compose.project={}", COMPOSE_PROJECT_NAME),
       "--format", "{{.Mounts}}"});
  std::vector<std::string> names;
  if (!run.ok() || !run->success()) return names;
  const std::string listed = run->stdout_text();
  std::unordered_set<std::string_view> seen;
  for (std::string_view line : split(listed, '\n')) {
    for (std::string_view mount : split(line, ',')) {
      mount = trim(mount);
      if (is_anonymous_volume_name(mount) && seen.insert(mount).second) names.emplace_back(mount);
    }
  }
  return names;
}

// Of the names, those the engine reports as anonymous volumes. An engine
// that labels them (23.0 on) must have labelled each; one that labels none
// (20.10) cannot tell an anonymous volume from a user's unlabelled one of
// such a name, so there a volume without labels counts only when the compose
// file does not name it. A volume with any other label (the compose file's
// own volumes, a user's labelled one) is never among them. The engine itself
// picks the labelled ones: the listing joins labels with commas, and a
// label's value may hold a comma and the anonymous label's name after it.
// None when the engine does not list its volumes.
std::optional<std::vector<std::string>> engine_anonymous_volumes(const std::vector<std::string>& names,
                                                                 const fs::path& compose_file) {
  const std::optional<DockerVersion> engine =
      parse_docker_version(probe_docker_version(ENGINE_VERSION_QUERY).value_or(""));
  // An engine whose version is unknown is taken to label them: only what it
  // labelled is removed.
  const bool engine_labels = !engine || engine->major >= kFirstLabellingEngine;
  const Result<ProcessOutput> run =
      engine_labels ? run_docker_query({"volume", "ls", "--filter", fmt::format("label={}", kAnonymousLabel),
                                        "--format", "{{.Name}}"})
                    : run_docker_query({"volume", "ls", "--format", "{{.Name}}\t{{.Labels}}"});
  if (!run.ok() || !run->success()) return std::nullopt;
  const std::string listed = run->stdout_text();
  // The volumes that count (labelled, or without any label), of those the
  // engine still has.
  std::unordered_set<std::string_view> counted;
  for (std::string_view line : split(listed, '\n')) {
    if (engine_labels) {
      counted.insert(trim(line));
      continue;
    }
    // Only whether there are labels at all is read here, never which.
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos && trim(line.substr(tab + 1)).empty()) counted.insert(trim(line.substr(0, tab)));
  }
  const std::string compose_text = engine_labels ? std::string() : read_file_or_none(compose_file).value_or("");
  std::vector<std::string> anonymous;
  for (const std::string& name : names) {
    if (!counted.contains(name)) continue;  // gone already, or not anonymous
    if (engine_labels || compose_text.find(name) == std::string::npos) anonymous.push_back(name);
  }
  return anonymous;
}

// The names an earlier stop noted and did not see removed, each once and
// only in the form the engine gives, at most kNotedLimit of them.
std::vector<std::string> noted_volumes(const fs::path& record) {
  std::vector<std::string> names;
  const Result<std::string> text = read_file(record, kNotedLimit * 65 + 1);
  if (!text.ok()) return names;
  std::unordered_set<std::string_view> seen;
  for (std::string_view line : split(*text, '\n')) {
    line = trim(line);
    if (names.size() < kNotedLimit && is_anonymous_volume_name(line) && seen.insert(line).second)
      names.emplace_back(line);
  }
  return names;
}

// Replaced whole, or removed when nothing is left to note: a stop killed
// at any moment leaves the old list or the new one.
void note_volumes(const fs::path& record, const std::vector<std::string>& names) {
  if (names.empty()) {
    std::error_code ignored;
    fs::remove(record, ignored);
    return;
  }
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kNotedLimit; ++i) text += names[i] + "\n";
  (void)write_file_atomic(record, text, 0600);
}

}  // namespace

Result<ProcessOutput> compose_take_down(const fs::path& compose_file, const fs::path& env_file) {
  // Noted before the containers go: once they are gone, nothing else tells
  // which volumes were theirs, and a stop cut off after `rm` (the app ended,
  // the engine stopped answering) would leave them for good.
  const fs::path record = hub_data_dir() / NOTED_VOLUMES_FILE;
  std::vector<std::string> looked_anonymous = noted_volumes(record);
  const std::size_t earlier = looked_anonymous.size();
  {
    std::unordered_set<std::string> seen(looked_anonymous.begin(), looked_anonymous.end());
    for (std::string& name : anonymous_looking_stack_volumes())
      if (seen.insert(name).second) looked_anonymous.push_back(std::move(name));
  }
  if (looked_anonymous.size() > earlier) note_volumes(record, looked_anonymous);
  (void)run_compose_within(compose_command(compose_file, env_file, {"rm", "--stop", "--force", "--volumes"}),
                           waits().stack_down_limit);
  Result<ProcessOutput> down = run_compose_within(compose_command(compose_file, env_file, {"down", "--remove-orphans"}),
                                                  waits().stack_down_limit);
  if (looked_anonymous.empty()) return down;
  // What `rm --volumes` already took is gone; one still in use stays.
  const std::optional<std::vector<std::string>> anonymous = engine_anonymous_volumes(looked_anonymous, compose_file);
  // An engine that did not list its volumes has told nothing: the next stop
  // asks again.
  if (!anonymous) return down;
  std::vector<std::string> left;
  for (std::size_t from = 0; from < anonymous->size(); from += kVolumeBatch) {
    std::vector<std::string> remove = {"volume", "rm"};
    const auto first = anonymous->begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min(kVolumeBatch, anonymous->size() - from));
    remove.insert(remove.end(), first, last);
    const Result<ProcessOutput> removed = run_docker_query(remove);
    // One still in use, or a batch the engine did not take, is noted for
    // the next stop.
    if (!removed.ok() || !removed->success()) left.insert(left.end(), first, last);
    // An engine that stopped answering answers no later batch either.
    if (!removed.ok() || removed->timed_out) {
      left.insert(left.end(), last, anonymous->end());
      break;
    }
  }
  note_volumes(record, left);
  return down;
}

std::string exit_code_text(const ProcessOutput& output) {
  return output.exit_code ? std::to_string(*output.exit_code) : std::string("None");
}

bool is_compose_missing_error(std::string_view text) {
  const std::string_view t = trim(text);
  return t.find("no such file or directory") != std::string_view::npos && t.find("compose") != std::string_view::npos;
}

bool is_unreachable_network_error(std::string_view text) {
  // Go's network errors, as the client and Compose pass them on: a failed
  // connection attempt ("dial tcp", also through a proxy), a name that does
  // not resolve, a peer that refuses, resets or never answers, and a request
  // given up while it waited.
  static constexpr std::string_view kMarks[] = {
      "dial tcp",
      "proxyconnect tcp",
      "connection refused",
      "connection reset by peer",
      "no such host",
      "server misbehaving",
      "Temporary failure in name resolution",
      "network is unreachable",
      "no route to host",
      "i/o timeout",
      "TLS handshake timeout",
      "Client.Timeout exceeded",
      "net/http: request canceled",
      "\": context deadline exceeded",
  };
  for (std::string_view mark : kMarks)
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

ErrorKind compose_failure_kind(std::string_view failure_text) {
  if (is_compose_missing_error(failure_text) || is_unreachable_network_error(failure_text)) return ErrorKind::transient;
  return ErrorKind::other;
}

Status pull_stack_images(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  write_log(data_dir, "hub.start", "Pulling stack images before startup…");
  Result<ProcessOutput> run = run_compose(compose_command(compose_file, env_file, {"pull"}));
  if (!run.ok()) return with_context("Failed to run docker compose pull", run.error_value());
  const std::string summary = child_output_summary(run->stdout_text(), run->stderr_text());
  if (!run->success()) {
    if (!summary.empty()) return make_error(fmt::format("docker compose pull failed. {}", summary));
    return make_error(fmt::format("docker compose pull failed with exit code {}", exit_code_text(*run)));
  }
  write_log(data_dir, "hub.start",
            summary.empty() ? std::string("docker compose pull succeeded.")
                            : fmt::format("docker compose pull succeeded. {}", summary));
  return ok_status();
}

}  // namespace qz
