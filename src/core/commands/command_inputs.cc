#include "core/commands/command_inputs.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/commands/managed_state.h"
#include "core/util/json_depth.h"

namespace qz {
namespace {

bool all_of(const nlohmann::json& value, bool (*test)(const nlohmann::json&)) {
  if (!value.is_array()) return false;
  for (const nlohmann::json& element : value) {
    if (!test(element)) return false;
  }
  return true;
}

std::optional<std::string_view> kind_mismatch(InputKind kind, const nlohmann::json& value) {
  switch (kind) {
    case InputKind::text:
      if (!value.is_string()) return "a string";
      break;
    case InputKind::text_list:
      if (!all_of(value, [](const nlohmann::json& e) { return e.is_string(); })) return "a list of strings";
      break;
    default:
      break;
  }
  return std::nullopt;
}

// One byte-array argument as the parse met it: the bytes, or that some
// element was not an integer from 0 to 255.
struct ByteArgument {
  bool valid = true;
  std::string bytes;
};

// Reads the arguments text in one pass. Every value is built as JSON except
// an array under a top-level key that names a byte-array input: its elements
// go straight into bytes, so a file of many megabytes never becomes millions
// of JSON values. Such a key keeps a null in the JSON so that its presence
// shows; a later duplicate key wins, as with a whole parse.
class ArgumentsReader {
 public:
  using Json = nlohmann::json;
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  ArgumentsReader(Json& root, std::vector<std::string_view> byte_keys)
      : dom_(root, false), byte_keys_(std::move(byte_keys)) {}

  std::map<std::string, ByteArgument, std::less<>> take_bytes() { return std::move(bytes_); }

