#include "core/host/env_file.h"

#include <charconv>
#include <utility>

#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

constexpr std::uint16_t kDefaultApiPort = 5002;
constexpr std::string_view kApiPortPrefix = "API_PORT=";

// The file's text, or nothing when it cannot be read or is not UTF-8: callers
// treat both as an empty file rather than guess at a broken encoding.
std::optional<std::string> read_text(const fs::path& path) {
  Result<std::string> read = read_file(path);
  if (!read.ok() || !is_valid_utf8(*read)) return std::nullopt;
  return std::move(read).value();
}

// Calls `fn` with each line, without its line feed and without a carriage
// return just before it. A final line feed ends the last line; it does not
// start an empty one. `fn` returns false to stop early.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// A port written in decimal: ASCII digits only, at most one leading "+".
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint16_t value = 0;
  // from_chars takes no sign for unsigned types and reports overflow, so the
  // whole text must be consumed without error.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

void parse_into(std::string_view text, EnvMap* map) {
  for_each_line(text, [map](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') return true;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    (*map)[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    return true;
  });
}

}  // namespace

EnvMap parse_env_file(const fs::path& path) {
  EnvMap map;
  if (const auto text = read_text(path)) parse_into(*text, &map);
  return map;
}

EnvMap load_env_file(const fs::path& data_dir, const fs::path& env_file) {
  const fs::path dot_env = data_dir / ".env";
  EnvMap map;
  if (dot_env != env_file) map = parse_env_file(dot_env);
  for (auto& [key, value] : parse_env_file(env_file)) map.insert_or_assign(key, std::move(value));
  return map;
}

std::optional<std::string> env_get(const EnvMap& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  const std::string_view value = trim(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string strip_quotes(std::string_view value) {
  const std::string_view v = trim(value);
  for (const char quote : {'"', '\''}) {
    if (v.size() >= 2 && v.front() == quote && v.back() == quote) return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

std::uint16_t read_api_port(const fs::path& env_file) {
  const auto text = read_text(env_file);
  if (!text) return kDefaultApiPort;
  std::uint16_t port = kDefaultApiPort;
  for_each_line(*text, [&port](std::string_view line) {
    if (!line.starts_with(kApiPortPrefix)) return true;
    port = parse_port(trim(line.substr(kApiPortPrefix.size()))).value_or(kDefaultApiPort);
    return false;
  });
  return port;
}

std::optional<fs::path> read_root_folder_host(const fs::path& env_file) {
  auto value = env_get(parse_env_file(env_file), "ROOT_FOLDER_HOST");
  if (!value) return std::nullopt;
  return fs::path(std::move(*value));
}

}  // namespace qz
