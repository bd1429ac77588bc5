// The walk over events and breadcrumbs of scrubber.h: which members of the
// event format are scrubbed as text, which as JSON values, which are
// filtered under their keys and which removed. Texts go through
// scrub_string_in_place.
#include <optional>
#include <string>
#include <utility>

#include "core/error_reporting/consent.h"
#include "core/error_reporting/scrubber.h"
#include "core/util/text.h"

namespace qz {
namespace {

using nlohmann::json;

void scrub_value_in_place(json& value, unsigned depth);

void scrub_member_in_place(const std::string& key, json& value, unsigned depth) {
  if (is_sensitive_key(key)) {
    value = FILTERED;
  } else {
    scrub_value_in_place(value, depth + 1);
  }
}

void scrub_value_in_place(json& value, unsigned depth) {
  if (depth > SCRUB_MAX_DEPTH) {
    value = TRUNCATED_VALUE;
    return;
  }
  switch (value.type()) {
    case json::value_t::string:
      scrub_string_in_place(value.get_ref<std::string&>());
      return;
    case json::value_t::array:
      for (json& element : value) scrub_value_in_place(element, depth + 1);
      return;
    case json::value_t::object:
      for (auto& [key, member] : value.items()) scrub_member_in_place(key, member, depth);
      return;
    default:
      return;
  }
}

void scrub_string_member(json& object, const char* key) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string()) scrub_string_in_place(it->get_ref<std::string&>());
}

// Members of `vars` and `extra`: the object's members are at depth 0.
void scrub_variables(json& object) {
  if (!object.is_object()) {
    scrub_value_in_place(object, 1);
    return;
  }
  for (auto& [key, member] : object.items()) scrub_member_in_place(key, member, 0);
}

void scrub_breadcrumb_data(json& data) {
  if (!data.is_object()) {
    scrub_value_in_place(data, 1);
    return;
  }
  for (auto& [key, value] : data.items()) {
    if (is_sensitive_key(key) || key == "http.query" || key == "http.fragment") {
      value = FILTERED;
    } else if ((key == "url" || key == "from" || key == "to") && value.is_string()) {
      value = strip_url_query(value.get_ref<const std::string&>());
    } else {
      scrub_value_in_place(value, 1);
    }
  }
}

void scrub_breadcrumb_object(json& crumb) {
  if (!crumb.is_object()) {
    scrub_value_in_place(crumb, 1);
    return;
  }
  scrub_string_member(crumb, "message");
  if (const auto it = crumb.find("data"); it != crumb.end()) scrub_breadcrumb_data(*it);
}

// Applies `f` to every element of a list member that the format allows both
// as a plain array and as {"values": [...]}.
template <typename F>
void for_each_value(json& member, F f) {
  json* list = &member;
  if (member.is_object()) {
    const auto it = member.find("values");
    if (it == member.end()) return;
    list = &*it;
  }
  if (!list->is_array()) return;
  for (json& element : *list) f(element);
}

void scrub_string_list(json& list) {
  if (!list.is_array()) return;
  for (json& line : list) {
    if (line.is_string()) scrub_string_in_place(line.get_ref<std::string&>());
  }
}

void scrub_frame(json& frame) {
  if (!frame.is_object()) return;
  scrub_string_member(frame, "filename");
  scrub_string_member(frame, "abs_path");
  scrub_string_member(frame, "context_line");
  if (const auto it = frame.find("pre_context"); it != frame.end()) scrub_string_list(*it);
  if (const auto it = frame.find("post_context"); it != frame.end()) scrub_string_list(*it);
  if (const auto it = frame.find("vars"); it != frame.end()) scrub_variables(*it);
}

void scrub_exception(json& exception) {
  if (!exception.is_object()) return;
  scrub_string_member(exception, "value");
  const auto st = exception.find("stacktrace");
  if (st == exception.end() || !st->is_object()) return;
  const auto frames = st->find("frames");
  if (frames == st->end() || !frames->is_array()) return;
  for (json& frame : *frames) scrub_frame(frame);
}

void scrub_log_entry(json& entry) {
  if (entry.is_string()) {
    scrub_string_in_place(entry.get_ref<std::string&>());
    return;
  }
  if (!entry.is_object()) return;
  scrub_string_member(entry, "message");
  // The format also carries the message with its parameters filled in.
  scrub_string_member(entry, "formatted");
  if (const auto it = entry.find("params"); it != entry.end()) scrub_value_in_place(*it, 0);
}

