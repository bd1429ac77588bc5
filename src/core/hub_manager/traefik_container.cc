// Removal of the router container, for a recreate or to free its ports.
#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_cli.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/hub_manager/traefik_files.h"
#include "core/log/logging.h"
#include "core/util/text.h"

namespace qz {
Status remove_traefik_for_recreate(const fs::path& data_dir) {
  // `-f` removes the container even while it runs, and `-v` takes its anonymous volumes along.
  auto run = run_docker({"rm", "-f", "-v", "traefik"});
  if (!run.ok()) {
    return with_context("Failed to remove the existing Traefik container before recreate", run.error_value());
  }
  const std::string summary = child_output_summary(run->stdout_text(), run->stderr_text());
  // Looked at before the exit code, so a missing container is a success whatever code comes with
  // it, and the log says that nothing was removed.
  if (is_no_such_container(summary)) {
    write_log(data_dir, "hub.start", "Traefik recreate was requested, but no existing Traefik container was present.");
    return ok_status();
  }
  if (run->exit_code != 0) {
    // Without any output the exit code is the only clue left, so the message carries it.
    if (summary.empty()) {
      return make_error(fmt::format("Failed to remove the existing Traefik container before recreate (exit code {}).",
                                    exit_code_text(*run)));
    }
    return make_error(fmt::format("Failed to remove the existing Traefik container before recreate. {}", summary));
  }
  write_log(data_dir, "hub.start",
            summary.empty() ? std::string("Removed existing Traefik container before recreate.")
                            : fmt::format("Removed existing Traefik container before recreate. {}", summary));
  return ok_status();
}

Status remove_stopped_traefik(const fs::path& data_dir) {
  auto run = run_docker(container_inspect_args("{{.State.Status}}", {"traefik"}));
  if (!run.ok()) return with_context("Failed to inspect Traefik container state", run.error_value());
  if (run->exit_code != 0) {
    const std::string summary = child_output_summary(run->stdout_text(), run->stderr_text());
    if (is_no_such_container(summary)) return ok_status();
    return make_error(fmt::format("Failed to inspect Traefik container state. {}", summary));
  }
  // Docker ends the state with a line feed: untrimmed, "running\n" would match neither name below
  // and a working router would be removed.
  const std::string state(trim(run->stdout_text()));
  // Any other state, such as exited, created or paused, goes on to removal.
  if (state == "running" || state == "restarting") return ok_status();
  write_log(data_dir, "hub.start",
            fmt::format("Removing non-running Traefik container (state={}) to release host ports 80/443.", state));
  // A container that vanishes between the inspect and this call still ends in success, since the
  // removal accepts a missing one.
  return remove_traefik_for_recreate(data_dir);
}

}  // namespace qz
