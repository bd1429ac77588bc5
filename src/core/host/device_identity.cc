/*
 * Finds one identity by falling through a chain of candidates: a registered file, an environment
 * value, then the output of two hardware tools. Each candidate is trimmed and tested before it
 * counts, so an unusable one is passed over as if it were absent. Tool output is searched line by
 * line until a usable value turns up. Nothing is kept between calls, and a log entry is written
 * only when one usable value overrides another.
 */
#include "core/host/device_identity.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/host_platform.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kAllZeroUuid = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kAllFUuid = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// In lower case because candidates are lower-cased before the lookup; an entry with a capital
// would never match. Whole values are compared, so "0" is refused while "00" passes.
constexpr std::array<std::string_view, 9> kPlaceholders = {
    "not specified",
    "to be filled by o.e.m.",
    "default string",
    "system serial number",
    "chassis serial number",
    "none",
    "na",
    "n/a",
    "0",
};

// The registered identity goes into a file that compose reads and shells
// may source: nothing that quotes, comments, expands or escapes there.
bool is_safe_identity(std::string_view value) {
  // The range from "!" to "~" shuts out blanks, control characters and every byte of a non-ASCII
  // character, whether char is signed or not. Empty text would pass here, so the caller refuses it
  // first.
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c >= '!' && c <= '~' && c != '"' && c != '#' && c != '$' && c != '\'' && c != '\\' && c != '`';
  });
}

// A rejected registration counts as none. "ABC-123\n" gives "ABC-123", but "ABC 123" gives
// nothing, as trimming leaves the inner blank.
std::optional<std::string> read_registered_id(const fs::path& data_dir) {
  const std::optional<std::string> bytes = read_file_or_none(registered_device_id_path(data_dir));
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string id(trim(*bytes));
  if (!is_usable_device_value(id) || !is_safe_identity(id)) return std::nullopt;
  return id;
}

// The exit status decides: a tool that printed a good value and then failed yields nothing.
std::optional<std::string> tool_output(const std::string& program, const std::vector<std::string>& args) {
  const Result<ProcessOutput> run = run_process(program, args, {.time_limit = waits().host_tool_limit});
  if (!run || !run->success()) return std::nullopt;
  return run->stdout_text();
}

// A true result from fn means "stop, found"; false asks for the next line.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (fn(text.substr(0, nl))) return;
    // The last line may lack a newline. Without this return, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// `ioreg -rd1 -c IOPlatformExpertDevice` prints
//   "IOPlatformUUID" = "4C4C4544-0042-3510-8052-B4C04F4D4B31"
std::optional<std::string> platform_uuid() {
  const std::optional<std::string> out = tool_output("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
  if (!out) return std::nullopt;
  std::optional<std::string> found;
  for_each_line(*out, [&](std::string_view line) {
    constexpr std::string_view kKey = "IOPlatformUUID";
    const std::size_t key = line.find(kKey);
    if (key == std::string_view::npos) return false;
    // What is left starts with the key's own closing quote, which the cut after "=" drops.
    std::string_view rest = line.substr(key + kKey.size());
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    rest = trim(rest.substr(eq + 1));
    if (!rest.starts_with('"')) return false;
    rest.remove_prefix(1);
    const std::size_t close = rest.find('"');
    if (close == std::string_view::npos) return false;
    const std::string_view id = trim(rest.substr(0, close));
    if (!is_usable_device_id(id)) return false;
    found = std::string(id);
    return true;
  });
  return found;
}

// The text after the first occurrence of `label`, up to a second one.
std::string_view after_label(std::string_view line, std::size_t at, std::string_view label) {
  std::string_view rest = line.substr(at + label.size());
  // Without a second label find gives npos, and substr keeps the whole rest.
  return rest.substr(0, rest.find(label));
}

// `system_profiler SPHardwareDataType` prints "Serial Number (system): X".
std::optional<std::string> serial_number() {
  const std::optional<std::string> out = tool_output("system_profiler", {"SPHardwareDataType"});
  if (!out) return std::nullopt;
  std::optional<std::string> found;
  for_each_line(*out, [&](std::string_view line) {
    constexpr std::string_view kSystemLabel = "Serial Number (system):";
    constexpr std::string_view kLabel = "Serial Number:";
    std::string_view candidate;
    // The choice of label is final for a line: "Serial Number: REAL Serial Number (system): Not
    // Specified" yields the placeholder, and REAL is not tried. The search then moves to the next
    // line.
    if (const std::size_t at = line.find(kSystemLabel); at != std::string_view::npos) {
      candidate = after_label(line, at, kSystemLabel);
    } else if (const std::size_t at2 = line.find(kLabel); at2 != std::string_view::npos) {
      candidate = after_label(line, at2, kLabel);
    } else {
      return false;
    }
    candidate = trim(candidate);
    if (!is_usable_device_id(candidate)) return false;
    found = std::string(candidate);
    return true;
  });
  return found;
}

}  // namespace

fs::path registered_device_id_path(const fs::path& data_dir) { return data_dir / "state" / "registered-device-id"; }

bool is_usable_device_value(std::string_view value) {
  const std::string_view t = trim(value);
  if (t.empty()) return false;
  // Full Unicode lower-casing maps nothing outside ASCII onto these ASCII
  // texts (only the Kelvin sign becomes "k", which none of them holds), so
  // ASCII lower-casing decides the same.
  const std::string lower = ascii_lower(t);
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) != kPlaceholders.end()) return false;
  return lower != kAllZeroUuid;
}

// Applied to hardware values only; an all-f value from the registered file or the environment
// passes the weaker check.
bool is_usable_device_id(std::string_view value) {
  if (!is_usable_device_value(value)) return false;
  return ascii_lower(trim(value)) != kAllFUuid;
}

std::string mask_tail(std::string_view value) {
  const std::string text = utf8_lossy(value);
  const std::size_t n = char_count(text);
  if (n <= 2) return std::string(kEllipsis);
  // Seven characters keep 7 / 3 = 2, so "ABC-123" becomes "…23"; a UUID's 36 would keep 12 and are
  // held to 6.
  const std::size_t keep = std::min<std::size_t>(n / 3, 6);
  const std::size_t skip = take_chars(text, n - keep).size();
  return std::string(kEllipsis) + text.substr(skip);
}

std::optional<std::string> resolve_device_id(const fs::path& data_dir, const EnvMap& env) {
  const std::optional<std::string> registered = read_registered_id(data_dir);
  std::optional<std::string> from_file;
  if (const std::optional<std::string> raw = env_get(env, "DEVICE_ID")) {
    // Quotes come off before the blanks, so "' dev-42 '" gives "dev-42".
    std::string value(trim(strip_quotes(*raw)));
    if (is_usable_device_value(value)) from_file = std::move(value);
  }
  if (from_file) {
    // Both sides are already trimmed and unquoted, so a mere difference in quoting logs nothing.
    if (registered && *registered != *from_file) {
      write_log(data_dir, "hub.start",
                fmt::format("Restoring the device ID this Hub registered as ({}); the env file had {}.",
                            mask_tail(*registered), mask_tail(*from_file)));
    }
    return registered ? registered : from_file;
  }
  if (registered) return registered;
  // Only a Mac has these tools and this hardware record; elsewhere the Hub
  // keeps the identity it registered with or the one the file holds.
  if (host_platform() != HostPlatform::macos) return std::nullopt;
  if (auto uuid = platform_uuid()) return uuid;
  return serial_number();
}

}  // namespace qz
