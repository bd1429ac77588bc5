#include "core/hub_manager/password_sync.h"

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_engine.h"
#include "core/host/env_file.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/readiness.h"
#include "core/hub_manager/stack_labels.h"
#include "core/hub_manager/stack_origin.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kQueueService = "qz-hub-queue";

// psql expands its variables in what it reads from its standard input (not
// in -c): the password comes from PGPASSWORD through a backquoted printenv
// (psql drops the one line feed printenv adds), and :'qz_password' quotes it
// as an SQL literal, so that no value can change the statement. psql carries
// on with an empty value after a backquote that failed, so the first check
// keeps it from ever setting an empty password.
constexpr std::string_view kAlterScript =
    "printenv PGPASSWORD >/dev/null || { echo 'PGPASSWORD did not reach the container.' >&2; exit 2; }; "
    "printf '%s\\n' '\\set qz_password `printenv PGPASSWORD`' \"ALTER USER quorvel WITH PASSWORD :'qz_password';\" | "
    "psql -v ON_ERROR_STOP=1 -U quorvel -d quorveldb -p 6543";

// rabbitmqctl reads the password from its standard input when the command
// line has none. A variable that did not arrive gives it an empty input,
// which it refuses: it never takes that for an empty password. Quiet, so
// that its "Password: " prompt stays out of the output.
constexpr std::string_view kAuthenticateScript =
    "printenv QZ_RABBITMQ_PASSWORD | rabbitmqctl -q authenticate_user quorvel";
constexpr std::string_view kChangeScript = "printenv QZ_RABBITMQ_PASSWORD | rabbitmqctl -q change_password quorvel";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The password, and the forms the commands carry it in, never leave this
// module inside a text.
std::string redacted(std::string text, std::string_view password) {
  if (password.empty()) return text;
  // psql quotes a literal holding a backslash as E'…', the backslashes
  // doubled too, and so echoes the statement in an error.
  const std::string literal = replace_all(std::string(password), "'", "''");
  for (const std::string& form : {replace_all(std::string(password), "'", "'\\''"), replace_all(literal, "\\", "\\\\"),
                                  literal, std::string(password)}) {
    text = replace_all(std::move(text), form, "[redacted]");
  }
  return text;
}

void log_start(const fs::path& data_dir, std::string_view message) { write_log(data_dir, "hub.start", message); }

std::string summary_of(const ExecResult& r) { return child_output_summary(r.stdout_text, r.stderr_text); }

std::string engine_text() {
  const std::optional<PinnedDockerEngine> engine = cached_engine_selection();
  if (!engine) return {};
  return fmt::format(" Docker engine: {} ({}) — {}.", engine_kind_json_name(engine->kind), engine->docker_host,
                     engine->reason);
}

PostgresProbeFailure kind_of(const PostgresProbe& probe) {
  return classify_postgres_probe_error(probe.result.stdout_text, probe.result.stderr_text);
}

// The password the containers get for `key`: the file read as Compose
// reads it (quotes, escapes, "$" references, " #" comments), which is what
// the Hub receives too. Nothing when the file has none, or when Compose's
// reading cannot be told from the file: that is logged, and the service's
// password is left alone rather than set to a value the Hub never gets.
std::optional<std::string> password_containers_get(const fs::path& env_file, const fs::path& data_dir,
                                                   std::string_view key, std::string_view service) {
  const EnvMap env = load_env_file(data_dir, env_file);
  if (!env_get(env, key)) return std::nullopt;
  std::optional<ComposeValue> read = compose_env_value(env, key);
  if (read && read->value && trim(*read->value).empty()) {
    // Compose then hands the containers the compose file's default instead.
    read->value.reset();
    read->undecided_because = "an empty value";
  }
  if (!read || !read->value) {
    log_start(data_dir, fmt::format("{} password sync skipped: Docker Compose reads {} in {} in a way Hub cannot "
                                    "follow ({}), so the {} password was left alone.",
                                    service, key, utf8_lossy(env_file.filename().native()),
                                    read ? read->undecided_because : std::string("no value"), service));
    return std::nullopt;
  }
  return std::move(read->value);
}

PinnedDockerEngine chosen_engine() { return cached_engine_selection().value_or(PinnedDockerEngine{}); }

