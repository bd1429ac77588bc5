// The one form of every `docker compose` call against the Hub stack, and the
// image pull that a start applying a changed configuration runs first.
//
//   ENV_FILE=<env file, trimmed> docker compose --env-file <env file>
//       --project-name qz-hub -f <compose file> <verb> <arguments…>
//
// The client, its search path and engine are those of docker_cli(). No
// compose run has a time limit of its own, except those of
// compose_take_down.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/docker/docker_program.h"
#include "core/util/process.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view COMPOSE_PROJECT_NAME = "qz-hub";
// In the Hub data folder: the anonymous volumes a stop noted and has not
// seen removed, one name a line (compose_take_down).
inline constexpr std::string_view NOTED_VOLUMES_FILE = ".stop-volumes";

// A prepared compose run: the Docker command (with ENV_FILE among its
// environment edits) and the whole argument list.
struct ComposeCommand {
  DockerCommand docker;
  std::vector<std::string> args;
};

// `verb_and_args` follow the fixed options, e.g. {"up", "-d", "qz-hub-db"}.
// The two paths are passed with invalid UTF-8 replaced and untrimmed;
// ENV_FILE carries the environment file as path_arg gives it (trimmed).
ComposeCommand compose_command(const fs::path& compose_file, const fs::path& env_file,
                               const std::vector<std::string>& verb_and_args);

// Runs the command with empty standard input, both streams captured. Run
// by a start that must give up (stack_work.h: a stop began), the call is
// cut off (`cancelled`): a `compose up` that ends after the stop's `down`
// would bring the stack back.
Result<ProcessOutput> run_compose(const ComposeCommand& command);

// Takes the stack down: `compose rm --stop --force --volumes` first, whose
// outcome is not looked at, so that the anonymous volumes the stack's
// containers got from their images (the broker's data folder) go with
// them, then `compose down --remove-orphans`, whose run is the answer.
// `down` alone leaves those volumes behind, and `down --volumes` would
// also remove the named ones (the database's); `rm --volumes` removes only
// anonymous volumes. An anonymous volume that compose handed on to a
// recreated container is in use by name to the engine, so the volumes of
// anonymous-looking names (64 hexadecimal digits) the stack's containers
// had beforehand (`docker ps -a --no-trunc --format {{.Mounts}}`) are
// removed by name after `down`, at most 100 in one `volume rm`, but only
// those the engine reports as anonymous (`docker volume ls` shows them with
// the label com.docker.volume.anonymous; an engine older than 23.0, which
// labels none, shows them without labels, and then the compose file must
// not name them). Neither a volume of the compose file nor a user's named
// one is ever removed. The names are noted in NOTED_VOLUMES_FILE of
// hub_data_dir() (replaced whole) before `rm`, and a stop also removes
// those an earlier one noted: a stop cut off after its containers went
// (the app ended, the engine stopped answering) leaves them to the next.
// The record keeps only what the engine did not remove, and goes when
// nothing is left; an engine that does not list its volumes leaves it as
// it is. `rm` and `down` are bounded by
// waits().stack_down_limit, each listing and removal by
// waits().docker_probe_limit; a removal that does not answer ends the
// removals. A `down` killed at its bound answers with `timed_out` set.
Result<ProcessOutput> compose_take_down(const fs::path& compose_file, const fs::path& env_file);

// A finished run's exit status as a decimal number, or "None" when a signal
// ended it.
std::string exit_code_text(const ProcessOutput& output);

// The trimmed text contains "no such file or directory" and "compose": how
// the Docker client says that the compose file it was given is not there.
bool is_compose_missing_error(std::string_view text);

// The text says, in the words the Docker client and Compose print, that a
// network peer could not be reached: the registry of an image pull, its
// name server, a proxy, or the engine itself ("dial tcp …", "connection
// refused", "no such host", "i/o timeout", "TLS handshake timeout", …).
// Exact case, as the client prints them.
bool is_unreachable_network_error(std::string_view text);

// The kind of a start step's failure whose text carries a compose run's
// output: transient when the compose file is missing (at first launch
// desktop setup may still be copying it, and the next automatic start finds
// it there) or when a network or registry could not be reached (the network
// comes back without the user); any other failure is ErrorKind::other.
ErrorKind compose_failure_kind(std::string_view failure_text);

// `compose pull` of every service of the project, logged under "hub.start"
// in the desktop log below `data_dir`. Fails with "Failed to run docker
// compose pull: …" when the client cannot start, or "docker compose pull
// failed. …" / "… failed with exit code N" (N may be "None").
Status pull_stack_images(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir);

}  // namespace qz