void scrub_user(json& user) {
  if (!user.is_object()) return;
  user.erase("ip_address");
  user.erase("email");
  user.erase("username");
  for (auto it = user.begin(); it != user.end();) {
    if (it.key() == "id") {
      ++it;
    } else if (is_sensitive_key(it.key())) {
      it = user.erase(it);
    } else {
      scrub_value_in_place(*it, 1);
      ++it;
    }
  }
}

json scrubbed_header(const std::string& name, json value) {
  if (is_sensitive_key(name)) return FILTERED;
  if (!value.is_string()) return scrub_value(std::move(value), 1);
  const std::string lower = ascii_lower(name);
  if (lower == "referer" || lower == "referrer" || lower == "location") {
    return strip_url_query(value.get_ref<const std::string&>());
  }
  scrub_string_in_place(value.get_ref<std::string&>());
  return value;
}

void scrub_request(json& request) {
  if (!request.is_object()) return;
  request.erase("cookies");
  request.erase("data");
  request.erase("query_string");
  if (const auto it = request.find("url"); it != request.end() && it->is_string()) {
    *it = strip_url_query(it->get_ref<const std::string&>());
  }
  const auto headers = request.find("headers");
  if (headers == request.end()) return;
  if (headers->is_object()) {
    for (auto& [name, value] : headers->items()) value = scrubbed_header(name, std::move(value));
  } else if (headers->is_array()) {
    // Also allowed: a list of [name, value] pairs.
    for (json& pair : *headers) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string()) {
        pair[1] = scrubbed_header(pair[0].get<std::string>(), std::move(pair[1]));
      } else {
        scrub_value_in_place(pair, 1);
      }
    }
  } else {
    scrub_value_in_place(*headers, 1);
  }
}

// Tags are scrubbed like the message: a tag can carry a path or a URL with
// credentials as easily as a log line can.
void scrub_tags(json& tags) {
  if (tags.is_object()) {
    for (auto& [key, value] : tags.items()) {
      if (value.is_string()) scrub_string_in_place(value.get_ref<std::string&>());
    }
  } else if (tags.is_array()) {
    for (json& pair : tags) {
      if (pair.is_array() && pair.size() == 2 && pair[1].is_string()) {
        scrub_string_in_place(pair[1].get_ref<std::string&>());
      }
    }
  }
}

}  // namespace

nlohmann::json scrub_value(nlohmann::json value, unsigned depth) {
  scrub_value_in_place(value, depth);
  return value;
}

std::pair<std::string, nlohmann::json> scrub_map_entry(std::string key, nlohmann::json value, unsigned depth) {
  scrub_member_in_place(key, value, depth);
  return {std::move(key), std::move(value)};
}

std::string strip_url_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

Breadcrumb scrub_breadcrumb(Breadcrumb crumb) {
  if (crumb.message) scrub_string_in_place(*crumb.message);
  scrub_breadcrumb_data(crumb.data);
  return crumb;
}

std::optional<Breadcrumb> scrub_breadcrumb_hook(Breadcrumb crumb) { return scrub_breadcrumb(std::move(crumb)); }

void scrub_event(Event& event) {
  if (!event.is_object()) {
    scrub_value_in_place(event, 0);
    return;
  }
  if (const auto it = event.find("message"); it != event.end()) scrub_log_entry(*it);
  if (const auto it = event.find("logentry"); it != event.end()) scrub_log_entry(*it);
  scrub_string_member(event, "culprit");
  scrub_string_member(event, "transaction");
  if (const auto it = event.find("exception"); it != event.end()) for_each_value(*it, scrub_exception);
  if (const auto it = event.find("extra"); it != event.end()) scrub_variables(*it);
  event.erase("server_name");
  if (const auto it = event.find("user"); it != event.end()) scrub_user(*it);
  if (const auto it = event.find("request"); it != event.end()) scrub_request(*it);
  if (const auto it = event.find("breadcrumbs"); it != event.end()) for_each_value(*it, scrub_breadcrumb_object);
  if (const auto it = event.find("tags"); it != event.end()) scrub_tags(*it);
  if (const auto it = event.find("fingerprint"); it != event.end()) scrub_string_list(*it);
}

std::optional<Event> scrub_event_hook(Event event) {
  if (!error_monitoring_allowed()) return std::nullopt;
  scrub_event(event);
  return event;
}

}  // namespace qz
