/*
 * Turns deep-link values into JSON objects for the page; an absent optional leaves its member out
 * instead of writing null, and ordered_json keeps members in insertion order.
 */
#include "core/commands/pending_values.h"

namespace qz {

nlohmann::ordered_json portal_auth_json(const PortalAuth& auth) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (auth.token) out["token"] = *auth.token;
  if (auth.error) out["error"] = *auth.error;
  return out;
}

nlohmann::ordered_json install_intent_json(const InstallIntent& intent) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["appSlug"] = intent.app_slug;
  out["storeId"] = intent.store_id;
  if (intent.device_id) out["deviceId"] = *intent.device_id;
  return out;
}

}  // namespace qz
