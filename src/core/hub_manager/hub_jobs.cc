// The blocking job bodies of auto_start.h, apart from the decision so that
// the decision alone does not pull in the whole start sequence.
#include "core/hub_manager/auto_start.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/hub_stop.h"
#include "core/hub_manager/stack_change.h"

namespace qz {

Result<std::string> start_hub_blocking(const fs::path& compose_file, const fs::path& env_file,
                                       const fs::path& data_dir) {
  return start_hub(compose_file, env_file, data_dir);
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
