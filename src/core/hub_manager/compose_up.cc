#include "core/hub_manager/compose_up.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_engine.h"
#include "core/docker/docker_versions.h"
#include "core/docker/version_probe.h"
#include "core/host/docker_vm.h"
#include "core/host/host_probe/metrics.h"
#include "core/host/port_manager.h"
#include "core/host/runtime_env.h"
#include "core/hub_manager/app_containers.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/compose_repair.h"
#include "core/hub_manager/compose_template.h"
#include "core/hub_manager/config_hash.h"
#include "core/hub_manager/container_exec.h"
#include "core/hub_manager/docker_config.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/password_sync.h"
#include "core/hub_manager/permissions.h"
#include "core/hub_manager/readiness.h"
#include "core/hub_manager/stack_origin.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/hub_manager/stack_work.h"
#include "core/hub_manager/start_state.h"
#include "core/hub_manager/traefik_files.h"
#include "core/log/logging.h"
#include "core/platform/app_binary.h"
#include "core/platform/paths.h"
#include "core/platform/resources.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "hub.start";

void log(const fs::path& data_dir, std::string_view message) { write_log(data_dir, kTarget, message); }

// A step whose failure ends the start: logged with its prefix, returned with
// the pointer to the log and the kind of the step's failure.
Error step_failure(const fs::path& data_dir, std::string_view prefix, const Error& error) {
  return logged_failure(data_dir, kTarget, with_context(prefix, error));
}

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// The pause before the next attempt; ended early by a stop, whose check
// before the attempt then ends the start.
void pause_units(int units) { (void)pause_unless_start_gives_up(waits().compose_retry_unit * units); }

// A second copy of the stack on another engine would fight the first over
// the host ports and split the user's data between two databases.
Status check_no_second_stack(const fs::path& data_dir, const PinnedDockerEngine& chosen) {
  const std::vector<ProbedEngine> probed = probe_engine(discover_engine_candidates());
  const auto same =
      std::find_if(probed.begin(), probed.end(), [&](const ProbedEngine& p) { return p.host == chosen.docker_host; });
  if (same != probed.end() && same->hub_identity) return ok_status();
  const std::string chosen_label = engine_label(chosen.kind, chosen.context_name, chosen.docker_host);
  for (const ProbedEngine& other : probed) {
    if (other.host == chosen.docker_host) continue;
    std::string text;
    if (other.hub_identity) {
      text = fmt::format(
          "Hub stack is on {} ({}) but {} ({}) is selected. Hub will not start a second stack (host ports {}). Set "
          "QZ_HUB_DOCKER_HOST to the stack's engine, or remove the other stack.",
          other.label, other.host, chosen_label, chosen.docker_host, HUB_HOST_PORTS_TEXT);
    } else if (!other.published_ports.empty()) {
      text = fmt::format(
          "Host port(s) {} are already published on {} ({}), but Hub selected {} ({}). Stop the conflicting "
          "containers or set QZ_HUB_DOCKER_HOST to that engine.",
          join(other.published_ports, ", "), other.label, other.host, chosen_label, chosen.docker_host);
    } else {
      continue;
    }
    return logged_failure(data_dir, kTarget, text);
  }
  return ok_status();
}

// Two users of one computer may share one engine, and the stack there may
// be the other's: its project, container and volume names are ours too. A
// start beside it would take its database volume and re-key its role, so
// that its own Hub could no longer sign in. Where the labels and marks are
// missing (an older Compose, volumes made before they were marked) nothing
// tells, and the start goes on as before; the development stack is made
// from its own folder and is left as it was. Marks that cannot be read stop
// the start too, before anything is created: the volumes may be another
// folder's.
struct StackRefusal {
  std::string text;
  bool engine_silent = false;  // the engine did not answer for the marks
};
std::optional<StackRefusal> stack_refusal(const fs::path& data_dir, const fs::path& compose_file,
                                          const PinnedDockerEngine& engine) {
  if (is_stack_dev_mode()) return std::nullopt;
  // The containers first; once they are gone (the other user stopped the
  // stack), its volumes still hold its database.
  if (const std::optional<std::string> other = foreign_stack_folder(compose_file)) {
    return StackRefusal{foreign_stack_start_text(*other, engine)};
  }
  const StackVolumeMarks marks = read_stack_volume_marks(data_dir);
  if (!marks.answered) {
    return StackRefusal{
        unreadable_marks_start_text("the engine did not answer when asked for the volumes and their marks", engine),
        true};
  }
  if (marks.foreign_folder) {
    return StackRefusal{foreign_volumes_start_text(*marks.foreign_folder, marks.foreign, engine)};
  }
  if (!marks.unreadable.empty()) {
    return StackRefusal{unreadable_marks_start_text(
        fmt::format("the mark in {} cannot be read", fmt::join(marks.unreadable, ", ")), engine)};
  }
  return std::nullopt;
}

