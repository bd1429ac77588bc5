#include "core/hub_manager/hub_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/hub_manager/compose.h"
#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/hub_manager/stack_work.h"
#include "core/hub_manager/start_state.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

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
    notify_stack_work_ended();
  }
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;
};

std::mutex settled_mu;
std::shared_ptr<const std::function<void()>>& settled_listener() {
  static std::shared_ptr<const std::function<void()>> listener;
  return listener;
}

// Tells the listener, when the start ran its sequence, however it is left;
// declared before the slot and the lock, so that they are released first.
class SettledNotice {
 public:
  SettledNotice() = default;
  ~SettledNotice() {
    if (!ran) return;
    std::shared_ptr<const std::function<void()>> listener;
    {
      std::lock_guard lock(settled_mu);
      listener = settled_listener();
    }
    if (!listener || !*listener) return;
    try {
      (*listener)();
    } catch (...) {
      // The start's outcome stands; the listener's trouble is its own.
    }
  }
  SettledNotice(const SettledNotice&) = delete;
  SettledNotice& operator=(const SettledNotice&) = delete;

  bool ran = false;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string repair_under_way_text(std::string_view repair) {
  return fmt::format("{} is under way \u2014 skipping the start request; the Hub answers again once it has ended.",
                     repair);
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  const std::string_view t = trim(text);
  if (char_count(t) <= max_chars) return std::string(t);
  if (max_chars == 0) return {};
  return std::string(take_chars(t, max_chars - 1)) + "…";
}

std::string classify_start_failure(std::string_view error_text) {
  const std::string_view t = trim(error_text);
  // The start's own words for the user pass as they are, also when the
  // client's words they quote look like another failure (a plugin that
  // cannot be run: "fork/exec …/docker-compose: no such file or directory").
  for (std::string_view user_facing : {"Docker Hub rate-limited", "Hub start ran before desktop setup finished",
                                       "Docker is not running", "Quorvel Hub needs Docker"}) {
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

AdmittedStart start_hub_admitted(const StartAdmission& admit, const StartSequence& sequence,
                                 const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  // A start that is asked first touches nothing before it is admitted.
  const bool stack_dev = is_stack_dev_mode();
  if (!admit && !stack_dev) clear_user_stopped_marker(data_dir);
  // From here on a stop ends this start; one that began before is the
  // user's earlier wish, which this start (the user's, or one admitted only
  // without the marker) overrides. An admitted start finds the marker
  // through its admission first.
  const StartWatch watch(data_dir, !stack_dev);
  if (!try_claim_start()) {
    write_log(data_dir, kTarget, START_ALREADY_RUNNING);
    return {AdmittedStart::Kind::duplicate, std::string(START_ALREADY_RUNNING)};
  }
  SettledNotice settled;
  const StartSlot slot;
  // The slot admits one start per process, the lock one per data folder: a
  // second process's start would take this one's stack down mid-start.
  StartLock lock(data_dir);
  if (lock.outcome() == StartLock::Outcome::busy) {
    // A repair of the watchdog's holds the lock as a start does, but is no
    // start: the user is told what keeps this one off, and until when.
    const std::optional<std::string> repair = repair_under_way();
    const std::string text = repair ? repair_under_way_text(*repair) : std::string(START_ALREADY_RUNNING);
    write_log(data_dir, kTarget, text);
    return {AdmittedStart::Kind::duplicate, text};
  }
  if (lock.outcome() != StartLock::Outcome::held) {
    // Nothing runs without the lock: a second start beside this one would
    // take its stack down under it. A holder may let go, so the next
    // attempt may run; a lock file that cannot be used waits for the user.
    write_log(data_dir, kTarget, lock.error());
    return {AdmittedStart::Kind::ran,
            make_error(lock.error(),
                       lock.outcome() == StartLock::Outcome::refused ? ErrorKind::transient : ErrorKind::other)};
  }
  if (admit) {
    // Asked where no other start can begin or be under way.
    if (std::optional<std::string> reason = admit()) return {AdmittedStart::Kind::held_back, std::move(*reason)};
    if (!stack_dev) clear_user_stopped_marker(data_dir);
  }
  const auto given_up = [&]() -> AdmittedStart {
    write_log(data_dir, kTarget, START_GIVEN_UP);
    return {AdmittedStart::Kind::given_up, make_error(std::string(START_GIVEN_UP), ErrorKind::transient)};
  };
  if (watch.stop_began()) return given_up();
  lock.stamp_start();
  START_BEGAN_AT_MS.store(unix_now_ms());
  IMAGE_PULL_PHASE.store(false);
  clear_start_failed_marker(data_dir);
  // A start makes its own folder check: the launch's refusal is history.
  clear_launch_refusal();

  settled.ran = true;
  Result<std::string> outcome = sequence(compose_file, env_file, data_dir);
  // Whatever the sequence made of it, a stop that began meanwhile takes the
  // stack down once this start has ended: neither a success nor a failure
  // of it is this start's to report or keep.
  if (watch.stop_began()) return given_up();
  if (outcome) return {AdmittedStart::Kind::ran, std::move(outcome)};

  // Whatever a step let through, the text kept in the marker and shown to
  // the user holds no secret; redacted before the cut, which could leave
  // part of one behind.
  const std::string error = redact_stack_secrets(outcome.error(), env_file);
  std::string classified = classify_start_failure(error);
  // Docker closed or a compose file still being copied at first launch
  // resolve themselves: a marker would block the automatic retry that fixes
  // them. The step that found the failure said so through its kind.
  if (outcome.kind() == ErrorKind::transient) {
    write_log(data_dir, kTarget, fmt::format("Start failed (transient, not sticky): {}", classified));
  } else {
    // Replaced atomically: a kill mid-write must not leave an empty marker,
    // which blocks automatic starts without saying why.
    (void)replace_file(data_dir / START_FAILED_MARKER, truncate_with_ellipsis(classified, kMarkerChars));
    write_log(data_dir, kTarget, fmt::format("Start failed (sticky failure state set): {}", classified));
  }
  return {AdmittedStart::Kind::ran, make_error(std::move(classified), outcome.kind())};
}

Result<std::string> start_hub_with(const StartSequence& sequence, const fs::path& compose_file,
                                   const fs::path& env_file, const fs::path& data_dir) {
  return start_hub_admitted(nullptr, sequence, compose_file, env_file, data_dir).outcome;
}

void set_start_settled_listener(std::function<void()> listener) {
  auto held = std::make_shared<const std::function<void()>>(std::move(listener));
  std::lock_guard lock(settled_mu);
  settled_listener() = std::move(held);
}

bool start_in_progress(const fs::path& data_dir) {
  return START_IN_PROGRESS.load() || start_lock_held_by_ours(data_dir);
}

std::uint64_t last_start_began_ms(const fs::path& data_dir) {
  std::uint64_t began = START_BEGAN_AT_MS.load();
  struct stat st {};
  const fs::path path = data_dir / START_LOCK_FILE;
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    const std::uint64_t stamped = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    began = std::max(began, stamped);
  }
  return began;
}

Result<std::string> start_hub(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  return start_hub_with(compose_up, compose_file, env_file, data_dir);
}

}  // namespace qz
