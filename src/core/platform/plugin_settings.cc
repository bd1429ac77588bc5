/*
 * Builds the nested service configuration afresh on each call, keeping keys and schemes in the
 * order written here.
 */
#include "core/platform/plugin_settings.h"

namespace qz {

nlohmann::ordered_json plugin_settings() {
  nlohmann::ordered_json schemes = nlohmann::ordered_json::array();
  for (std::string_view s : DEEP_LINK_SCHEMES) schemes.push_back(s);
  return {{"deep-link", {{"desktop", {{"schemes", schemes}}}, {"mobile", nlohmann::ordered_json::array()}}}};
}

}  // namespace qz