Status check_stack_is_this_folders(const fs::path& data_dir, const fs::path& compose_file,
                                   const PinnedDockerEngine& chosen) {
  const std::optional<StackRefusal> refusal = stack_refusal(data_dir, compose_file, chosen);
  if (!refusal) return ok_status();
  return logged_failure(data_dir, kTarget, refusal->text,
                        refusal->engine_silent ? ErrorKind::transient : ErrorKind::other);
}

// What a user does about a Compose the start refuses. On Linux the engine
// and its plugin usually come from the distribution, whose packages may be
// the refused ones, so the advice says where to get a newer pair.
std::string compose_remedy() {
  if (host_platform() == HostPlatform::macos) return "Update Docker, then start the Hub again.";
  return fmt::format("{} Then start the Hub again.", LINUX_DOCKER_PACKAGES_ADVICE);
}

// "Quorvel Hub needs Docker Compose 2.33 or newer. This computer has Compose
// {found}. Update Docker, then start the Hub again."
std::string compose_too_old_message(std::string_view found_version) {
  return fmt::format("Quorvel Hub needs Docker Compose {}.{} or newer. This computer has Compose {}. {}",
                     MIN_DOCKER_COMPOSE.major, MIN_DOCKER_COMPOSE.minor, found_version, compose_remedy());
}

// A client that refuses `docker compose version` has no working Compose
// (Debian's own "docker.io" has no plugin at all): every compose call of the
// start would fail the same way, and the first of them, the database's,
// would blame the database.
std::string compose_missing_message(std::string_view refusal) {
  const DockerVersion& min = MIN_DOCKER_COMPOSE;
  const std::string needs =
      host_platform() == HostPlatform::macos
          ? fmt::format("Docker Compose {}.{} or newer", min.major, min.minor)
          : fmt::format("Docker Engine with its Compose plugin {}.{} or later", min.major, min.minor);
  return fmt::format("Quorvel Hub needs {}, and `docker compose` does not run on this computer ({}). {}", needs,
                     refusal, compose_remedy());
}

Status check_docker_versions(const fs::path& data_dir) {
  const DockerVersionAnswer compose_answer = ask_docker_version(COMPOSE_VERSION_QUERY);
  const std::optional<std::string>& compose = compose_answer.text;
  const std::optional<std::string> engine = probe_docker_version(ENGINE_VERSION_QUERY);
  log(data_dir,
      fmt::format("Docker versions: compose={} engine={}", compose.value_or("unknown"), engine.value_or("unknown")));
  if (compose_answer.refused) {
    // The refusal of the flag says nothing of the plugin; asked without it,
    // a client that has none says so. A plugin that answers there refused
    // the flag itself, and its own words stand.
    const DockerVersionAnswer plain = ask_docker_version(COMPOSE_PLAIN_VERSION_QUERY);
    const std::string& refusal = plain.refused ? plain.refusal : compose_answer.refusal;
    const std::string text = compose_missing_message(refusal);
    log(data_dir, text);
    return make_error(text);
  }
  // A Compose that answers but in words of its own (a development build)
  // goes on: its calls report their own failures. So does one that could not
  // be asked in time, which says nothing about the plugin.
  const std::pair<std::string_view, const std::optional<std::string>*> named[] = {{"Docker Compose", &compose},
                                                                                  {"Docker Engine", &engine}};
  for (const auto& [name, version] : named) {
    if (!*version || !parse_docker_version(**version)) {
      log(data_dir, fmt::format("Could not read the {} version; starting without checking it.", name));
    }
  }
  if (const auto old = version_below(engine, MIN_DOCKER_ENGINE)) {
    log(data_dir, fmt::format("WARNING: Docker Engine {} ignores the network priority the Hub relies on, so the "
                              "Hub, Traefik, and the Tailscale helper may use the wrong network for internet and "
                              "host traffic. Update Docker Engine to {} or newer.",
                              *old, MIN_DOCKER_ENGINE.major));
  }
  if (const auto old = version_below(compose, MIN_DOCKER_COMPOSE)) {
    const std::string text = compose_too_old_message(*old);
    log(data_dir, text);
    return make_error(text);
  }
  return ok_status();
}

