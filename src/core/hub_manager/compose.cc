#include "core/hub_manager/compose.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/docker/docker_cli.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/text.h"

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
  return run_docker_command(command.docker, command.args);
}

namespace {

// The engine names an anonymous volume by 64 hexadecimal digits, a name no
// volume of the compose file has.
bool is_anonymous_volume_name(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The anonymous volumes the stack's containers have now, such as the one the
// broker's image declares. Compose hands such a volume on by its name to the
// container that replaces another (a changed configuration recreates it), and
// from then on the engine counts it as named: `rm --volumes` leaves it behind.
std::vector<std::string> anonymous_stack_volumes() {
  const Result<ProcessOutput> run =
      run_docker({"ps", "-a", "--no-trunc", "--filter",
                  fmt::format("label=com.docker.compose.project={}", COMPOSE_PROJECT_NAME), "--format", "{{.Mounts}}"});
  std::vector<std::string> names;
  if (!run.ok() || !run->success()) return names;
  const std::string listed = run->stdout_text();
  for (std::string_view line : split(listed, '\n')) {
    for (std::string_view mount : split(line, ',')) {
      mount = trim(mount);
      if (is_anonymous_volume_name(mount) && std::find(names.begin(), names.end(), mount) == names.end())
        names.emplace_back(mount);
    }
  }
  return names;
}

}  // namespace

Result<ProcessOutput> compose_take_down(const fs::path& compose_file, const fs::path& env_file) {
  const std::vector<std::string> anonymous = anonymous_stack_volumes();
  (void)run_compose(compose_command(compose_file, env_file, {"rm", "--stop", "--force", "--volumes"}));
  Result<ProcessOutput> down = run_compose(compose_command(compose_file, env_file, {"down", "--remove-orphans"}));
  if (!anonymous.empty()) {
    // What `rm --volumes` already took is gone; one still in use stays.
    std::vector<std::string> remove = {"volume", "rm"};
    remove.insert(remove.end(), anonymous.begin(), anonymous.end());
    (void)run_docker(remove);
  }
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
