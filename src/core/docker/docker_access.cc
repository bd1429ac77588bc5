/*
 * Works out whether the Docker daemon can be used and which user and group ids go with its socket.
 * docker_info_check runs `docker info`, has classify_docker_info_run turn the result into a state,
 * and keeps the answer in one process-wide cache behind a mutex, tied to the engine asked.
 * docker_available reads through that cache, while engine_is_rootless and the id functions start
 * commands anew on each call. probe_docker_socket_ids asks a throwaway container first, then falls
 * back on signs of Docker Desktop and on docker_group_gid.
 */
#include "core/docker/docker_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_cli.h"
#include "core/docker/docker_engine.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

// DOCKER_INFO_CACHE: the moment of the last completed check, the engine it
// asked and its outcome.
struct KeptAccess {
  // Taken once the run has ended, so the time `docker info` itself needed does not count towards
  // the entry's age.
  SteadyTime at;
  // None while no engine was settled. Two empty optionals compare equal, so such an answer is
  // reused until an engine is settled or the entry expires.
  std::optional<std::string> engine;
  DockerAccess access;
};
struct InfoCache {
  std::mutex mutex;
  std::optional<KeptAccess> value;
};

// The engine the stack's Docker command asks, as far as this process has
// settled it, without asking anything to find out: its chosen engine, else
// the one the environment forces, else none yet.
std::optional<std::string> settled_engine() {
  // docker_info_check calls this with the cache mutex held, and std::mutex is not recursive:
  // nothing reached from here may call docker_info_check.
  if (std::optional<PinnedDockerEngine> chosen = cached_engine_selection()) return chosen->docker_host;
  return docker_host_override();
}

InfoCache& docker_info_cache() {
  static InfoCache c;
  return c;
}

// The group of a Docker socket nobody could tell us about.
constexpr std::uint32_t kFallbackDockerGid = 973;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// ASCII digits with at most one leading "+", fitting 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars accepts no sign for an unsigned type, so one "+" is dropped by hand: "+5" gives 5,
  // while "++5" and "-5" give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses trailing text such as "998x"; the error code refuses 4294967296, one
  // more than 32 bits hold.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Joins both streams, standard error first, so that the classifier finds a message whichever one
// the client wrote it to.
std::string info_output_text(const ProcessOutput& out) {
  const std::string err = trimmed_string(out.stderr_text());
  const std::string std_out = trimmed_string(out.stdout_text());
  if (!err.empty() && !std_out.empty()) return err + "\n" + std_out;
  return err.empty() ? std_out : err;
}

// The engine answered: `docker info` prints its version under "Server:".
// An older client that could not reach it exits 0 too, with an error there.
bool reports_server(std::string_view std_out) {
  for (;;) {
    const std::size_t lf = std_out.find('\n');
    // On the last line lf is npos and substr takes all that is left, so a final line without a
    // line feed is still tested before the loop ends.
    if (trim(std_out.substr(0, lf)).starts_with("Server Version:")) return true;
    if (lf == std::string_view::npos) return false;
    std_out.remove_prefix(lf + 1);
  }
}

std::optional<std::string> warning_of(const ProcessOutput& out) {
  std::string err = trimmed_string(out.stderr_text());
  if (err.empty()) return std::nullopt;
  return err;
}

std::optional<std::uint32_t> getent_docker_gid() {
  Result<ProcessOutput> out = run_process("getent", {"group", "docker"}, {.time_limit = waits().program_lookup_limit});
  if (!out.ok() || !out->success()) return std::nullopt;
  const std::string text = out->stdout_text();
  std::string_view rest = text;
  // Skips the name and password fields: "docker:x:998:" becomes "998:", and the text before the
  // next colon is the gid.
  for (int piece = 0; piece < 2; ++piece) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
  return parse_u32(trim(rest.substr(0, rest.find(':'))));
}

DockerSocketIds own_ids(std::uint32_t docker_gid) {
  return DockerSocketIds{.container_uid = ::getuid(), .container_gid = ::getgid(), .docker_gid = docker_gid};
}

// The container runs as root here, but docker_gid still comes from the host's lookup, not from the
// ids seen inside a container.
DockerSocketIds root_ids() {
  return DockerSocketIds{.container_uid = 0, .container_gid = 0, .docker_gid = docker_group_gid()};
}

}  // namespace

