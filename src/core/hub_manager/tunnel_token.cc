#include "core/hub_manager/tunnel_token.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/hub_manager/app_containers.h"
#include "core/hub_manager/hub_stop.h"
#include "core/hub_manager/stack_work.h"
#include "core/log/logging.h"
#include "core/runtime/runtime.h"
#include "core/util/files.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "tray.reset";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Deletes the token files, newer place first, then makes the folder and the
// marker. The success text, or the error of the sub-step that failed.
Result<std::string> remove_token_and_mark(const fs::path& data_dir) {
  const fs::path folder = tunnel_dir(data_dir);
  const fs::path token_files[] = {folder / "token", data_dir / "tunnel" / "token"};
  std::vector<std::string> removed;
  for (const fs::path& token : token_files) {
    std::error_code ec;
    // Not there (or not readable): nothing to delete. A dangling link still
    // counts as there, so no stale name is left behind.
    if (fs::symlink_status(token, ec).type() == fs::file_type::not_found || ec) continue;
    // unlink, not fs::remove: a folder in the token's place is not the
    // user's token to delete.
    if (::unlink(token.c_str()) != 0) {
      return make_error(fmt::format("Failed to remove tunnel token at {}: {}", display_path(token), errno_text(errno)));
    }
    removed.push_back(display_path(token));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return make_error(
        fmt::format("Failed to create tunnel dir at {}: {}", display_path(folder), errno_text(ec.value())));
  const fs::path marker = folder / USER_CLEARED_TOKEN_MARKER;
  if (Status written = replace_file(marker, "1"); !written.ok()) {
    return with_context(fmt::format("Failed to write tunnel user-cleared marker at {}", display_path(marker)),
                        written.error_value());
  }
  if (removed.empty()) {
    // The text names the first token file followed by "/", as the Hub reads it.
    return fmt::format("No tunnel token to clear at {}/ (already absent); user-cleared marker written.",
                       display_path(token_files[0]));
  }
  return fmt::format("Tunnel token cleared ({}) and user-cleared marker written.", join(removed, ", "));
}

}  // namespace

TunnelTokenClearing clear_tunnel_token(const HubPaths& paths) {
  const fs::path& base = paths.data_dir;
  std::vector<std::string> problems;
  // One stop from here to the token's removal: Quit waits for all of it.
  const StopClaim stopping;

  if (Result<std::string> stopped = stop_hub(paths.compose_file, paths.env_file); stopped.ok()) {
    write_log(base, kTarget, *stopped);
  } else {
    write_log(base, kTarget, fmt::format("stop_hub during reset failed: {}", stopped.error()));
    problems.push_back(fmt::format("Could not stop the Hub: {}", stopped.error()));
  }

  if (Result<std::optional<std::string>> apps = stop_app_containers(paths.data_dir, paths.compose_file); !apps.ok()) {
    write_log(base, kTarget, fmt::format("Managed app containers cleanup failed: {}", apps.error()));
    problems.push_back(fmt::format("Could not stop installed apps: {}", apps.error()));
  } else if (*apps) {
    write_log(base, kTarget, **apps);
  }

  if (Result<std::string> cleared = remove_token_and_mark(paths.data_dir); cleared.ok()) {
    write_log(base, kTarget, *cleared);
  } else {
    write_log(base, kTarget, fmt::format("Tunnel token cleanup failed: {}", cleared.error()));
    problems.push_back(fmt::format("Could not remove the tunnel token: {}", cleared.error()));
  }

  TunnelTokenClearing outcome{.all_succeeded = problems.empty()};
  outcome.text = problems.empty() ? "Stopped the Hub and installed apps, and removed the tunnel token."
                                  : "Clear tunnel token stopped partway.\n" + join(problems, "\n");
  write_log(base, kTarget, outcome.text);
  return outcome;
}

void confirm_tunnel_token_reset(bool confirmed, const HubPaths& paths,
                                std::function<void(const TunnelTokenClearing&)> show_result) {
  if (!confirmed) return;
  write_log(paths.data_dir, kTarget,
            "Clear tunnel token requested from tray \u2014 stops containers and removes the local tunnel token only. "
            "Use Settings \u2192 Factory reset or `qzhub reset --yes` for a full wipe.");
  runtime::app_runtime().spawn([paths, show_result = std::move(show_result)] {
    const TunnelTokenClearing outcome = clear_tunnel_token(paths);
    if (show_result) show_result(outcome);
  });
}

}  // namespace qz
