#include "core/installers/install_result.h"

#include <string_view>

#include <fmt/format.h>

namespace qz {
namespace {

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string record_json(std::string_view state, const std::optional<std::string>& detail) {
  std::string out = "{\"state\":";
  append_json_string(out, state);
  out += ",\"detail\":";
  if (detail) {
    append_json_string(out, *detail);
  } else {
    out += "null";
  }
  out += '}';
  return out;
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
