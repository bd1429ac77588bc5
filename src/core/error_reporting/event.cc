#include "core/error_reporting/event.h"

#include <chrono>

namespace qz {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::fatal:
      return "fatal";
  }
  return "info";
}

nlohmann::json breadcrumb_json(const Breadcrumb& crumb) {
  nlohmann::json out = nlohmann::json::object();
  out["timestamp"] = crumb.timestamp;
  out["type"] = crumb.type;
  out["category"] = crumb.category;
  if (crumb.message) out["message"] = *crumb.message;
  out["level"] = level_name(crumb.level);
  if (!crumb.data.is_null() && !crumb.data.empty()) out["data"] = crumb.data;
  return out;
}

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qz