  bool null() {
    return capturing() ? element_other() : value([&] { return dom_.null(); });
  }
  bool boolean(bool v) {
    return capturing() ? element_other() : value([&] { return dom_.boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    if (capturing()) return element_byte(v >= 0 && v <= 255, static_cast<unsigned>(v));
    return value([&] { return dom_.number_integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (capturing()) return element_byte(v <= 255, static_cast<unsigned>(v));
    return value([&] { return dom_.number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return capturing() ? element_other() : value([&] { return dom_.number_float(v, s); });
  }
  bool string(Json::string_t& v) {
    return capturing() ? element_other() : value([&] { return dom_.string(v); });
  }
  bool binary(Json::binary_t& v) {
    return capturing() ? element_other() : value([&] { return dom_.binary(v); });
  }

  // True when the parse stopped at a container nested past MAX_JSON_DEPTH.
  bool too_deep() const { return too_deep_; }

  bool start_object(std::size_t n) {
    if (!open_level()) return false;
    if (capturing()) return open_in_capture();
    return open_built([&] { return dom_.start_object(n); });
  }
  bool end_object() {
    return close_level([&] { return dom_.end_object(); });
  }
  bool start_array(std::size_t n) {
    if (!open_level()) return false;
    if (capturing()) return open_in_capture();
    if (pending_byte_key_) {
      // The value of a byte-array key: its elements are decoded, not built.
      current_ = &bytes_[*pending_byte_key_];
      *current_ = ByteArgument{};
      capture_depth_ = 1;
      std::string k = std::move(*pending_byte_key_);
      pending_byte_key_.reset();
      return dom_.key(k) && dom_.null();
    }
    return open_built([&] { return dom_.start_array(n); });
  }
  bool end_array() {
    return close_level([&] { return dom_.end_array(); });
  }
  bool key(Json::string_t& k) {
    if (capturing()) return true;
    if (depth_ == 1 && std::find(byte_keys_.begin(), byte_keys_.end(), k) != byte_keys_.end()) {
      // Held back until the value shows whether it is an array.
      pending_byte_key_ = k;
      return true;
    }
    return dom_.key(k);
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  bool capturing() const { return capture_depth_ > 0; }

  // Counts every container, captured ones included; past the bound the
  // parse stops before the value is built any deeper.
  bool open_level() {
    if (++nesting_ <= MAX_JSON_DEPTH) return true;
    too_deep_ = true;
    return false;
  }

  // A container built as JSON.
  template <typename F>
  bool open_built(F forward) {
    if (!value(forward)) return false;
    ++depth_;
    return true;
  }
  // The end of a container, captured or built.
  template <typename F>
  bool close_level(F forward) {
    --nesting_;
    if (capturing()) return close_in_capture();
    --depth_;
    return forward();
  }

  // A value outside any captured array; a held-back byte-array key that
  // turned out not to hold an array goes to the JSON as it is, and any
  // bytes an earlier duplicate left are forgotten.
  template <typename F>
  bool value(F forward) {
    if (pending_byte_key_) {
      bytes_.erase(*pending_byte_key_);
      std::string k = std::move(*pending_byte_key_);
      pending_byte_key_.reset();
      if (!dom_.key(k)) return false;
    }
    return forward();
  }

  bool element_byte(bool in_range, unsigned v) {
    if (capture_depth_ != 1 || !in_range) return element_other();
    if (current_->valid) current_->bytes.push_back(static_cast<char>(v));
    return true;
  }
  bool element_other() {
    current_->valid = false;
    current_->bytes.clear();
    return true;
  }
  bool open_in_capture() {
    element_other();
    ++capture_depth_;
    return true;
  }
  bool close_in_capture() {
    if (--capture_depth_ == 0) current_ = nullptr;
    return true;
  }

  Dom dom_;
  std::vector<std::string_view> byte_keys_;
  std::map<std::string, ByteArgument, std::less<>> bytes_;
  std::optional<std::string> pending_byte_key_;
  ByteArgument* current_ = nullptr;
  int depth_ = 0;            // open containers outside captured arrays
  int capture_depth_ = 0;    // open arrays inside the captured one, itself counted
  std::size_t nesting_ = 0;  // every open container
  bool too_deep_ = false;
};

}  // namespace

Result<Inputs> read_inputs(std::string_view name, std::span<const Input> wanted, const std::string& args_json,
                           const std::string& page_url) {
  Inputs in;
  in.page_url = page_url;
  std::vector<std::string_view> byte_keys;
  bool takes_page_args = false;
  for (const Input& input : wanted) {
    if (input.kind == InputKind::byte_array) byte_keys.push_back(input.key);
    takes_page_args = takes_page_args || !input.key.empty();
  }
  nlohmann::json args;
  std::map<std::string, ByteArgument, std::less<>> byte_values;
  // A command without page arguments never reads the text: the inline ones
  // run on the window's thread, where a page's megabytes must not be parsed.
  if (takes_page_args) {
    ArgumentsReader reader(args, std::move(byte_keys));
    // Text that does not parse counts as no arguments at all.
    if (nlohmann::json::sax_parse(args_json, &reader))
      byte_values = reader.take_bytes();
    else if (reader.too_deep())
      return make_error(arguments_nested_too_deeply(name));
    else
      args = nlohmann::json();
  }
  if (!args.is_object()) {
    args = nlohmann::json::object();
    byte_values.clear();
  }
  in.args = nlohmann::json::object();
  auto state_missing = [&] { return make_error(fmt::format("Command {}: argument state is not available", name)); };
  for (const Input& input : wanted) {
    switch (input.kind) {
      case InputKind::none:
        break;
      case InputKind::byte_array: {
        const std::string key(input.key);
        if (args.find(key) == args.end())
          return make_error(fmt::format("Command {}: argument {} is missing", name, key));
        auto found = byte_values.find(key);
        if (found == byte_values.end() || !found->second.valid) {
          return make_error(
              fmt::format("Command {}: argument {} must be {}", name, key, "a list of integers from 0 to 255"));
        }
        in.byte_args[key] = std::move(found->second.bytes);
        break;
      }
      case InputKind::text:
      case InputKind::text_list: {
        const std::string key(input.key);
        auto found = args.find(key);
        if (found == args.end()) return make_error(fmt::format("Command {}: argument {} is missing", name, key));
        if (auto kind = kind_mismatch(input.kind, *found)) {
          return make_error(fmt::format("Command {}: argument {} must be {}", name, key, *kind));
        }
        in.args[key] = std::move(*found);
        break;
      }
      case InputKind::hub_paths:
        if (!(in.hub_paths = managed_hub_paths())) return state_missing();
        break;
      case InputKind::pairing_code:
      case InputKind::portal_auth:
      case InputKind::install_intent:
        if (!(in.pending = managed_pending_deep_links())) return state_missing();
        break;
    }
  }
  return in;
}

}  // namespace qz
