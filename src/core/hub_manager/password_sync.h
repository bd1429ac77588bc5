// Keeping the running database and broker on the passwords of the stack's
// environment file (POSTGRES_PASSWORD, RABBITMQ_PASSWORD), which the Hub
// backend connects with. Each start checks whether the file's password is
// accepted and, when it is not, sets the service's password to it, with
// heavier fallbacks after that.
//
// No password is ever on a command line, which every local user can read
// while the command runs (the Docker client's, and the program's inside the
// container): the Docker client gets it in its environment and hands it on
// with `-e NAME`, and in the container psql reads PGPASSWORD itself and
// rabbitmqctl reads the password from its standard input. Passwords are
// never logged, and texts returned or logged here have them replaced by
// "[redacted]" should a command ever echo one.
//
// POSTGRES_PROBE_COMMAND, postgres_runner, postgres_target,
// probe_postgres_in_db, probe_postgres_from_network,
// classify_postgres_probe_error, rabbitmqctl_reads_password,
// rabbitmq_target and rabbitmq_authenticate are this module's own steps,
// declared here only so that its tests reach them alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/docker/docker_cli.h"
#include "core/hub_manager/container_exec.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// The accounts, as the commands here spell them: the role "quorvel" of the
// database "quorveldb" on port 6543, and the broker user "quorvel".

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

// The variables the containers find the passwords in.
inline constexpr std::string_view POSTGRES_PASSWORD_VARIABLE = "PGPASSWORD";
inline constexpr std::string_view RABBITMQ_PASSWORD_VARIABLE = "QZ_RABBITMQ_PASSWORD";

// The database probe, run by `bash -lc`; psql takes the password from
// PGPASSWORD.
inline constexpr std::string_view POSTGRES_PROBE_COMMAND =
    "psql -h qz-hub-db -p 6543 -U quorvel -d quorveldb -qt -c 'SELECT 1'";

// run_docker with PGPASSWORD set to `password` in the client's environment.
DockerCommandRunner postgres_runner(std::string_view password);

// The database container, every command getting `password` as PGPASSWORD;
// results by file time out after waits().postgres_exec_result_timeout.
ExecTarget postgres_target(std::string_view password);

// `bash -lc POSTGRES_PROBE_COMMAND` in the target (from postgres_target);
// ok when it succeeded and printed the line "1".
PostgresProbe probe_postgres_in_db(ExecTarget& target);

// The probe from a throwaway "postgres:14" container on each of the database
// container's networks in turn (else the stack's known network names); ok
// on the first that exits 0, else the first network's failure. The runner
// gives the client PGPASSWORD (postgres_runner).
PostgresProbe probe_postgres_from_network(const DockerCommandRunner& runner);

PostgresProbeFailure classify_postgres_probe_error(std::string_view out, std::string_view err);

// Whether rabbitmqctl, reading the password from its standard input, reads
// exactly `password`: it takes one line and trims white space at both ends.
bool rabbitmqctl_reads_password(std::string_view password);

// The broker container `container`, every command getting `password` as
// QZ_RABBITMQ_PASSWORD; results by file time out after
// waits().rabbitmq_exec_result_timeout.
ExecTarget rabbitmq_target(std::string container, std::string_view password);

// `rabbitmqctl authenticate_user quorvel` in the target (from
// rabbitmq_target), the password on its standard input (expected line
// "Success"); true when it succeeded.
bool rabbitmq_authenticate(ExecTarget& target);

// Makes the database accept POSTGRES_PASSWORD of the environment (the data
// folder's ".env" overlaid by `env_file`), logging under "hub.start". Fails
// when the role change fails or the password is still refused after it; a
// database that cannot be reached afterwards is logged and is a success.
Status sync_postgres_password(const fs::path& env_file, const fs::path& data_dir);

// Makes a running broker accept RABBITMQ_PASSWORD: `rabbitmqctl
// change_password`, else recreating the broker container through compose
// and waiting for it to be healthy. Fails when the recreate cannot run or
// fails, the broker does not become healthy, or the password is still
// refused after the recreate. A password that rabbitmqctl cannot read from
// its standard input (see rabbitmqctl_reads_password) is left alone, and
// that is logged: it would have to go on a command line.
Status sync_rabbitmq_password(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir);

}  // namespace qz