std::string_view docker_access_state_name(DockerAccessState state) {
  switch (state) {
    case DockerAccessState::available:
      return "available";
    case DockerAccessState::permission_denied:
      return "permission_denied";
    case DockerAccessState::daemon_unavailable:
      return "daemon_unavailable";
    case DockerAccessState::not_installed:
      return "not_installed";
    case DockerAccessState::error:
      // Shares the return after the switch. With no default label, compilers can warn when a new
      // state is left out.
      break;
  }
  return "error";
}

nlohmann::ordered_json docker_access_json(const DockerAccess& access) {
  nlohmann::ordered_json j;
  j["state"] = docker_access_state_name(access.state);
  // The key is present even without a detail, as null.
  j["detail"] = access.detail ? nlohmann::ordered_json(*access.detail) : nlohmann::ordered_json(nullptr);
  return j;
}

// The order of the tests decides: a text with both "error during connect" and "access is denied"
// is daemon_unavailable, because the daemon phrases are tried first. The phrases must be in lower
// case, as they are sought in a lowered copy; the detail keeps the text's own case.
DockerAccess classify_docker_access_error(std::string_view text, std::optional<int> exit_code) {
  const std::string lower = ascii_lower(text);
  const auto detail_or = [&](std::string fallback) { return text.empty() ? std::move(fallback) : std::string(text); };

  // A missing file or a timeout counts only next to a Docker pipe's name, since those system
  // messages alone could concern anything. The third spelling is the pipe path percent-encoded,
  // after lowering.
  const bool pipe_failure = contains_any(lower, {"//./pipe/docker", R"(\\.\pipe\docker)", "%2f%2f.%2fpipe%2fdocker"}) &&
                            contains_any(lower, {"the system cannot find the file specified", "the pipe has been ended",
                                                 "the semaphore timeout period has expired"});
  if (pipe_failure || contains_any(lower, {"cannot connect to the docker daemon", "is the docker daemon running",
                                           "error during connect", "connection refused", "context deadline exceeded",
                                           "this error may indicate that the docker daemon is not running"})) {
    return {DockerAccessState::daemon_unavailable, detail_or("Docker is installed, but the daemon is not ready yet.")};
  }
  if (contains_any(lower, {"permission denied", "got permission denied", "permission denied while trying to connect",
                           "dial unix /var/run/docker.sock: connect: permission denied", "access is denied",
                           "must be run with elevated privileges", "requested operation requires elevation"})) {
    return {DockerAccessState::permission_denied,
            detail_or("Docker is installed, but this user cannot access the Docker daemon yet.")};
  }
  return {DockerAccessState::error,
          detail_or(fmt::format("docker info failed with exit code {}",
                                exit_code ? std::to_string(*exit_code) : std::string("None")))};
}

DockerAccess classify_docker_info_run(const Result<ProcessOutput>& run) {
  if (!run.ok()) {
    // A failed start carries only text, so a missing program is recognised by comparing it with
    // the system's message for ENOENT.
    if (run.error() == errno_text(ENOENT)) {
      return {DockerAccessState::not_installed, "Docker CLI was not found on PATH."};
    }
    return {DockerAccessState::error, fmt::format("Failed to run docker info: {}", run.error())};
  }
  if (run->timed_out) {
    // A daemon that takes the connection and never answers is not ready, as
    // far as anyone waiting on it can tell.
    const auto limit = std::chrono::ceil<std::chrono::seconds>(waits().docker_access_check_limit).count();
    // The limit is rounded up to whole seconds, so 1500 ms reads as 2 s and a limit below a second
    // never as 0 s.
    return {DockerAccessState::daemon_unavailable,
            fmt::format("docker info did not finish within {} s; the Docker daemon is not responding.", limit)};
  }
  const std::string text = info_output_text(*run);
  if (run->exit_code == 0) {
    const DockerAccess available{DockerAccessState::available, std::nullopt, warning_of(*run)};
    if (reports_server(run->stdout_text())) return available;
    DockerAccess access = classify_docker_access_error(text, 0);
    // With exit 0, only a recognised failure phrase overrules success. Output that merely lacks
    // the version line ends up as error in the classifier and is still reported as available.
    if (access.state == DockerAccessState::error) return available;
    return access;
  }
  return classify_docker_access_error(text, run->exit_code);
}

