#include "core/installers/install_result.h"

#include <string_view>

#include <nlohmann/json.hpp>

namespace qz {
namespace {

// The record as one compact JSON object, keys in this order. A byte sequence
// that is not UTF-8 (an installer's output may hold one) becomes U+FFFD, so
// the text always parses.
std::string record_json(std::string_view state, const std::optional<std::string>& detail) {
  nlohmann::ordered_json record;
  record["state"] = state;
  record["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string install_result_json(InstallResult result) {
  const std::string_view state = result.state == InstallState::completed ? "completed" : "needs_restart";
  return record_json(state, result.detail);
}

std::string rocm_result_json(RocmResult result) {
  std::string_view state = "completed";
  if (result.state == RocmState::reboot_required) state = "reboot_required";
  if (result.state == RocmState::failed) state = "failed";
  return record_json(state, result.detail);
}

}  // namespace qz