Status refresh_traefik_files(const fs::path& data_dir) {
  const Result<TraefikPreflight> preflight = write_traefik_runtime(data_dir);
  if (!preflight)
    return step_failure(data_dir, "Traefik runtime preflight failed before startup", preflight.error_value());
  if (preflight->changed) {
    if (Status marked = mark_traefik_recreate_required(data_dir); !marked) {
      return step_failure(data_dir,
                          "Traefik runtime preflight changed mounted state, but the recreate marker could not be "
                          "written",
                          marked.error_value());
    }
  }
  const bool pending = traefik_recreate_required(data_dir);
  log(data_dir,
      fmt::format("Traefik runtime preflight: changed={} repaired_conflicting_paths={} recreate_pending={}",
                  yes_no(preflight->changed), yes_no(preflight->repaired_conflicting_paths), yes_no(pending)));
  if (!pending) return ok_status();
  if (Status removed = remove_traefik_for_recreate(data_dir); !removed) {
    return step_failure(data_dir, "Traefik recreate preparation failed", removed.error_value());
  }
  if (Status cleared = clear_traefik_recreate_required(data_dir); !cleared) {
    log(data_dir,
        fmt::format("Traefik container removed but the recreate marker could not be cleared: {}", cleared.error()));
  }
  return ok_status();
}

// The compose file may have been deleted since launch; a start must not
// depend on the user restarting the application to get it back.
Status recover_compose_file(const fs::path& data_dir, const fs::path& compose_file) {
  std::error_code ec;
  (void)fs::status(compose_file, ec);
  if (!ec) return ok_status();
  fs::path resource_dir = ".";
  if (const std::optional<fs::path> exe = running_executable_path(); exe && exe->has_parent_path()) {
    resource_dir = exe->parent_path();
  }
  if (const std::optional<fs::path> source = first_usable(compose_resource_candidates(resource_dir))) {
    if (Result<bool> copied = copy_file_replacing(*source, compose_file, 0644); !copied) {
      return logged_failure(
          data_dir, kTarget,
          with_context(fmt::format("Compose file was missing and recovery copy from {} failed", source->string()),
                       copied.error_value()));
    }
    log(data_dir, fmt::format("Recovered missing compose file at {} from {}", compose_file.string(), source->string()));
    return ok_status();
  }
  if (Status written = replace_file(compose_file, EMBEDDED_COMPOSE_TEMPLATE); !written) {
    return logged_failure(
        data_dir, kTarget,
        with_context(fmt::format("Failed to materialize {} from the embedded seed (no bundled resource found)",
                                 compose_file.string()),
                     written.error_value()));
  }
  log(data_dir, fmt::format("Recovered missing compose file at {} from embedded seed", compose_file.string()));
  return ok_status();
}

// True when the stack must be pulled and recreated.
bool apply_configuration_change(const fs::path& data_dir, const fs::path& compose_file, const fs::path& env_file,
                                bool env_rewritten) {
  const bool changed = env_rewritten || config_changed_since_last_start(data_dir, compose_file, env_file);
  CONFIG_CHANGE_APPLYING.store(changed);
  if (!changed) return false;
  log(data_dir, "Stack configuration changed — pulling images and recreating containers.");
  if (Status pulled = pull_stack_images(compose_file, env_file, data_dir); !pulled) {
    log(data_dir, fmt::format("Stack image pull failed (non-fatal, continuing): {}", pulled.error()));
  }
  return true;
}

std::string port_resolution_log(const PortResolution& resolution) {
  std::vector<std::string> lines{"Port resolution:"};
  for (const std::string& w : resolution.warnings) lines.push_back("  WARN: " + w);
  for (const std::string& n : resolution.notes) lines.push_back("  INFO: " + n);
  for (const auto& [key, port] : resolution.ports) lines.push_back(fmt::format("  {}={}", key, port));
  return join(lines, "\n");
}

