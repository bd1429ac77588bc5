#include "core/hub_manager/permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/stderr.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr const char* kMountedFolders[] = {"cache", "state",    "logs",        "apps",   "media",
                                           "repos", "app-data", "user-config", "backups"};
constexpr const char* kStaleFiles[] = {"state/.env.resolved", "logs/app.log", "logs/error.log"};
constexpr const char* kCredentialFiles[] = {"settings.json", "seed"};

// Creates the folder and opens it to the Hub's group; a mode that cannot be
// set only warns.
Status make_shared_folder(const fs::path& dir, std::string_view create_error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(fmt::format(fmt::runtime(create_error), display_path(dir), ec.message()));
  if (::chmod(dir.c_str(), 0775) != 0) {
    write_stderr_line(fmt::format("warning: could not chmod 775 {}: {}", display_path(dir), errno_text(errno)));
  }
  return ok_status();
}

// A throwaway container run; its own bound keeps a wedged engine from
// hanging the launch.
Result<ProcessOutput> run_container(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.time_limit = waits().permission_container_limit;
  return run_docker_command(docker_cli(), args, options);
}

}  // namespace

std::string permission_repair_script(std::uint32_t uid, std::uint32_t gid) {
  const std::string f = "find /mnt ! -path '/mnt/update-listener.token'";
  const std::string t = fmt::format("[ \"$(stat -c %u /mnt 2>/dev/null)\" = \"{}\" ]", uid);
  return fmt::format(
      "{f} -exec chown -h {uid}:{gid} {{}} + 2>/dev/null || true; if {t}; then {f} ! -type l -exec chmod "
      "u+rwX,g+rwX,o-w {{}} + 2>/dev/null || true; else {f} ! -type l -exec chmod u+rwX,g+rwX,o+rwX {{}} + "
      "2>/dev/null || {f} ! -type l -exec chmod a+rwX {{}} + 2>/dev/null || true; fi",
      fmt::arg("f", f), fmt::arg("t", t), fmt::arg("uid", uid), fmt::arg("gid", gid));
}

bool probe_data_dir_writable(const fs::path& path, std::uint32_t uid, std::uint32_t gid) {
  const fs::path parent = path.parent_path();
  struct stat st;
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0) return false;
  std::string command;
  if (::stat(path.c_str(), &st) == 0) {
    const std::string name = path.filename().native();
    if (!is_valid_utf8(name)) return false;
    // The name lands in a shell command: anything but a plain name is quoted.
    const bool plain = name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                       std::string::npos;
    command = "touch " + (plain ? "/mnt/" + name : shell_quote("/mnt/" + name));
  } else {
    command = "touch /mnt/.qz-hub-write-probe && rm -f /mnt/.qz-hub-write-probe";
  }
  auto run = run_container({"run", "--rm", "--user", fmt::format("{}:{}", uid, gid), "-v",
                            path_arg(parent) + ":/mnt:rw", std::string(PERMISSION_PROBE_IMAGE), "sh", "-c", command});
  return run.ok() && run->success();
}

namespace {

// Makes state/settings.json and state/seed owner-only and logs each change.
void restrict_credential_files(const fs::path& data_dir) {
  for (const char* name : kCredentialFiles) {
    const fs::path file = data_dir / "state" / name;
    struct stat before;
    if (::stat(file.c_str(), &before) != 0) continue;
    restrict_file_to_owner(file);
    struct stat after;
    if (::stat(file.c_str(), &after) != 0) continue;
    const unsigned old_mode = before.st_mode & 0777;
    const unsigned new_mode = after.st_mode & 0777;
    if (old_mode != new_mode) {
      write_log(
          data_dir, "hub.start",
          fmt::format("Restricted state/{} from 0o{:o} to 0o{:o}: it holds credentials.", name, old_mode, new_mode));
    }
  }
}

// Removes root-owned credential files this process cannot open for writing.
void remove_stale_root_owned_state_files(const fs::path& data_dir) {
  for (const char* name : kCredentialFiles) {
    const fs::path file = data_dir / "state" / name;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) continue;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (::unlink(file.c_str()) == 0) {
      write_log(data_dir, "hub.start", fmt::format("Removed stale host-root-owned state file {}.", display_path(file)));
    }
  }
}