// The database container this start made on a volume it then found not to
// be this folder's is removed again: left running, its labels would name
// this folder, and the volume's owner would be refused until this user
// stopped. Only one whose labels name this folder (made by this start,
// whose check found no other folder's containers) is removed; the volume
// stays as it is.
void leave_the_volume(const fs::path& data_dir) {
  const Result<ProcessOutput> labels = run_docker_command(
      docker_cli(), container_inspect_args(labelled_inspect_format(), {std::string(DATABASE_CONTAINER)}),
      {.time_limit = waits().docker_probe_limit});
  if (!labels.ok() || labels->timed_out || !labels->success()) return;
  const std::string line(trim(labels->stdout_text()));
  if (read_labelled_line(line, 0, data_dir).origin != LabelledOrigin::this_folder) return;
  const Result<ProcessOutput> removed = run_docker_command(docker_cli(), {"rm", "-f", std::string(DATABASE_CONTAINER)},
                                                           {.time_limit = waits().docker_probe_limit});
  if (removed.ok() && !removed->timed_out && removed->success()) {
    log_start(data_dir,
              fmt::format("Removed {} again; the volume {} was left as it is.", DATABASE_CONTAINER, DATABASE_VOLUME));
  }
}

// The start's refusal beside a database that is not this folder's.
Status not_this_folders_database(const fs::path& data_dir, std::string text) {
  Error refused = logged_failure(data_dir, "hub.start", text);
  leave_the_volume(data_dir);
  return refused;
}

// The database accepted this data folder's own password: a volume of the
// stack that carries no mark (made before volumes were marked) becomes
// this folder's. A mark that cannot be written now is written at a later
// start; one of another folder's found meanwhile refuses the start.
Status mark_database_as_this_folders(const fs::path& data_dir) {
  if (is_stack_dev_mode()) return ok_status();
  const StackVolumeMarks marks = mark_stack_volumes(data_dir);
  if (marks.foreign_folder) {
    return not_this_folders_database(data_dir,
                                     foreign_volumes_start_text(*marks.foreign_folder, marks.foreign, chosen_engine()));
  }
  if (!marks.answered) {
    log_start(data_dir, "Could not mark the stack's volumes as this data folder's; a later start marks them.");
  }
  return ok_status();
}

}  // namespace

DockerCommandRunner postgres_runner(std::string_view password) {
  return docker_runner_with_env({{std::string(POSTGRES_PASSWORD_VARIABLE), std::string(password)}});
}

ExecTarget postgres_target(std::string_view password) {
  return ExecTarget{.result_timeout = waits().postgres_exec_result_timeout,
                    .runner = postgres_runner(password),
                    .container = std::string(DATABASE_CONTAINER),
                    .passed_env = {std::string(POSTGRES_PASSWORD_VARIABLE)}};
}

PostgresProbe probe_postgres_in_db(ExecTarget& target) {
  PostgresProbe probe{.result = exec_in_container(target, {"bash", "-lc", std::string(POSTGRES_PROBE_COMMAND)}, "1")};
  probe.ok = probe.result.succeeded() && text_has_line(probe.result.stdout_text, "1");
  return probe;
}

