#include "core/docker/docker_program.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/platform/build_config.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

std::mutex install_dirs_mutex;
std::optional<std::vector<fs::path>>& install_dirs_override() {
  static std::optional<std::vector<fs::path>> dirs;
  return dirs;
}

// The program is looked up once per run: a start with no client at all
// makes a dozen Docker calls before it fails, and each would run `which`
// again. Remembering "not found" costs nothing later: the bare name
// "docker" is then resolved against the child's widened PATH at every run,
// so a client installed meanwhile is still found.
struct ProgramLookup {
  std::optional<std::optional<std::string>> which;  // outer: not asked yet
  std::optional<std::string> located;
};
std::mutex lookup_mutex;
ProgramLookup& lookup() {
  static ProgramLookup cached;
  return cached;
}

std::vector<fs::path> split_search_path(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, ':');
  return {parts.begin(), parts.end()};
}

// The first non-blank line printed by `which docker`. `which` gets our own
// environment: the lookup must see the PATH the user gave us, not the
// widened one.
std::optional<std::string> run_which_docker() {
  Result<ProcessOutput> out = run_process("which", {"docker"}, {.time_limit = waits().program_lookup_limit});
  if (!out.ok() || !out->success()) return std::nullopt;
  const std::string text = out->stdout_text();
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// run_which_docker, once per run; the caller holds lookup_mutex.
const std::optional<std::string>& which_docker_locked() {
  ProgramLookup& cached = lookup();
  if (!cached.which) cached.which = run_which_docker();
  return *cached.which;
}

std::optional<std::string> which_docker() {
  std::lock_guard<std::mutex> lock(lookup_mutex);
  return which_docker_locked();
}

std::optional<std::string> valid_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<fs::path> docker_install_dirs() {
  {
    std::lock_guard<std::mutex> lock(install_dirs_mutex);
    if (install_dirs_override()) return *install_dirs_override();
  }
#if QZ_TEST_SEAMS
  // Tests of the built executable move the folders away from the client
  // this machine has installed there.
  if (const char* moved = std::getenv("QZ_TEST_DOCKER_INSTALL_DIRS")) return split_search_path(moved);
#endif
  return split_search_path(DOCKER_SEARCH_PATH_PREFIX);
}

void set_docker_install_dirs_for_testing(std::optional<std::vector<fs::path>> dirs) {
  {
    std::lock_guard<std::mutex> lock(install_dirs_mutex);
    install_dirs_override() = std::move(dirs);
  }
  // The fixed locations moved: a program found there before no longer counts.
  reset_docker_program_lookup_for_testing();
}

void reset_docker_program_lookup_for_testing() {
  std::lock_guard<std::mutex> lock(lookup_mutex);
  lookup() = ProgramLookup{};
}

Result<ProcessOutput> run_docker_command(const DockerCommand& command, const std::vector<std::string>& args,
                                         ProcessOptions options) {
  EnvEdits env = command.env;
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = std::move(env);
  return run_process(command.program, args, options);
}

std::string locate_docker() {
  std::lock_guard<std::mutex> lock(lookup_mutex);
  ProgramLookup& cached = lookup();
  if (cached.located) return *cached.located;
  cached.located = [] {
    if (const std::optional<std::string>& found = which_docker_locked()) return *found;
    for (const fs::path& dir : docker_install_dirs()) {
      const fs::path candidate = dir / "docker";
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0) return candidate.string();
    }
    return std::string("docker");
  }();
  return *cached.located;
}

std::optional<std::string> widened_search_path() {
  const std::optional<std::string> path = valid_env("PATH");
  if (!path) return std::nullopt;
  std::string prefix;
  for (const fs::path& dir : docker_install_dirs()) {
    prefix += dir.string();
    prefix += ':';
  }
  return prefix + *path;
}

DockerCommand docker_cli_for_host(const std::optional<std::string>& host) {
  DockerCommand command{.program = which_docker().value_or("docker"), .env = {}};
  if (std::optional<std::string> path = widened_search_path()) command.env.emplace_back("PATH", std::move(*path));
  if (host) command.env.emplace_back("DOCKER_HOST", *host);
  return command;
}

std::optional<std::string> command_stdout(const std::optional<std::string>& host,
                                          const std::vector<std::string>& args) {
  Result<ProcessOutput> out =
      run_docker_command(docker_cli_for_host(host), args, {.time_limit = waits().docker_probe_limit});
  if (!out.ok() || !out->success()) return std::nullopt;
  return out->stdout_text();
}

std::optional<std::string> docker_host_override() {
  for (const char* name : {"QZ_HUB_DOCKER_HOST", "DOCKER_HOST"}) {
    const std::optional<std::string> value = valid_env(name);
    if (!value) continue;
    const std::string_view trimmed = trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace qz
