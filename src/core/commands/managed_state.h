// The values the application registers for its commands: the Hub stack's
// paths (registered by the setup step) and the deep-link slots (the
// process's pending_deep_links(), registered when the application is
// assembled). A command that needs
// one that is not registered is refused by the dispatcher before it runs.
//
// Registering replaces; lookups hand out shared references to the registered
// value, never copies. Every function may be called from any thread.
#pragma once

#include <memory>

#include "core/platform/deep_links.h"
#include "core/platform/paths.h"

namespace qz {

void manage_hub_paths(HubPaths paths);
// Registers the process's deep-link slots (pending_deep_links()).
void manage_pending_states();

// Null when not registered.
std::shared_ptr<const HubPaths> managed_hub_paths();
PendingDeepLinks* managed_pending_deep_links();

// Unregisters everything (tests).
void reset_managed_state_for_testing();

}  // namespace qz