// The main `compose up`, with a repair of the recognised failures between
// attempts. On success, the output summary of the attempt that worked. A
// stop ends it before each attempt and after each call (which the stop cuts
// off): a retry after the stop's `down` would bring the stack back.
Result<std::string> compose_up_with_retries(const fs::path& compose_file, const fs::path& env_file,
                                            const fs::path& data_dir, bool recreate) {
  std::vector<std::string> args{"up", "-d", "--remove-orphans"};
  if (recreate) args.insert(args.end(), {"--pull", "always", "--force-recreate"});
  const ComposeCommand command = compose_command(compose_file, env_file, args);
  std::string last_failure;
  for (int attempt = 1; attempt <= COMPOSE_UP_ATTEMPTS; ++attempt) {
    if (Status on = start_goes_on(data_dir); !on) return on.error_value();
    if (attempt > 1) {
      log(data_dir, fmt::format("Retry attempt {}/{} after transient failure.", attempt, COMPOSE_UP_ATTEMPTS));
    }
    const Result<ProcessOutput> run = run_compose(command);
    if (Status on = start_goes_on(data_dir); !on) return on.error_value();
    if (!run) {
      const std::string text = fmt::format("Failed to run docker compose up -d: {}", run.error());
      return logged_failure(data_dir, kTarget, text, compose_failure_kind(text));
    }
    const std::string summary = child_output_summary(run->stdout_text(), run->stderr_text());
    if (run->success()) return summary;
    last_failure = summary;
    log(data_dir, fmt::format("docker compose up -d failed (attempt {}). {}", attempt, summary));
    const bool may_retry = attempt != COMPOSE_UP_ATTEMPTS;
    if (may_retry && is_name_conflict_error(summary)) {
      log(data_dir, "Detected stale container name conflict — running compose down to self-heal.");
      (void)cleanup_stale_containers(compose_file, env_file, data_dir);
      pause_units(2);
    } else if (may_retry && is_port_conflict_error(summary)) {
      log(data_dir, "Detected host port bind conflict — releasing stale publishers, re-resolving ports, and retrying.");
      handle_port_conflict(compose_file, env_file, data_dir, summary);
      pause_units(2);
    } else if (may_retry && is_docker_config_mount_error(summary)) {
      log(data_dir, "Detected docker-config mount path type mismatch — attempting self-heal and retry.");
      if (const Result<TraefikPreflight> healed = ensure_docker_cli_dirs(data_dir); !healed) {
        log(data_dir, fmt::format("Self-heal of hub docker-config path failed before retry: {}", healed.error()));
      }
      pause_units(1);
    } else if (is_oci_runtime_error(summary)) {
      log(data_dir, host_platform() == HostPlatform::macos
                        ? "OCI runtime error detected — Docker Desktop may need to be restarted. Stopping retries."
                        : "OCI runtime error detected — the Docker engine may need to be restarted (sudo systemctl "
                          "restart docker). Stopping retries.");
      break;
    } else if (may_retry) {
      pause_units(1 << attempt);
    }
  }
  const std::string text = last_failure.empty() ? std::string("docker compose up -d failed after all retry attempts.")
                                                : fmt::format("docker compose up -d failed. {}", last_failure);
  return logged_failure(data_dir, kTarget, text, compose_failure_kind(text));
}

