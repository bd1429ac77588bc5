// A bound on the nesting of JSON read from files we do not write ourselves
// (the user's Docker configuration, Docker Desktop's settings store).
//
// nlohmann's parser keeps its own stack, but copying, comparing and printing
// a tree recurse once per level: 200 KB of "[" is 100,000 levels and
// overflows the thread's stack. Text nested deeper than MAX_JSON_DEPTH is
// therefore refused as invalid JSON before any tree is built. Nothing here
// logs; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz {

// Far beyond any real configuration, far below what a thread's stack takes.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// No array or object in the text is nested more than MAX_JSON_DEPTH deep
// (the outermost one is depth 1). Brackets inside strings do not count. Says
// nothing else about whether the text is valid JSON.
bool json_depth_within_limit(std::string_view text);

// nlohmann::json::parse(text, callback, allow_exceptions = false), except that
// text nested past MAX_JSON_DEPTH also gives a discarded value.
nlohmann::json parse_json_bounded(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

// The refusal of a command's arguments nested past MAX_JSON_DEPTH:
// "Command {command}: arguments are nested too deeply (more than 512
// levels)".
std::string arguments_nested_too_deeply(std::string_view command);

}  // namespace qz