PostgresProbe probe_postgres_from_network(const DockerCommandRunner& runner) {
  std::vector<std::string> networks;
  const Result<ProcessOutput> listed = runner(container_inspect_args(
      "{{range $name, $_ := .NetworkSettings.Networks}}{{println $name}}{{end}}", {std::string(DATABASE_CONTAINER)}));
  if (listed.ok() && listed->success()) {
    const std::string out = listed->stdout_text();
    std::string_view rest = out;
    while (true) {
      const std::size_t lf = rest.find('\n');
      if (const std::string_view name = trim(rest.substr(0, lf)); !name.empty()) networks.emplace_back(name);
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  if (networks.empty()) networks = {"qz-hub_internal", "qz-hub_network", "qz-os-hub_network"};

  std::optional<PostgresProbe> first_failure;
  for (const std::string& network : networks) {
    const Result<ProcessOutput> run =
        runner({"run", "--rm", "-e", std::string(POSTGRES_PASSWORD_VARIABLE), "--network", network, "postgres:14",
                "bash", "-lc", std::string(POSTGRES_PROBE_COMMAND)});
    PostgresProbe probe;
    if (!run.ok()) {
      probe.result.stderr_text = fmt::format("Failed to run network Postgres probe: {}", run.error());
    } else {
      probe.result = ExecResult{.stdout_text = trimmed_string(run->stdout_text()),
                                .stderr_text = trimmed_string(run->stderr_text()),
                                .exited = run->exit_code.has_value() && !run->timed_out,
                                .code = run->exit_code.value_or(0)};
      probe.ok = run->success();
    }
    if (probe.ok) return probe;
    if (!first_failure) first_failure = std::move(probe);
  }
  return *first_failure;
}

PostgresProbeFailure classify_postgres_probe_error(std::string_view out, std::string_view err) {
  std::string text(out);
  text += '\n';
  text += err;
  text = ascii_lower(text);
  if (text.find("password authentication failed") != std::string::npos) return PostgresProbeFailure::authentication;
  for (std::string_view needle :
       {"could not translate host name", "network not found", "could not connect to server", "no such host",
        "name or service not known", "connection refused", "temporary failure in name resolution"}) {
    if (text.find(needle) != std::string::npos) return PostgresProbeFailure::unreachable;
  }
  return PostgresProbeFailure::other;
}

bool rabbitmqctl_reads_password(std::string_view password) {
  // It reads one line and trims Unicode white space at both ends.
  return password.find('\n') == std::string_view::npos && trim(password).size() == password.size();
}

ExecTarget rabbitmq_target(std::string container, std::string_view password) {
  return ExecTarget{
      .result_timeout = waits().rabbitmq_exec_result_timeout,
      .runner = docker_runner_with_env({{std::string(RABBITMQ_PASSWORD_VARIABLE), std::string(password)}}),
      .container = std::move(container),
      .passed_env = {std::string(RABBITMQ_PASSWORD_VARIABLE)}};
}

bool rabbitmq_authenticate(ExecTarget& target) {
  return exec_in_container(target, {"sh", "-c", std::string(kAuthenticateScript)}, "Success").succeeded();
}

Status sync_postgres_password(const fs::path& env_file, const fs::path& data_dir) {
  const std::optional<std::string> password =
      password_containers_get(env_file, data_dir, "POSTGRES_PASSWORD", "Postgres");
  if (!password) return ok_status();

  ExecTarget target = postgres_target(*password);
  const PostgresProbe first = probe_postgres_in_db(target);
  if (first.ok ||
      (kind_of(first) != PostgresProbeFailure::authentication && probe_postgres_from_network(target.runner).ok)) {
    return mark_database_as_this_folders(data_dir);
  }

  // The role is re-keyed only in a database marked as this data folder's:
  // on an engine two users share, the volume may hold the other user's
  // data, and re-keying it would hand it to this user and lock the other
  // out. An unmarked one was made before volumes were marked; whose it is,
  // only the password it accepts tells (that start marks it). An engine
  // that cannot say re-keys nothing.
  if (!is_stack_dev_mode()) {
    const StackVolumeMarks marks = read_stack_volume_marks(data_dir);
    if (!marks.answered) {
      return logged_failure(data_dir, "hub.start",
                            "Postgres password sync failed. Hub could not tell which data folder made the database, "
                            "so its password was left alone: the engine did not say which data folder made the "
                            "stack's volumes.");
    }
    if (marks.foreign_folder) {
      return not_this_folders_database(
          data_dir, foreign_volumes_start_text(*marks.foreign_folder, marks.foreign, chosen_engine()));
    }
    if (!marks.unreadable.empty()) {
      return not_this_folders_database(
          data_dir,
          unreadable_marks_start_text(fmt::format("the mark in {} cannot be read", fmt::join(marks.unreadable, ", ")),
                                      chosen_engine()));
    }
    if (!marks.is_ours(DATABASE_VOLUME)) {
      return not_this_folders_database(data_dir, unmarked_database_start_text(chosen_engine()));
    }
  }

  log_start(data_dir, "Postgres TCP auth failed for configured password; syncing role password.");
  const ExecResult altered = exec_in_container(target, {"sh", "-c", std::string(kAlterScript)}, "ALTER ROLE");
  if (!altered.succeeded()) {
    return make_error(redacted(fmt::format("Postgres password sync failed. {}", summary_of(altered)), *password));
  }
  log_start(data_dir, "Synced Postgres role password to match env.");

  PostgresProbe last = probe_postgres_in_db(target);
  if (last.ok) return ok_status();
  for (int retry = 0; retry < 4; ++retry) {
    std::this_thread::sleep_for(waits().postgres_verify_retry);
    last = probe_postgres_in_db(target);
    if (last.ok) return ok_status();
    if (kind_of(last) == PostgresProbeFailure::authentication) break;
  }

  PostgresProbeFailure kind = kind_of(last);
  if (kind != PostgresProbeFailure::authentication) {
    PostgresProbe network = probe_postgres_from_network(target.runner);
    if (network.ok) return ok_status();
    if (!network.result.stdout_text.empty() || !network.result.stderr_text.empty()) {
      kind = kind_of(network);
      last = std::move(network);
    } else {
      kind = PostgresProbeFailure::other;
    }
  }

  const std::string engine = engine_text();
  const std::string summary = summary_of(last.result);
  switch (kind) {
    case PostgresProbeFailure::authentication:
      return make_error(
          redacted(fmt::format("Postgres password sync did not restore TCP authentication for user quorvel.{} {}",
                               engine, summary),
                   *password));
    case PostgresProbeFailure::unreachable:
      log_start(data_dir,
                redacted(fmt::format("Postgres TCP probe could not reach qz-hub-db on the selected Docker engine "
                                     "(network/DNS), not an auth failure.{} {} Starting the Hub anyway.",
                                     engine, summary),
                         *password));
      return ok_status();
    case PostgresProbeFailure::other:
      break;
  }
  log_start(data_dir,
            redacted(fmt::format("Postgres TCP probe failed after password sync.{} {} Starting the Hub anyway.", engine,
                                 summary),
                     *password));
  return ok_status();
}

Status sync_rabbitmq_password(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  const std::optional<std::string> password =
      password_containers_get(env_file, data_dir, "RABBITMQ_PASSWORD", "RabbitMQ");
  if (!password) return ok_status();
  if (!rabbitmqctl_reads_password(*password)) {
    log_start(data_dir, fmt::format("RabbitMQ password sync skipped: RABBITMQ_PASSWORD in {} begins or ends with white "
                                    "space or holds a line break, which rabbitmqctl cannot read from its standard "
                                    "input, and Hub never puts a password on a command line; so the RabbitMQ "
                                    "password was left alone.",
                                    utf8_lossy(env_file.filename().native())));
    return ok_status();
  }

  const auto queue_container = [] {
    return resolve_container_name(QUEUE_CONTAINER_NAMES).value_or(std::string(QUEUE_CONTAINER_NAMES.first));
  };
  const std::string container = queue_container();
  const Result<ProcessOutput> running = run_docker(container_inspect_args("{{.State.Running}}", {container}));
  if (!running.ok() || !running->success() || trim(running->stdout_text()) != "true") return ok_status();

  ExecTarget target = rabbitmq_target(container, *password);
  if (rabbitmq_authenticate(target)) return ok_status();

  log_start(data_dir, "RabbitMQ auth failed for configured password; syncing broker password.");
  const ExecResult changed = exec_via_result_files(target, {"sh", "-c", std::string(kChangeScript)});
  if (changed.succeeded()) {
    log_start(data_dir, "RabbitMQ password synced via rabbitmqctl change_password.");
    if (rabbitmq_authenticate(target)) return ok_status();
  } else {
    log_start(data_dir, redacted(fmt::format("rabbitmqctl change_password failed: {}",
                                             child_output_summary("", changed.stderr_text)),
                                 *password));
  }

  log_start(data_dir, fmt::format("Recreating {} so RABBITMQ_DEFAULT_PASS matches .env (no durable queue volume).",
                                  kQueueService));
  const Result<ProcessOutput> recreated = run_compose(
      compose_command(compose_file, env_file, {"up", "-d", "--force-recreate", std::string(kQueueService)}));
  if (!recreated.ok()) return with_context("Failed to recreate RabbitMQ queue", recreated.error_value());
  if (!recreated->success()) {
    std::string text = redacted(fmt::format("Failed to recreate {}: {}", kQueueService,
                                            child_output_summary(recreated->stdout_text(), recreated->stderr_text())),
                                *password);
    const ErrorKind kind = compose_failure_kind(text);
    return make_error(std::move(text), kind);
  }
  if (Status healthy = wait_for_healthy(
          {std::string(QUEUE_CONTAINER_NAMES.first), std::string(QUEUE_CONTAINER_NAMES.second)}, QUEUE_LABEL);
      !healthy.ok()) {
    return healthy;
  }

  ExecTarget fresh = rabbitmq_target(queue_container(), *password);
  if (rabbitmq_authenticate(fresh)) return ok_status();
  return make_error("RabbitMQ password sync/recreate did not restore authentication for user quorvel.");
}

}  // namespace qz
