// The values the application registers for its commands: the Hub stack's
// paths (registered by the setup step) and the three deep-link slots
// (registered empty when the application is assembled). A command that needs
// one that is not registered is refused by the dispatcher before it runs.
//
// Registering replaces; lookups hand out shared references to the registered
// value, never copies. Every function may be called from any thread.
#pragma once

#include <memory>

#include "core/commands/pending_values.h"
#include "core/platform/paths.h"

namespace qz {

void manage_hub_paths(HubPaths paths);
// Registers the three deep-link slots, empty.
void manage_pending_states();

// Null when not registered.
std::shared_ptr<const HubPaths> managed_hub_paths();
std::shared_ptr<PendingPairingCode> managed_pending_pairing_code();
std::shared_ptr<PendingPortalAuth> managed_pending_portal_auth();
std::shared_ptr<PendingInstallIntent> managed_pending_install_intent();

// Unregisters everything (tests).
void reset_managed_state_for_testing();

}  // namespace qz
