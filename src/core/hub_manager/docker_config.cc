/*
 * Builds the config.json that the Hub container's Docker client reads. The user's file is read,
 * reduced to the parts that work in a container and written over the old copy in one step. Trouble
 * with the user's file leads to an empty configuration and, unless the file is simply missing, a
 * warning; trouble with the destination is returned as an error. ensure_docker_cli_dirs takes a
 * separate path: it does not look at the user's file and just puts the folder and the file in
 * place.
 */
#include "core/hub_manager/docker_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/json_depth.h"
#include "core/util/stderr.h"
#include "core/util/text.h"

namespace qz {
namespace {

using nlohmann::json;

// The user's configuration, or an empty one after a warning on standard
// error and in the log.
json read_host_config(const fs::path& data_dir) {
  const fs::path home = home_dir();
  // With no home folder there is nothing to read, which is treated like a missing file: no
  // warning.
  if (home.empty()) return json::object();
  const fs::path source = home / ".docker" / "config.json";
  auto warn = [&](const std::string& message) {
    write_stderr_line(message);
    write_log(data_dir, "docker-config", message);
  };
  const Result<std::string> read = read_file(source);
  if (!read.ok()) {
    // Having no Docker configuration is normal and stays silent; a file that exists but cannot be
    // read is worth a warning.
    if (read.kind() != ErrorKind::not_found) {
      warn(fmt::format("Cannot read host Docker config at {}: {}. Proceeding with empty config.", display_path(source),
                       read.error()));
    }
    return json::object();
  }
  // Measured on the raw text, before a tree is built: copying and printing a json value recurse
  // once per level, so a very deep document could use up the stack later on.
  if (!json_depth_within_limit(*read)) {
    warn(fmt::format(
        "Cannot parse host Docker config at {}: nested deeper than {} levels. Proceeding with empty config.",
        display_path(source), MAX_JSON_DEPTH));
    return json::object();
  }
  try {
    return json::parse(*read);
  } catch (const json::exception& e) {
    warn(fmt::format("Cannot parse host Docker config at {}: {}. Proceeding with empty config.", display_path(source),
                     e.what()));
    return json::object();
  }
}

// Checks the destination without following a link; a folder that Docker left
// in its place is removed.
Status prepare_destination(const fs::path& dest) {
  // lstat describes the link itself, where stat would describe its target and the symlink check
  // below could never match.
  struct stat st;
  if (::lstat(dest.c_str(), &st) != 0) {
    // Nothing there yet is the normal first run; a missing .docker folder ends here too and is
    // created later.
    if (errno == ENOENT) return ok_status();
    return make_error(
        fmt::format("Cannot inspect Docker config path at {}: {}", display_path(dest), errno_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return make_error(
        fmt::format("Refusing to write Docker config at {} because the destination is a symlink", display_path(dest)));
  }
  // Docker leaves an empty folder for a missing bind source; one with
  // content may hold the user's files.
  if (S_ISDIR(st.st_mode)) return remove_empty_folder(dest);
  return ok_status();
}

Status create_cli_plugins_dir(const fs::path& docker_dir) {
  std::error_code ec;
  // Creates docker_dir on the way, and a folder that already exists is not an error.
  fs::create_directories(docker_dir / "cli-plugins", ec);
  if (ec) return make_error(fmt::format("Cannot create {}: {}", display_path(docker_dir), ec.message()));
  return ok_status();
}

// Credential stores and helpers that exist only on the host.
bool is_host_only_credential_store(std::string_view name) {
  return name == "desktop" || name == "osxkeychain" || name == "wincred" || name == "secretservice" || name == "pass";
}

}  // namespace

// Builds a new object from known keys instead of deleting from a copy, so a key not named here
// cannot slip through. A member of the wrong type is skipped: {"credsStore":5} gives {}.
json container_docker_config(const json& host) {
  json out = json::object();
  if (!host.is_object()) return out;
  if (auto it = host.find("auths"); it != host.end() && it->is_object()) {
    json auths = json::object();
    for (const auto& [registry, entry] : it->items()) {
      if (!entry.is_object()) continue;
      auto auth = entry.find("auth");
      // The type is tested before get_ref, which throws on a value that is not a string.
      if (auth != entry.end() && auth->is_string() && !auth->get_ref<const std::string&>().empty()) {
        // Makes a one-member object, so an "email" or a token beside "auth" is left behind.
        auths[registry] = json{{"auth", *auth}};
      }
    }
    // A section that ends up empty is left out, not written as {}.
    if (!auths.empty()) out["auths"] = std::move(auths);
  }
  if (auto it = host.find("credsStore");
      it != host.end() && it->is_string() && !is_host_only_credential_store(it->get_ref<const std::string&>())) {
    out["credsStore"] = *it;
  }
  if (auto it = host.find("credHelpers"); it != host.end() && it->is_object()) {
    json helpers = json::object();
    for (const auto& [registry, helper] : it->items()) {
      if (helper.is_string() && !is_host_only_credential_store(helper.get_ref<const std::string&>())) {
        helpers[registry] = helper;
      }
    }
    if (!helpers.empty()) out["credHelpers"] = std::move(helpers);
  }
  if (auto it = host.find("proxies"); it != host.end()) out["proxies"] = *it;
  return out;
}

Status write_hub_docker_config(const fs::path& data_dir) {
  const fs::path docker_dir = data_dir / ".docker";
  const fs::path dest = docker_dir / "config.json";
  // Comes before anything else, so that a refused destination costs no reading of the user's file
  // and creates no folder.
  if (Status st = prepare_destination(dest); !st.ok()) return st;

  std::string document;
  try {
    // The trailing line feed makes an empty configuration "{}\n". dump throws on text that is not
    // valid UTF-8, hence the catch.
    document = container_docker_config(read_host_config(data_dir)).dump(2) + "\n";
  } catch (const json::exception& e) {
    return make_error(fmt::format("Cannot serialise docker config: {}", e.what()));
  }
  // Must precede the write, since it creates the folder the file goes into.
  if (Status st = create_cli_plugins_dir(docker_dir); !st.ok()) return st;

  // The file holds registry logins: owner-only from its first byte, and
  // replaced whole, so that a kill leaves neither half a file nor a stray
  // copy of the logins.
  if (Status st = write_file_atomic(dest, document, 0600); !st.ok()) {
    return with_context(fmt::format("Cannot write {}", display_path(dest)), st.error_value());
  }
  return ok_status();
}

Result<TraefikPreflight> ensure_docker_cli_dirs(const fs::path& data_dir) {
  const fs::path docker_dir = data_dir / ".docker";
  if (Status st = create_cli_plugins_dir(docker_dir); !st.ok()) return st.error_value();
  return ensure_json_file(docker_dir / "config.json", false);
}

}  // namespace qz
