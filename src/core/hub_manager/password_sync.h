// Keeping the running database and broker on the passwords of the stack's
// environment file (POSTGRES_PASSWORD, RABBITMQ_PASSWORD), which the Hub
// backend connects with. Each start checks whether the file's password is
// accepted and, when it is not, sets the service's password to it, with
// heavier fallbacks after that.
//
// The passwords travel only inside the container commands that use them:
// they are never logged, and texts returned or logged here have them
// replaced by "[redacted]" should a command ever echo one.
//
// postgres_probe_command, postgres_alter_statement, probe_postgres_in_db,
// probe_postgres_from_network, classify_postgres_probe_error and
// rabbitmq_authenticate are this module's own steps, declared here only so that
// its tests reach them alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/docker/docker_cli.h"
#include "core/hub_manager/container_exec.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view POSTGRES_ROLE = "quorvel";
inline constexpr std::string_view POSTGRES_DATABASE = "quorveldb";
inline constexpr std::string_view RABBITMQ_USER = "quorvel";

// One probe of the database with a password.
struct PostgresProbe {
  ExecResult result{};
  bool ok = false;
};

enum class PostgresProbeFailure {
  authentication,  // the server refused the password
  unreachable,     // the name did not resolve or no connection was made
  other,
};

// "PGPASSWORD='<password>' psql -h qz-hub-db -p 6543 -U quorvel -d quorveldb
// -qt -c 'SELECT 1'", every "'" of the password written as "'\''".
std::string postgres_probe_command(std::string_view password);

// "ALTER USER quorvel WITH PASSWORD '<password>';", every "'" doubled.
std::string postgres_alter_statement(std::string_view password);

// `bash -lc <probe command>` in the database container; ok when it
// succeeded and printed the line "1".
PostgresProbe probe_postgres_in_db(ExecTarget& target, std::string_view password);

// The probe from a throwaway "postgres:14" container on each of the database
// container's networks in turn (else the stack's known network names); ok
// on the first that exits 0, else the first network's failure.
PostgresProbe probe_postgres_from_network(const DockerCommandRunner& runner, std::string_view password);

PostgresProbeFailure classify_postgres_probe_error(std::string_view out, std::string_view err);

// `rabbitmqctl authenticate_user quorvel <password>` in the broker container
// (expected line "Success"); true when it succeeded.
bool rabbitmq_authenticate(ExecTarget& target, std::string_view password);

// Makes the database accept POSTGRES_PASSWORD of the environment (the data
// folder's ".env" overlaid by `env_file`), logging under "hub.start". Fails
// when the role change fails or the password is still refused after it; a
// database that cannot be reached afterwards is logged and is a success.
Status sync_postgres_password(const fs::path& env_file, const fs::path& data_dir);

// Makes a running broker accept RABBITMQ_PASSWORD: `rabbitmqctl
// change_password`, else recreating the broker container through compose
// and waiting for it to be healthy. Fails when the recreate cannot run or
// fails, the broker does not become healthy, or the password is still
// refused after the recreate.
Status sync_rabbitmq_password(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir);

}  // namespace qz
