#include "core/host/host_probe/metrics.h"

#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/host/host_probe/fields.h"
#include "core/host/host_probe/linux_facts.h"
#include "core/host/host_probe/root_disk.h"
#include "core/log/logging.h"
#include "core/platform/host_platform.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

using json = nlohmann::json;

constexpr std::string_view kLogTarget = "hw.probe";

void log_probe(const fs::path& data_dir, std::string_view message) { write_log(data_dir, kLogTarget, message); }

// The backend reads these files while they are replaced, and the state
// folder is writable from inside the Hub's containers: each file is replaced
// whole (a reader or a kill never meets half a file), and a link, FIFO or
// folder standing at its name is neither followed nor replaced.
Status write_probe_file(const fs::path& path, std::string_view bytes) { return replace_regular_file(path, bytes); }

// Pretty-printed with a final line feed. A text that is not valid UTF-8 is
// written with its invalid bytes replaced rather than costing the whole file.
std::string probe_file_text(const json& record) {
  return record.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string string_member(const json& object, const char* key, std::string fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// "16 GB", "1 TB", "512 mb": a number, one space, a unit. Overflow is
// refused like any other unreadable figure rather than wrapped into a
// plausible-looking size.
std::optional<std::uint64_t> parse_memory_mib(std::string_view text) {
  std::string_view s = trim(text);
  const std::size_t space = s.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto number = parse_decimal<std::uint64_t>(s.substr(0, space));
  std::string_view unit_text = s.substr(space + 1);
  unit_text = unit_text.substr(0, unit_text.find(' '));
  // Upper-casing that maps anything outside ASCII onto "T", "G", "M" or "B"
  // does not exist, so ASCII upper-casing decides the same as full Unicode.
  std::string unit = std::string(trim(unit_text));
  for (char& c : unit) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::uint64_t factor;
  if (unit == "TB") {
    factor = 1'048'576;
  } else if (unit == "GB") {
    factor = 1'024;
  } else if (unit == "MB") {
    factor = 1;
  } else {
    return std::nullopt;
  }
  if (!number || *number > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
  return *number * factor;
}

// "proc 10:8:2" (total, then performance and efficiency cores) or "8".
std::uint32_t parse_processor_count(const json& hardware) {
  const auto it = hardware.find("number_processors");
  if (it == hardware.end() || !it->is_string()) return 0;
  std::string_view s = trim(it->get_ref<const std::string&>());
  if (s.starts_with("proc ")) {
    s.remove_prefix(5);
    s = s.substr(0, s.find(':'));
  }
  return parse_decimal<std::uint32_t>(trim(s)).value_or(0);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Free plus inactive pages of vm_stat's report, in MiB; 0 when vm_stat
// cannot start.
std::uint64_t available_memory_mib() {
  const Result<ProcessOutput> run = run_process("vm_stat", {}, {.time_limit = waits().host_tool_limit});
  if (!run) return 0;
  const std::string text = run->stdout_text();
  std::uint64_t page_size = 4096;
  std::uint64_t free_pages = 0;
  std::uint64_t inactive_pages = 0;
  bool page_size_seen = false;
  const auto page_count = [](std::string_view line) {
    std::string_view value = trim(line.substr(line.find(':') + 1));
    while (value.ends_with('.')) value.remove_suffix(1);
    return parse_decimal<std::uint64_t>(value).value_or(0);
  };
  for (const std::string_view raw : split_lines(text)) {
    if (!page_size_seen && raw.find("page size of") != std::string_view::npos) {
      page_size_seen = true;
      const std::vector<std::string_view> words = split_white_space(raw);
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "of") {
          page_size = parse_decimal<std::uint64_t>(words[i + 1]).value_or(4096);
          break;
        }
      }
    }
    const std::string_view line = trim(raw);
    if (line.starts_with("Pages free:")) free_pages = page_count(line);
    if (line.starts_with("Pages inactive:")) inactive_pages = page_count(line);
  }
  return saturating_mul(saturating_add(free_pages, inactive_pages), page_size) >> 20;
}

// installed × 85 / 100 without overflowing for any installed figure.
std::uint64_t eighty_five_percent(std::uint64_t installed) { return installed / 100 * 85 + installed % 100 * 85 / 100; }

}  // namespace

fs::path hardware_dir(const fs::path& data_dir) { return data_dir / "state" / "hardware"; }
fs::path host_system_path(const fs::path& data_dir) { return hardware_dir(data_dir) / "host_system.json"; }
fs::path host_metrics_path(const fs::path& data_dir) { return hardware_dir(data_dir) / "host_metrics.json"; }
fs::path nvidia_probe_path(const fs::path& data_dir) { return hardware_dir(data_dir) / "nvidia.json"; }

void clear_nvidia_probe(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(hardware_dir(data_dir), ec);
  fs::remove(nvidia_probe_path(data_dir), ec);
}

std::string_view build_cpu_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string format_probed_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  const auto secs = floor<seconds>(since_epoch);
  const auto nanos = static_cast<long long>((since_epoch - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

namespace {

// Writes the object to host_metrics.json and logs the outcome.
void write_host_metrics(const fs::path& data_dir, const json& metrics) {
  std::error_code ec;
  fs::create_directories(hardware_dir(data_dir), ec);
  std::string text;
  try {
    text = probe_file_text(metrics);
  } catch (const json::exception& e) {
    log_probe(data_dir, fmt::format("Failed to serialize host_metrics.json: {}", e.what()));
    return;
  }
  const fs::path path = host_metrics_path(data_dir);
  if (const Status written = write_probe_file(path, text); !written) {
    log_probe(data_dir,
              fmt::format("Failed to write host metrics probe at {}: {}", display_path(path), written.error()));
    return;
  }
  log_probe(data_dir, fmt::format("Updated host metrics probe at {}", display_path(path)));
}

// What the probe learned of the host, before any file is written.
struct HostFacts {
  HostPlatform platform = HostPlatform::macos;
  std::uint64_t total_mib = 0;
  std::uint64_t available_mib = 0;
  std::string cpu_model;
  std::uint32_t cpu_cores = 0;
  bool apple_silicon = false;
  RootDiskUsage disk;
};

// The memory available now, kept within the installed: a figure of 0 or one
// above the installed is not believed.
std::uint64_t believable_available_mib(std::uint64_t available_mib, std::uint64_t total_mib) {
  return available_mib == 0 || available_mib > total_mib ? eighty_five_percent(total_mib) : available_mib;
}

// Asks system_profiler, vm_stat and the root volume. Nothing, with the
// reason logged, when system_profiler gives no usable memory figure.
std::optional<HostFacts> read_macos_facts(const fs::path& data_dir) {
  const Result<ProcessOutput> run =
      run_process("system_profiler", {"SPHardwareDataType", "-json"}, {.time_limit = waits().host_tool_limit});
  if (!run) {
    log_probe(data_dir, fmt::format("Failed to run system_profiler: {}", run.error()));
    return std::nullopt;
  }
  if (!run->success()) {
    log_probe(data_dir, fmt::format("system_profiler SPHardwareDataType failed: {}", run->stderr_text()));
    return std::nullopt;
  }
  json doc;
  try {
    doc = json::parse(run->stdout_text());
  } catch (const json::exception& e) {
    log_probe(data_dir, fmt::format("Failed to parse system_profiler SPHardwareDataType output: {}", e.what()));
    return std::nullopt;
  }
  const auto entries = doc.is_object() ? doc.find("SPHardwareDataType") : doc.end();
  if (entries == doc.end() || !entries->is_array() || entries->empty()) {
    log_probe(data_dir, "No hardware data found in system_profiler SPHardwareDataType output");
    return std::nullopt;
  }
  const json& hardware = entries->front();

  const std::string memory_text = string_member(hardware, "physical_memory", "0 GB");
  const std::optional<std::uint64_t> total_mib = parse_memory_mib(memory_text);
  if (!total_mib || *total_mib == 0) {
    log_probe(data_dir, fmt::format("macOS host probe: could not parse RAM from physical_memory='{}'", memory_text));
    return std::nullopt;
  }
  HostFacts facts;
  facts.total_mib = *total_mib;
  facts.cpu_model = string_member(hardware, "cpu_type", "");
  facts.apple_silicon = facts.cpu_model.starts_with("Apple");
  facts.cpu_cores = parse_processor_count(hardware);
  facts.available_mib = believable_available_mib(available_memory_mib(), facts.total_mib);
  facts.disk = probe_root_disk();
  return facts;
}

// Reads the kernel's files, the online processor count and the root file
// system. Nothing, with the reason logged, when the installed memory cannot
// be read.
std::optional<HostFacts> read_linux_facts(const fs::path& data_dir) {
  const LinuxMemory memory = read_linux_memory();
  HostFacts facts;
  facts.platform = HostPlatform::linux_host;
  facts.total_mib = memory.total_kib / 1024;
  if (facts.total_mib == 0) {
    log_probe(data_dir, "Linux host probe: could not read MemTotal from /proc/meminfo");
    return std::nullopt;
  }
  facts.cpu_model = read_linux_cpu_model();
  facts.apple_silicon = facts.cpu_model.starts_with("Apple");
  facts.cpu_cores = online_processor_count();
  facts.available_mib = believable_available_mib(memory.available_kib / 1024, facts.total_mib);
  facts.disk = probe_root_disk();
  return facts;
}

std::optional<HostFacts> read_host_facts(const fs::path& data_dir) {
  return host_platform() == HostPlatform::macos ? read_macos_facts(data_dir) : read_linux_facts(data_dir);
}

bool on_macos(const HostFacts& facts) { return facts.platform == HostPlatform::macos; }

// The system's name as the log lines give it.
std::string_view platform_label(const HostFacts& facts) { return on_macos(facts) ? "macOS" : "Linux"; }

json host_system_record(const HostFacts& facts) {
  // nlohmann::json keeps object members sorted by name, as the files want.
  json system = {
      {"platform", platform_name(facts.platform)},
      {"cpuArch", build_cpu_arch()},
      {"cpuModel", facts.cpu_model},
      {"cpuCores", facts.cpu_cores},
      {"totalRamMb", facts.total_mib},
      {"availableRamMb", facts.available_mib},
      {"isAppleSilicon", facts.apple_silicon},
      {"source", on_macos(facts) ? "desktop-host-macos-system-profiler" : "desktop-host-linux-procfs"},
  };
  if (facts.disk.total_gb != 0) {
    system["diskTotalGb"] = facts.disk.total_gb;
    system["diskUsedGb"] = facts.disk.used_gb;
    system["diskMount"] = facts.disk.mount;
  }
  return system;
}

json host_metrics_record(const HostFacts& facts, const std::string& probed_at) {
  return {
      {"schemaVersion", 1},
      {"source", on_macos(facts) ? "desktop-host-macos" : "desktop-host-linux"},
      {"platform", platform_name(facts.platform)},
      {"cpuArch", build_cpu_arch()},
      {"probedAt", probed_at},
      {"host",
       {
           {"availableRamMb", facts.available_mib},
           {"cpuCores", facts.cpu_cores},
           {"cpuModel", facts.cpu_model},
           {"diskMount", facts.disk.mount},
           {"diskTotalGb", facts.disk.total_gb},
           {"diskUsedGb", facts.disk.used_gb},
           {"totalRamMb", facts.total_mib},
       }},
  };
}

}  // namespace

void probe_host_system(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(hardware_dir(data_dir), ec);

  const std::optional<HostFacts> facts = read_host_facts(data_dir);
  if (!facts) return;
  std::string text;
  try {
    text = probe_file_text(host_system_record(*facts));
  } catch (const json::exception& e) {
    log_probe(data_dir, fmt::format("Failed to serialize {} host probe: {}", platform_label(*facts), e.what()));
    return;
  }
  const fs::path path = host_system_path(data_dir);
  if (const Status written = write_probe_file(path, text); !written) {
    log_probe(data_dir, fmt::format("Failed to write {} host probe at {}: {}", platform_label(*facts),
                                    display_path(path), written.error()));
    return;
  }
  write_host_metrics(data_dir, host_metrics_record(*facts, format_probed_at(std::chrono::system_clock::now())));

  log_probe(data_dir, fmt::format("Updated {} host probe at {} ({} MB RAM, {}, isAppleSilicon={})",
                                  platform_label(*facts), display_path(path), facts->total_mib, facts->cpu_model,
                                  facts->apple_silicon ? "true" : "false"));
}

}  // namespace qz
