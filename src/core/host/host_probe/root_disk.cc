/*
 * Turns the output of two command-line tools into one disk usage record. The macOS path parses a
 * JSON listing, selects one volume and gets the used space by subtraction, while the df path
 * splits a text line into words and reads both counts directly. Either path reports failure as an
 * empty optional, which lets probe_root_disk try them in order and end on a zero record. Nothing
 * is kept between calls, so each call runs the tools again.
 */
#include "core/host/host_probe/root_disk.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/host/host_probe/fields.h"
#include "core/platform/host_platform.h"
#include "core/util/process.h"
#include "core/util/timing.h"

namespace qz {
namespace {

using json = nlohmann::json;

constexpr std::string_view kDataVolume = "/System/Volumes/Data";
constexpr std::uint64_t kDecimalGigabyte = 1'000'000'000;

// The type check must come before get_ref, which throws when the value is not a string.
bool member_is(const json& entry, const char* key, std::string_view value) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A member holding a non-negative integer.
std::optional<std::uint64_t> unsigned_member(const json& entry, const char* key) {
  const auto it = entry.find(key);
  // The parser stores -5 as a signed integer and 4.9e11 as a float, so both are refused here along
  // with text.
  if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Searches the whole list once per rule, so the rule decides before the listing order does. The
// result points into volumes and is valid only as long as that document lives.
const json* pick_volume(const json& volumes) {
  const auto find = [&](const char* key, std::string_view value) -> const json* {
    for (const json& v : volumes) {
      if (v.is_object() && member_is(v, key, value)) return &v;
    }
    return nullptr;
  };
  if (const json* v = find("mount_point", kDataVolume)) return v;
  if (const json* v = find("_name", "Macintosh HD")) return v;
  return find("mount_point", "/");
}

std::optional<RootDiskUsage> probe_storage_profile() {
  const Result<ProcessOutput> run =
      run_process("system_profiler", {"SPStorageDataType", "-json"}, {.time_limit = waits().host_tool_limit});
  if (!run || !run->success()) return std::nullopt;
  // With exceptions off, bad input yields a discarded value, which is not an object and so fails
  // the next check.
  const json doc = json::parse(run->stdout_text(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto volumes = doc.find("SPStorageDataType");
  if (volumes == doc.end() || !volumes->is_array() || volumes->empty()) return std::nullopt;
  const json* volume = pick_volume(*volumes);
  if (!volume) return std::nullopt;
  const std::optional<std::uint64_t> size = unsigned_member(*volume, "size_in_bytes");
  if (!size || *size == 0) return std::nullopt;
  std::uint64_t used = *size;
  // The comparison keeps the unsigned subtraction from wrapping around when more is free than the
  // size.
  if (const auto free = unsigned_member(*volume, "free_space_in_bytes")) used = *free > *size ? 0 : *size - *free;
  const auto mount = volume->find("mount_point");
  return RootDiskUsage{
      *size / kDecimalGigabyte, used / kDecimalGigabyte,
      mount != volume->end() && mount->is_string() ? mount->get<std::string>() : std::string(kDataVolume)};
}

}  // namespace

std::optional<RootDiskUsage> probe_root_disk_df(const std::string& mount) {
  const Result<ProcessOutput> run = run_process("df", {"-k", mount}, {.time_limit = waits().host_tool_limit});
  if (!run || !run->success()) return std::nullopt;
  // The lines and words below are views into this string, so it has to outlive them.
  const std::string text = run->stdout_text();
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 2) return std::nullopt;
  const std::vector<std::string_view> words = split_white_space(lines[1]);
  if (words.size() < 3) return std::nullopt;
  // Word 0 names the file system. Shifting a count of 1024-byte blocks right by 20 gives units of
  // 2^30 bytes: 488245288 becomes 465.
  const auto total = parse_decimal<std::uint64_t>(words[1]);
  const auto used = parse_decimal<std::uint64_t>(words[2]);
  if (!total || !used || *total == 0) return std::nullopt;
  // Some file systems report more in use than their size (reserved blocks,
  // quotas); the record never claims more used than there is.
  return RootDiskUsage{*total >> 20, std::min(*used, *total) >> 20, std::string(words.back())};
}

RootDiskUsage probe_root_disk() {
  if (host_platform() == HostPlatform::macos) {
    if (auto usage = probe_storage_profile()) return std::move(*usage);
    if (auto usage = probe_root_disk_df(std::string(kDataVolume))) return std::move(*usage);
  }
  // Elsewhere the root file system is the whole story: there is neither a
  // storage profile nor a separate data volume to ask about.
  if (auto usage = probe_root_disk_df("/")) return std::move(*usage);
  return RootDiskUsage{0, 0, "/"};
}

}  // namespace qz
