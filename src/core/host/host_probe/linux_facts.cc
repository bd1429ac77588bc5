#include "core/host/host_probe/linux_facts.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "core/host/host_probe/fields.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

std::mutex CPUINFO_PATH_MUTEX;
std::string CPUINFO_PATH = "/proc/cpuinfo";

// The key of a "key: value" line of the kernel's files and the value, both
// trimmed (cpuinfo pads its keys with tabs); nothing without a colon.
std::optional<std::pair<std::string_view, std::string_view>> key_and_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

}  // namespace

std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  for (const std::string_view line : split_lines(meminfo)) {
    const auto entry = key_and_value(line);
    if (!entry || entry->first != key) continue;
    // Memory figures always carry the unit; a bare number is a page count.
    const std::vector<std::string_view> words = split_white_space(entry->second);
    if (words.size() != 2 || words[1] != "kB") return std::nullopt;
    return parse_decimal<std::uint64_t>(words[0]);
  }
  return std::nullopt;
}

std::string cpuinfo_model_name(std::string_view cpuinfo) {
  for (const std::string_view line : split_lines(cpuinfo)) {
    const auto entry = key_and_value(line);
    // The kernel passes on whatever the firmware names the processor; the
    // probe files are JSON text, which invalid bytes would make unwritable.
    if (entry && entry->first == "model name") return utf8_lossy(entry->second);
  }
  return {};
}

LinuxMemory read_linux_memory() {
  const std::optional<std::string> text = read_file_or_none("/proc/meminfo");
  if (!text) return {};
  return {meminfo_kib(*text, "MemTotal").value_or(0), meminfo_kib(*text, "MemAvailable").value_or(0)};
}

std::string read_linux_cpu_model() {
  std::string path;
  {
    const std::lock_guard lock(CPUINFO_PATH_MUTEX);
    path = CPUINFO_PATH;
  }
  const std::optional<std::string> text = read_file_or_none(path);
  return text ? cpuinfo_model_name(*text) : std::string();
}

std::uint32_t online_processor_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 0;
  return static_cast<std::uint32_t>(std::min<long>(online, std::numeric_limits<std::uint32_t>::max()));
}

void set_cpuinfo_path_for_testing(std::optional<std::string> path) {
  const std::lock_guard lock(CPUINFO_PATH_MUTEX);
  CPUINFO_PATH = path.value_or("/proc/cpuinfo");
}

}  // namespace qz
