// The inputs of one command call: the page's arguments text and the
// registered state (managed_state.h) turned into what the command's body
// reads, or into the frame's error text when one of them fails.
//
// The inputs are taken in the order the command lists them, and the first
// that fails gives the answer, word for word:
//   Command {name}: argument {key} is missing
//   Command {name}: argument {key} must be a string
//   Command {name}: argument {key} must be a list of strings
//   Command {name}: argument {key} must be a list of integers from 0 to 255
//   Command {name}: argument state is not available
//   Command {name}: arguments are nested too deeply (more than 512 levels)
// The arguments text is read in one pass and only when the command takes a
// page argument. Text that does not parse, or is not a JSON object, counts
// as no arguments at all. Its containers are counted as they open, captured
// ones included; past MAX_JSON_DEPTH (util/json_depth.h) the read stops
// before anything deeper is built, so no text overflows the stack. A
// byte-array argument's elements go straight into bytes, never into JSON
// values, so that a file of many megabytes stays one string; a later
// duplicate key wins, as with a whole parse.
//
// Nothing here logs, blocks or runs a program; any thread may call it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace qz {

struct HubPaths;
struct PendingDeepLinks;

// One input a command takes. `none` fills the unused places of a table row.
enum class InputKind { none, text, text_list, byte_array, hub_paths, pairing_code, portal_auth, install_intent };

struct Input {
  InputKind kind = InputKind::none;
  std::string_view key{};  // page argument key; empty for registered state
};

// What a command's body sees: the validated arguments and the state it asked for.
struct Inputs {
  std::string page_url;
  // The text and text-list arguments, by key.
  nlohmann::json args;
  // Byte-array arguments, decoded straight from the text (never held as
  // JSON); the body that takes one moves it out rather than copy megabytes.
  mutable std::map<std::string, std::string, std::less<>> byte_args;
  std::shared_ptr<const HubPaths> hub_paths;
  PendingDeepLinks* pending = nullptr;

  const std::string& text(std::string_view key) const {
    return args.at(std::string(key)).get_ref<const std::string&>();
  }
};

// The inputs `wanted` of the command `name`, from the call's arguments text
// and page address; the error text of the first that fails.
Result<Inputs> read_inputs(std::string_view name, std::span<const Input> wanted, const std::string& args_json,
                           const std::string& page_url);

}  // namespace qz