DockerAccess docker_info_check() {
  InfoCache& cache = docker_info_cache();
  {
    // Held for the lookup only, not during the run, so a slow daemon does not block other callers
    // on the mutex. Callers that miss together each run the command, and the last to finish sets
    // the entry.
    std::lock_guard<std::mutex> lock(cache.mutex);
    // An answer vouches for the engine it came from: once a start has
    // chosen another, it says nothing of the one asked now.
    if (cache.value && steady_now() - cache.value->at < waits().docker_info_cache &&
        cache.value->engine == settled_engine()) {
      return cache.value->access;
    }
  }
  DockerAccess access = classify_docker_info_run(
      run_docker_command(docker_cli(), {"info"}, {.time_limit = waits().docker_access_check_limit}));
  // Read after the run, which may have chosen the engine it asked.
  std::optional<std::string> engine = settled_engine();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Failures are kept as well as successes, so a daemon that has just come up may be reported as
  // down until the entry expires.
  cache.value = KeptAccess{.at = steady_now(), .engine = std::move(engine), .access = access};
  return access;
}

bool docker_available() { return docker_info_check().state == DockerAccessState::available; }

// False means "not known to be rootless": a failed run, a non-zero exit and unreadable output all
// give it.
bool engine_is_rootless() {
  const Result<ProcessOutput> run = run_docker_command(docker_cli(), {"info", "--format", "{{json .SecurityOptions}}"},
                                                       {.time_limit = waits().docker_access_check_limit});
  if (!run.ok() || !run->success()) return false;
  // With exceptions turned off, bad JSON yields a discarded value, which the array check below
  // rejects.
  const nlohmann::json options = nlohmann::json::parse(run->stdout_text(), nullptr, false);
  if (!options.is_array()) return false;
  for (const nlohmann::json& option : options) {
    if (!option.is_string()) continue;
    // "name=rootless" alone, or with further ",key=value" pieces.
    const std::string text = option.get<std::string>();
    // The comma keeps a longer name that merely begins with "rootless" from matching.
    if (text == "name=rootless" || text.starts_with("name=rootless,")) return true;
  }
  return false;
}

// Drops only what is stored now; a check still running will store its answer afterwards.
void reset_docker_info_cache_for_testing() {
  InfoCache& cache = docker_info_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.value.reset();
}

bool any_hub_container_running() {
  return resolve_container_name(HUB_CONTAINER_NAMES).has_value() ||
         resolve_container_name(QUEUE_CONTAINER_NAMES).has_value();
}

std::uint32_t docker_group_gid() {
  if (std::optional<std::uint32_t> gid = getent_docker_gid()) return *gid;
  struct stat st;
  // stat follows symbolic links, so a linked socket path gives the group of the socket itself.
  if (::stat(docker_socket_path().c_str(), &st) == 0) return st.st_gid;
  return kFallbackDockerGid;
}

DockerSocketIds probe_docker_socket_ids() {
  const std::string volume = path_arg(docker_socket_path()) + ":/var/run/docker.sock:ro";
  // `docker run` fetches the image when it is absent, and that time counts against the limit too.
  Result<ProcessOutput> out = run_docker_command(
      docker_cli(), {"run", "--rm", "-v", volume, "alpine", "stat", "-c", "%u:%g", "/var/run/docker.sock"},
      {.time_limit = waits().docker_socket_probe_limit});
  if (out.ok() && out->success()) {
    const std::string text = trimmed_string(out->stdout_text());
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
      const std::optional<std::uint32_t> uid = parse_u32(std::string_view(text).substr(0, colon));
      const std::optional<std::uint32_t> gid = parse_u32(std::string_view(text).substr(colon + 1));
      // "0:0" selects root_ids, while "0:998" gives this process's own uid and gid with docker_gid
      // 998. Output that does not parse goes on to the fallbacks below.
      if (uid && gid) return *uid == 0 && *gid == 0 ? root_ids() : own_ids(*gid);
    }
  }
  const char* docker_host = std::getenv("DOCKER_HOST");
  if (docker_host && std::string_view(docker_host).find("docker-desktop") != std::string_view::npos) return root_ids();
  const fs::path home = home_dir();
  std::error_code ec;
  // An empty home is skipped because the joined path would then be relative to the working
  // directory. The error_code overload returns false on failure instead of throwing.
  if (!home.empty() && fs::is_directory(home / ".docker" / "desktop", ec)) return root_ids();
  return own_ids(docker_group_gid());
}

}  // namespace qz