// Writes "{}" with mode 0600.
Status write_placeholder_settings(const fs::path& path) {
  if (Status st = write_file_atomic(path, "{}", 0600); !st.ok()) {
    return with_context(fmt::format("Failed to create {}", display_path(path)), st.error_value());
  }
  return ok_status();
}

}  // namespace

Status ensure_data_dir_writable(const fs::path& data_dir) {
  for (const char* folder : kMountedFolders) {
    if (Status st = make_shared_folder(data_dir / folder, "Failed to create {}: {}"); !st.ok()) return st;
  }
  if (Status st = make_shared_folder(tunnel_dir(data_dir), "Failed to create sibling tunnel dir {}: {}"); !st.ok()) {
    return st;
  }
  for (const char* stale : kStaleFiles) {
    const fs::path file = data_dir / stale;
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (::unlink(file.c_str()) != 0) {
      write_stderr_line(fmt::format(
          "warning: could not remove stale {} (often root-owned). Docker permission repair will run if needed.",
          display_path(file)));
    }
  }
  remove_stale_root_owned_state_files(data_dir);
  const fs::path state = data_dir / "state";
  const fs::path settings = state / "settings.json";
  struct stat st;
  if (::stat(settings.c_str(), &st) != 0) {
    if (Status written = write_placeholder_settings(settings); !written.ok()) return written;
  }
  restrict_credential_files(data_dir);

  const DockerAccess access = docker_info_check();
  if (access.warning) {
    write_log(data_dir, "initialize", fmt::format("docker info warned: {}", child_output_summary("", *access.warning)));
  }
  if (access.state != DockerAccessState::available) {
    write_log(data_dir, "initialize",
              fmt::format("Skipping Docker-based bind-mount writability probes until Docker is ready. {}",
                          access.detail.value_or("no additional detail")));
    return ok_status();
  }
  const DockerSocketIds ids = probe_docker_socket_ids();
  const std::uint32_t uid = ids.container_uid;
  const std::uint32_t gid = ids.container_gid;

  if (!probe_data_dir_writable(settings, uid, gid)) {
    write_log(data_dir, "hub.start",
              fmt::format("state/settings.json not writable as Hub container {}:{}; repairing bind-mount "
                          "permissions via Docker...",
                          uid, gid));
    if (::stat(state.c_str(), &st) == 0) {
      auto repair =
          run_container({"run", "--rm", "--user", "0:0", "-v", path_arg(state) + ":/mnt:rw",
                         std::string(PERMISSION_PROBE_IMAGE), "sh", "-c", permission_repair_script(uid, gid)});
      if (!repair.ok()) return with_context("Failed to run Docker permission repair", repair.error_value());
      if (!repair->success()) {
        // Its image may have to be pulled: a registry or network that cannot
        // be reached comes back without the user, so the failure says so by
        // its kind, as a start's does, and is not kept for the user's retry.
        const std::string stderr_text = repair->stderr_text();
        return make_error(fmt::format("Docker permission repair failed for {}: {}", display_path(state),
                                      child_output_summary("", stderr_text)),
                          is_unreachable_network_error(stderr_text) ? ErrorKind::transient : ErrorKind::other);
      }
    }
    restrict_credential_files(data_dir);
  }
  if (!probe_data_dir_writable(settings, uid, gid)) {
    remove_stale_root_owned_state_files(data_dir);
    if (::stat(settings.c_str(), &st) != 0) {
      if (Status written = write_placeholder_settings(settings); !written.ok()) return written;
    }
  }
  if (probe_data_dir_writable(settings, uid, gid)) return ok_status();
  return make_error(fmt::format(
      "Hub data directory is not writable by the Hub container (UID/GID {}:{}). This usually happens when an older "
      "Hub version wrote bind-mounted files as a different user. Fix manually: sudo chown -R {}:{} \"{}\" or remove "
      "\"{}\" and restart the Hub.",
      uid, gid, uid, gid, display_path(state), display_path(settings)));
}

}  // namespace qz
