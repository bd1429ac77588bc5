// The lowest layer of every Docker client run: which `docker` program runs,
// how the child's search path is widened, which engine address the
// environment forces, and the bare form of a client run against one given
// engine. The engine chosen for the stack is added on top of this by
// docker_cli.h; engine discovery uses this layer directly because it must
// talk to one given engine without triggering a choice.
//
// docker_install_dirs is this module's own step, declared here only so that its
// tests reach it alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/process.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// The folders Docker installs its client into, in the order they are put in
// front of the child's PATH and tried as fixed locations ("<folder>/docker").
inline constexpr std::string_view DOCKER_SEARCH_PATH_PREFIX =
    "/usr/local/bin:/opt/homebrew/bin:/Applications/Docker.app/Contents/Resources/bin";

// The folders of DOCKER_SEARCH_PATH_PREFIX, or those set for testing.
std::vector<fs::path> docker_install_dirs();

// Replaces the install folders for this process (tests only): this machine
// has a real client in /usr/local/bin, which a test must never run by
// accident. nullopt restores the real folders. An empty list means no fixed
// locations and no widening of PATH.
void set_docker_install_dirs_for_testing(std::optional<std::vector<fs::path>> dirs);

// Forgets the program found, so that the next run looks it up again (tests
// only; the sandbox calls it).
void reset_docker_program_lookup_for_testing();

// A prepared Docker client run: the program and the changes to the child's
// environment. Callers add the arguments and the way to run it.
struct DockerCommand {
  std::string program;
  EnvEdits env;
};

// Runs the command with `args`. The command's environment edits come first,
// so that edits in `options.env` override them.
Result<ProcessOutput> run_docker_command(const DockerCommand& command, const std::vector<std::string>& args,
                                         ProcessOptions options = {});

// The program to run as `docker`: the first non-blank line printed by
// `which docker` (run with our own PATH), else the first fixed location that
// exists, else "docker". Looked up once per process run and remembered,
// "docker" included. Never fails.
std::string locate_docker();

// The client for one given engine: the program found by `which` alone (else
// "docker"; the same single `which` run as locate_docker's), PATH widened as
// for every Docker run, and DOCKER_HOST set to `host` when given (left as
// inherited otherwise).
DockerCommand docker_cli_for_host(const std::optional<std::string>& host);

// The child's PATH: the install folders, a colon and our PATH; nothing when
// our PATH is unset or not valid UTF-8 (the child then inherits it as is).
std::optional<std::string> widened_search_path();

// Standard output (lossy UTF-8, untrimmed) of the client run with `args`
// against `host` (or the inherited engine when none is given), when it
// started and exited with status 0 within waits().docker_probe_limit;
// nothing otherwise.
std::optional<std::string> command_stdout(const std::optional<std::string>& host, const std::vector<std::string>& args);

// The engine address the environment forces: QZ_HUB_DOCKER_HOST, else
// DOCKER_HOST, each trimmed and counted only when valid UTF-8 and not blank.
std::optional<std::string> docker_host_override();

}  // namespace qz
