// What the error-reporting client sends: events and breadcrumbs in the
// ingest service's JSON event format, and the levels they carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz {

// The level of a reported entry, in the service's order. Log lines are info,
// warning or error; fatal is reserved for a failed desktop start-up.
enum class LogLevel { info = 1, warning = 2, error = 3, fatal = 4 };

// "info", "warning", "error" or "fatal".
std::string_view level_name(LogLevel level);

// One step of what happened before an event, kept by the client and sent
// with the next event.
struct Breadcrumb {
  double timestamp = 0;  // seconds since the Unix epoch
  std::string type = "default";
  std::string category;
  std::optional<std::string> message;
  LogLevel level = LogLevel::info;
  nlohmann::json data = nlohmann::json::object();
};

// The breadcrumb as a member of an event's "breadcrumbs" list.
nlohmann::json breadcrumb_json(const Breadcrumb& crumb);

// An event is a JSON object of the service's event format ("message",
// "level", "tags", "user", "breadcrumbs", "exception", "request", ...).
// Objects keep their members sorted by key bytes.
using Event = nlohmann::json;

// Seconds since the Unix epoch, with fractions, from the wall clock.
double wall_clock_seconds();

}  // namespace qz
