// The Docker command of the stack: every run of the Docker client that acts
// on the Hub's engine is built here. The program and search path come from
// docker_program.h; the engine is this process's choice, the one the
// environment forces, a fresh choice, or the pinned one, in that order.
//
// No run started here has a time limit of its own; callers that need a bound
// pass one (run_docker_command with ProcessOptions::time_limit).
//
// resolve_docker_host and socket_path_of_host are this module's own steps,
// declared here only so that its tests (and a benchmark) reach them alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/docker/docker_program.h"
#include "core/util/process.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_DOCKER_SOCKET = "/var/run/docker.sock";

// One client run from its arguments to its finished output, or the error
// that kept it from starting.
using DockerCommandRunner = std::function<Result<ProcessOutput>(const std::vector<std::string>& args)>;

// The client for the stack's engine: the located program (looked up anew at
// each call), PATH widened, DOCKER_HOST set to resolve_docker_host() when that
// gives one. May choose the engine (and so run Docker) on first use.
DockerCommand docker_cli();

// Runs docker_cli() with `args`, empty standard input, both streams captured.
Result<ProcessOutput> run_docker(const std::vector<std::string>& args);

// A runner like run_docker whose client also has `env` in its environment.
// This is how a secret reaches a container: the arguments name it
// (`docker exec -e NAME`) and only the client's environment, which other
// users cannot read, holds its value. A command line can be read by every
// local user while the command runs.
DockerCommandRunner docker_runner_with_env(EnvEdits env);

// The engine address for the stack's Docker runs: this process's selection,
// else the environment's override, else a fresh selection in the Hub data
// folder, else the pinned engine; nothing when none gives one (the client
// then uses its own defaults). Never fails.
std::optional<std::string> resolve_docker_host();

// The host path of the engine's socket: the trimmed rest of a "unix://"
// address, else DEFAULT_DOCKER_SOCKET (no address, another scheme, or an
// empty rest).
fs::path docker_socket_path();

// The socket path of an address, as docker_socket_path reads it.
fs::path socket_path_of_host(const std::optional<std::string>& host);

}  // namespace qz