Result<std::string> compose_up_steps(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  log(data_dir, fmt::format("Requested start via docker compose up -d\ncompose={}\nenv={}", compose_file.string(),
                            env_file.string()));

  clear_docker_engine_selection();
  const Result<PinnedDockerEngine> engine = select_docker_engine(data_dir);
  if (!engine) return step_failure(data_dir, "Docker engine selection failed", engine.error_value());
  log(data_dir, fmt::format("using {} at {} because {}", engine_kind_json_name(engine->kind), engine->docker_host,
                            engine->reason));

  if (Status single = check_no_second_stack(data_dir, *engine); !single) return single.error_value();

  if (!docker_available()) {
    log(data_dir, docker_not_running());
    return make_error(std::string(docker_not_running()), ErrorKind::transient);
  }
  if (Status versions = check_docker_versions(data_dir); !versions) return versions.error_value();
  if (Status ours = check_stack_is_this_folders(data_dir, compose_file, *engine); !ours) return ours.error_value();

  if (Status traefik = refresh_traefik_files(data_dir); !traefik) return traefik.error_value();
  if (Status recovered = recover_compose_file(data_dir, compose_file); !recovered) return recovered.error_value();
  if (const Result<TraefikPreflight> dirs = ensure_docker_cli_dirs(data_dir); !dirs) {
    return step_failure(data_dir, "Failed to prepare internal docker-config file before startup", dirs.error_value());
  }
  const Result<bool> env_rewritten = write_runtime_env(data_dir, env_file);
  if (!env_rewritten) {
    return step_failure(data_dir, "Failed to prepare runtime env state before startup", env_rewritten.error_value());
  }
  if (*env_rewritten) {
    log(data_dir, fmt::format("Runtime env file was repaired before startup: {}", env_file.string()));
  }

  // From here on the start pulls, takes containers down and brings them
  // up: a stop that began meanwhile ends it before each step.
  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  const bool recreate = apply_configuration_change(data_dir, compose_file, env_file, *env_rewritten);

  clear_nvidia_probe(data_dir);
  probe_host_system(data_dir);
  tune_docker_vm(data_dir);

  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  for (const std::uint16_t port : {std::uint16_t{80}, std::uint16_t{443}}) {
    (void)remove_port_publishers(port, data_dir, false);
  }

  const Result<PortResolution> ports = resolve_host_ports(env_file);
  if (!ports) return step_failure(data_dir, "Port resolution failed before startup", ports.error_value());
  log(data_dir, port_resolution_log(*ports));

  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  if (Status db = bootstrap_database(compose_file, env_file, data_dir); !db) return db.error_value();
  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  if (Status pg = sync_postgres_password(env_file, data_dir); !pg) return pg.error_value();

  // The broker's first start is slow; bringing it up alone keeps the main
  // call from timing out on it. Whatever goes wrong here, the main call
  // reports better.
  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  (void)run_compose(compose_command(compose_file, env_file, {"up", "-d", "--remove-orphans", "qz-hub-queue"}));
  (void)wait_for_healthy({"qz-hub-queue", "qz-os-hub-queue"}, QUEUE_LABEL);
  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  if (Status mq = sync_rabbitmq_password(compose_file, env_file, data_dir); !mq) return mq.error_value();

  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  if (Status traefik = remove_stopped_traefik(data_dir); !traefik) {
    return step_failure(data_dir, "Traefik port cleanup failed before startup", traefik.error_value());
  }
  if (Status writable = ensure_data_dir_writable(data_dir); !writable) {
    return step_failure(data_dir, "Failed to prepare writable state directory before startup", writable.error_value());
  }

  const Result<std::string> up = compose_up_with_retries(compose_file, env_file, data_dir, recreate);
  if (!up) return up.error_value();

  log(data_dir, up->empty() ? std::string("docker compose up -d succeeded.")
                            : fmt::format("docker compose up -d succeeded. {}", *up));
  CONFIG_CHANGE_APPLYING.store(false);
  write_config_hash(data_dir, compose_file, env_file);
  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  restart_apps_stopped_with_hub(data_dir);

  log(data_dir, fmt::format("Waiting for {} to report running:healthy.", "qz-hub"));
  if (Status healthy = wait_for_healthy({"qz-hub", "qz-os-hub"}, HUB_LABEL); !healthy) {
    if (Status on = start_goes_on(data_dir); !on) return on.error_value();
    return logged_failure(
        data_dir, kTarget,
        with_context("docker compose up -d succeeded but Hub did not become ready", healthy.error_value()));
  }
  log(data_dir, "Hub reached running:healthy state.");
  probe_hub_node_arch(data_dir);
  return std::string(HUB_STARTED);
}

}  // namespace

std::optional<std::string> stack_start_refusal(const fs::path& data_dir, const fs::path& compose_file,
                                               const PinnedDockerEngine& engine) {
  std::optional<StackRefusal> refusal = stack_refusal(data_dir, compose_file, engine);
  // An engine that gave no answer proves nothing: the start itself asks
  // again and refuses for now, without the launch holding anything off.
  if (!refusal || refusal->engine_silent) return std::nullopt;
  return std::move(refusal->text);
}

Result<std::string> compose_up(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  Result<std::string> outcome = compose_up_steps(compose_file, env_file, data_dir);
  if (outcome || outcome.kind() == ErrorKind::transient) return outcome;
  // A step a stop cut off failed for the stop: nothing of it is kept.
  if (Status on = start_goes_on(data_dir); !on) return on.error_value();
  // Whichever step met it (a compose run, a throw-away container pulling its
  // image), a registry or network that cannot be reached comes back without
  // the user: kept as a failure, it would hold every automatic start off
  // after the network is back.
  if (is_unreachable_network_error(outcome.error())) return make_error(outcome.error(), ErrorKind::transient);
  // Whichever step met it, an engine that went away mid-start failed the
  // start, not the stack: when it returns the next automatic start may
  // simply try again, so the failure must not wait for the user.
  if (docker_available()) return outcome;
  log(data_dir, "Docker no longer answers after the failed start; the failure is not kept.");
  return make_error(outcome.error(), ErrorKind::transient);
}

}  // namespace qz
