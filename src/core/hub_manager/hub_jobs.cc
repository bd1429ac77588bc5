// The blocking job bodies of auto_start.h, apart from the decision so that
// the decision alone does not pull in the whole start sequence.
#include <optional>
#include <string>
#include <utility>

#include "core/hub_manager/auto_start.h"
#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/hub_stop.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_change.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"

namespace qz {

Result<std::string> start_hub_blocking(const fs::path& compose_file, const fs::path& env_file,
                                       const fs::path& data_dir) {
  return start_hub(compose_file, env_file, data_dir);
}

Result<std::string> auto_start_hub_blocking(const fs::path& compose_file, const fs::path& env_file,
                                            const fs::path& data_dir) {
  // The decision saw no marker; one there now is the user's Stop since,
  // which the start must not undo by removing it.
  const StartAdmission admit = [&]() -> std::optional<std::string> {
    if (is_stack_dev_mode() || !user_stopped_marker_exists(data_dir)) return std::nullopt;
    return std::string(START_GIVEN_UP);
  };
  AdmittedStart start = start_hub_admitted(admit, compose_up, compose_file, env_file, data_dir);
  if (start.kind != AdmittedStart::Kind::held_back) return std::move(start.outcome);
  write_log(data_dir, "hub.start", START_GIVEN_UP);
  return make_error(std::string(START_GIVEN_UP), ErrorKind::transient);
}

Result<std::string> restart_hub_blocking(const fs::path& compose_file, const fs::path& env_file,
                                         const fs::path& data_dir) {
  StackChangeGuard change;
  // Whatever the stop answered, the start follows: it reports the outcome
  // the user sees.
  (void)stop_hub_for_update(compose_file, env_file);
  return start_hub(compose_file, env_file, data_dir);
}

}  // namespace qz
