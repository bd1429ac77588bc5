#include "core/hub_manager/compose.h"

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

Result<ProcessOutput> compose_take_down(const fs::path& compose_file, const fs::path& env_file) {
  (void)run_compose(compose_command(compose_file, env_file, {"rm", "--stop", "--force", "--volumes"}));
  return run_compose(compose_command(compose_file, env_file, {"down", "--remove-orphans"}));
}

std::string exit_code_text(const ProcessOutput& output) {
  return output.exit_code ? std::to_string(*output.exit_code) : std::string("None");
}

bool is_compose_missing_error(std::string_view text) {
  const std::string_view t = trim(text);
  return t.find("no such file or directory") != std::string_view::npos && t.find("compose") != std::string_view::npos;
}

ErrorKind compose_failure_kind(std::string_view failure_text) {
  return is_compose_missing_error(failure_text) ? ErrorKind::transient : ErrorKind::other;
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
