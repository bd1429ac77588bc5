#include "core/host/env_file.h"

#include <charconv>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

constexpr std::uint16_t kDefaultApiPort = 5002;
constexpr std::string_view kApiPortPrefix = "API_PORT=";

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

// The line as UTF-8 text: as it is when valid, else with each invalid
// sequence replaced by U+FFFD. `bad` tells which.
std::string_view decoded_line(std::string_view raw, std::string* storage, bool* bad) {
  *bad = !is_valid_utf8(raw);
  if (!*bad) return raw;
  *storage = utf8_lossy(raw);
  return *storage;
}

// Adds the entries of `text` to `map`. `damaged`, when given, ends up holding
// the keys whose value comes from a line that was not valid UTF-8.
void parse_into(std::string_view text, EnvMap* map, std::set<std::string>* damaged = nullptr) {
  std::string storage;
  for_each_line(text, [&](std::string_view raw) {
    bool bad = false;
    const std::string_view line = trim(decoded_line(raw, &storage, &bad));
    if (line.empty() || line.front() == '#') return true;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string key(trim(line.substr(0, eq)));
    if (damaged && bad) damaged->insert(key);
    if (damaged && !bad) damaged->erase(key);
    (*map)[std::move(key)] = std::string(trim(line.substr(eq + 1)));
    return true;
  });
}

std::string unreadable_env_file(const fs::path& path, std::string_view why) {
  return fmt::format(
      "Cannot read {}: {}. It holds the Hub's passwords and keys, so the Hub will not start rather than replace "
      "them. Repair the file or restore it from a backup, then start the Hub again.",
      display_path(path), why);
}

}  // namespace

EnvMap parse_env_file(const fs::path& path) {
  EnvMap map;
  // Lines are decoded one by one, so a byte that is not UTF-8 costs only its
  // own line.
  if (const auto text = read_file_or_none(path)) parse_into(*text, &map);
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
  const auto text = read_file_or_none(env_file);
  if (!text) return kDefaultApiPort;
  std::uint16_t port = kDefaultApiPort;
  std::string storage;
  for_each_line(*text, [&](std::string_view raw) {
    bool bad = false;
    const std::string_view line = decoded_line(raw, &storage, &bad);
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

Result<std::string> read_env_file_for_rewrite(const fs::path& path) {
  Result<std::string> read = read_file(path);
  if (read.ok()) return read;
  if (read.kind() == ErrorKind::not_found) return std::string();
  return make_error(unreadable_env_file(path, read.error()));
}

Result<EnvMap> load_env_file_for_rewrite(const fs::path& data_dir, const fs::path& env_file,
                                         std::span<const std::string_view> intact_keys) {
  EnvMap map;
  // Key to the file whose line gives it a value that was not valid UTF-8. A
  // clean line of the stack file mends a damaged one of ".env": only the
  // value that wins counts.
  std::map<std::string, fs::path> damaged;
  const auto add = [&](const fs::path& path) -> Status {
    Result<std::string> bytes = read_env_file_for_rewrite(path);
    if (!bytes) return bytes.error_value();
    EnvMap entries;
    std::set<std::string> bad;
    parse_into(*bytes, &entries, &bad);
    for (auto& [key, value] : entries) {
      if (bad.contains(key)) {
        damaged.insert_or_assign(key, path);
      } else {
        damaged.erase(key);
      }
      map.insert_or_assign(key, std::move(value));
    }
    return ok_status();
  };
  if (const fs::path dot_env = data_dir / ".env"; dot_env != env_file) {
    if (Status st = add(dot_env); !st) return st.error_value();
  }
  if (Status st = add(env_file); !st) return st.error_value();
  for (std::string_view key : intact_keys) {
    const auto it = damaged.find(std::string(key));
    if (it == damaged.end()) continue;
    return make_error(unreadable_env_file(it->second, fmt::format("the {} line is not valid UTF-8 text", key)));
  }
  return map;
}

}  // namespace qz
