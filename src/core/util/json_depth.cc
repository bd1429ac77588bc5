#include "core/util/json_depth.h"

namespace qz {

bool json_depth_within_limit(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string; a backslash always escapes the next byte, so an
        // escaped quote never ends it. An unterminated string ends the scan.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > MAX_JSON_DEPTH) return false;
        break;
      case ']':
      case '}':
        // A stray closer is the parser's to refuse; it must not buy depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json parse_json_bounded(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  if (!json_depth_within_limit(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
}

std::string arguments_nested_too_deeply(std::string_view command) {
  return "Command " + std::string(command) + ": arguments are nested too deeply (more than " +
         std::to_string(MAX_JSON_DEPTH) + " levels)";
}

}  // namespace qz
