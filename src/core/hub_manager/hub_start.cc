#include "core/hub_manager/hub_start.h"

#include <utility>

#include <fmt/format.h>

#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/logging.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/paths.h"
#include "core/hub_manager/start_state.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "hub.start";
constexpr std::size_t kShownChars = 900;
constexpr std::size_t kMarkerChars = 4096;

// Releases the start slot however the sequence is left, exceptions
// included; CONFIG_CHANGE_APPLYING first, so that no reader sees a change
// being applied without a start running.
class StartSlot {
 public:
  StartSlot() = default;
  ~StartSlot() {
    CONFIG_CHANGE_APPLYING.store(false);
    START_IN_PROGRESS.store(false);
  }
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Docker closed or a compose file still being copied at first launch
// resolve themselves: a marker would block the automatic retry that fixes
// them. "No reachable Docker engine" is the same situation seen by the
// engine choice.
bool is_transient_failure(std::string_view error) {
  return is_compose_missing_error(error) || contains(error, "Docker is not running") ||
         contains(error, "No reachable Docker engine found");
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  const std::string_view t = trim(text);
  if (char_count(t) <= max_chars) return std::string(t);
  if (max_chars == 0) return {};
  return std::string(take_chars(t, max_chars - 1)) + "…";
}

bool is_compose_missing_error(std::string_view text) {
  const std::string_view t = trim(text);
  return contains(t, "no such file or directory") && contains(t, "compose");
}

std::string classify_start_failure(std::string_view error_text) {
  const std::string_view t = trim(error_text);
  for (std::string_view user_facing :
       {"Docker Hub rate-limited", "Hub start ran before desktop setup finished", "Docker is not running"}) {
    if (starts_with(t, user_facing)) return truncate_with_ellipsis(t, kMarkerChars);
  }
  const std::string shown = truncate_with_ellipsis(t, kShownChars);
  if (contains(t, "Too Many Requests")) {
    return fmt::format(
        "Docker Hub rate-limited image pulls from this machine's IP (HTTP 429). Wait several minutes, optionally run "
        "`docker login` for higher pull limits, then confirm Retry.\n\n{}",
        shown);
  }
  if (is_compose_missing_error(t)) {
    return fmt::format(
        "Hub start ran before desktop setup finished copying the compose file. Setup will continue momentarily.\n\n{}",
        shown);
  }
  return shown;
}

Result<std::string> start_hub_with(const StartSequence& sequence, const fs::path& compose_file,
                                   const fs::path& env_file, const fs::path& data_dir) {
  if (!is_stack_dev_mode()) clear_user_stopped_marker(data_dir);
  if (!try_claim_start()) {
    (void)write_log(data_dir, kTarget, START_ALREADY_RUNNING);
    return std::string(START_ALREADY_RUNNING);
  }
  const StartSlot slot;
  START_BEGAN_AT_MS.store(unix_now_ms());
  IMAGE_PULL_PHASE.store(false);
  clear_start_failed_marker(data_dir);

  Result<std::string> outcome = sequence(compose_file, env_file, data_dir);
  if (outcome) return outcome;

  const std::string& error = outcome.error();
  std::string classified = classify_start_failure(error);
  if (is_transient_failure(error)) {
    (void)write_log(data_dir, kTarget, fmt::format("Start failed (transient, not sticky): {}", classified));
  } else {
    // Replaced atomically: a kill mid-write must not leave an empty marker,
    // which blocks automatic starts without saying why.
    (void)replace_file(data_dir / START_FAILED_MARKER, truncate_with_ellipsis(classified, kMarkerChars));
    (void)write_log(data_dir, kTarget, fmt::format("Start failed (sticky failure state set): {}", classified));
  }
  return make_error(std::move(classified));
}

Result<std::string> start_hub(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  return start_hub_with(compose_up, compose_file, env_file, data_dir);
}

}  // namespace qz
