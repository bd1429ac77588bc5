#include "core/host/docker_vm.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/docker/docker_engine.h"
#include "core/docker/docker_program.h"
#include "core/host/host_probe/fields.h"
#include "core/host/host_probe/metrics.h"
#include "core/host/host_probe/root_disk.h"
#include "core/log/logging.h"
#include "core/platform/host_platform.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/json_depth.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

using json = nlohmann::json;

constexpr std::string_view kLogTarget = "docker.vm";
constexpr std::uint64_t kDefaultMemoryMib = 8192;
constexpr std::uint64_t kBytesPerMib = 1'048'576;

void log_vm(const fs::path& data_dir, std::string_view message) { write_log(data_dir, kLogTarget, message); }

// Docker Desktop keeps its own permissions on the file; a replacement keeps
// them too.
unsigned file_mode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
}

bool engine_may_be_docker_desktop(const fs::path& data_dir) {
  std::optional<PinnedDockerEngine> engine = cached_engine_selection();
  if (!engine) engine = read_pinned_engine(data_dir);
  // Without a known engine the settings file is all there is to go by.
  return !engine || engine->kind == DockerEngineKind::desktop;
}

}  // namespace

std::uint64_t target_memory_mib(std::uint64_t ram_mib) {
  const std::uint64_t less_reserve = ram_mib > 4096 ? ram_mib - 4096 : 0;
  const auto three_quarters = static_cast<std::uint64_t>(static_cast<double>(ram_mib) * 0.75);
  return std::max<std::uint64_t>(8192, std::min(less_reserve, three_quarters));
}

std::uint64_t memory_raise_threshold(std::uint64_t target_mib) {
  return static_cast<std::uint64_t>(static_cast<double>(target_mib) * 0.9);
}

std::uint64_t target_disk_mib(std::uint64_t disk_gb) { return std::max<std::uint64_t>(disk_gb / 2, 64) * 1024; }

namespace {

// Docker Desktop's settings file: under the home folder, "Library/Group
// Containers/group.com.docker/settings-store.json", else
// ".docker/desktop/settings-store.json"; nothing when neither exists.
std::optional<fs::path> docker_desktop_settings_path() {
  const fs::path home = home_dir();
  if (home.empty()) return std::nullopt;
  for (const fs::path& candidate : {home / "Library/Group Containers/group.com.docker/settings-store.json",
                                    home / ".docker/desktop/settings-store.json"}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// `sysctl -n <name>` read as an unsigned decimal number (one leading "+"
// allowed); nothing when it cannot run, fails or prints anything else.
std::optional<std::uint64_t> sysctl_value(std::string_view name) {
  const Result<ProcessOutput> run =
      run_process("sysctl", {"-n", std::string(name)}, {.time_limit = waits().program_lookup_limit});
  if (!run.ok() || !run->success()) return std::nullopt;
  return parse_decimal<std::uint64_t>(trim(run->stdout_text()));
}

}  // namespace

std::optional<std::uint64_t> json_u64_either(const json& object, std::string_view first, std::string_view second) {
  if (!object.is_object()) return std::nullopt;
  for (const std::string_view key : {first, second}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Runs `docker desktop restart` with the located Docker program (outputs
// discarded, outcome ignored, bounded by
// waits().docker_desktop_restart_limit).
void restart_docker_desktop() {
  (void)run_process(locate_docker(), {"desktop", "restart"}, {.time_limit = waits().docker_desktop_restart_limit});
}

// Asks the stack's engine (`docker info`) until it answers, at most for
// waits().docker_desktop_ready_timeout, every waits().docker_desktop_ready_poll.
// True when it answered.
bool wait_for_docker_engine() {
  const auto deadline = std::chrono::steady_clock::now() + waits().docker_desktop_ready_timeout;
  for (;;) {
    const DockerAccess access = classify_docker_info_run(
        run_docker_command(docker_cli(), {"info"}, {.time_limit = waits().docker_access_check_limit}));
    if (access.state == DockerAccessState::available) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(waits().docker_desktop_ready_poll, deadline - now));
  }
}

}  // namespace

fs::path docker_tuning_path(const fs::path& data_dir) { return hardware_dir(data_dir) / "docker-tuning.json"; }

namespace {

// Writes the record (members sorted, two-space indent, final line feed),
// creating its folders; failures are ignored. Like the probe files beside
// it, the record is replaced whole, and a link, FIFO or folder at its name
// is left as it is rather than followed.
void write_docker_tuning_record(const fs::path& data_dir, const json& record) {
  const fs::path path = docker_tuning_path(data_dir);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)replace_regular_file(path, record.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

// The host as sysctl tells it; nothing when the memory cannot be read.
// Docker Desktop's VM is sized on macOS only: elsewhere nothing is measured.
std::optional<HostVmFacts> measure_host() {
  if (host_platform() != HostPlatform::macos) return std::nullopt;
  const std::optional<std::uint64_t> memsize = sysctl_value("hw.memsize");
  if (!memsize || *memsize == 0) return std::nullopt;
  return HostVmFacts{.ram_mib = *memsize / kBytesPerMib,
                     .cpus = sysctl_value("hw.logicalcpu").value_or(0),
                     .disk_gb = probe_root_disk().total_gb};
}

}  // namespace

void tune_docker_vm(const fs::path& data_dir) {
  if (const std::optional<HostVmFacts> facts = measure_host()) apply_docker_vm_tuning(data_dir, *facts);
}

namespace {

// What the tuning decided from Docker Desktop's settings and the host,
// before anything is written.
struct VmTuningPlan {
  std::uint64_t memory = 0;  // as set, or Docker Desktop's default
  std::uint64_t cpus = 0;    // as set; 0 when unset
  std::optional<std::uint64_t> disk;
  std::uint64_t memory_target = 0;
  std::uint64_t disk_target = 0;
  bool raise_memory = false;
  bool raise_cpus = false;
  bool raise_disk = false;

  bool raises_any() const { return raise_memory || raise_cpus || raise_disk; }
};

// Raises only: a VM set larger than the host warrants is the user's choice.
// A disk size that is not set stays Docker Desktop's to pick.
VmTuningPlan plan_vm_tuning(const json& members, const HostVmFacts& facts) {
  VmTuningPlan plan;
  plan.memory = json_u64_either(members, "memoryMiB", "MemoryMiB").value_or(kDefaultMemoryMib);
  plan.cpus = json_u64_either(members, "cpus", "Cpus").value_or(0);
  plan.disk = json_u64_either(members, "diskSizeMiB", "DiskSizeMiB");
  plan.memory_target = target_memory_mib(facts.ram_mib);
  plan.disk_target = target_disk_mib(facts.disk_gb);
  plan.raise_memory = plan.memory < memory_raise_threshold(plan.memory_target);
  plan.raise_cpus = facts.cpus != 0 && plan.cpus < facts.cpus;
  plan.raise_disk = plan.disk && facts.disk_gb != 0 && *plan.disk < plan.disk_target;
  return plan;
}

// Sets the planned raises in `settings`; the text that lists them.
std::string raise_settings(json& settings, const VmTuningPlan& plan, const HostVmFacts& facts) {
  std::vector<std::string> changes;
  if (plan.raise_memory) {
    settings["memoryMiB"] = plan.memory_target;
    changes.push_back(fmt::format("memoryMiB {} \u2192 {}", plan.memory, plan.memory_target));
  }
  if (plan.raise_cpus) {
    settings["cpus"] = facts.cpus;
    changes.push_back(fmt::format("cpus {} \u2192 {}", plan.cpus, facts.cpus));
  }
  if (plan.raise_disk) {
    settings["diskSizeMiB"] = plan.disk_target;
    changes.push_back(fmt::format("diskSizeMiB {} \u2192 {}", *plan.disk, plan.disk_target));
  }
  return fmt::format("{}", fmt::join(changes, ", "));
}

}  // namespace

void apply_docker_vm_tuning(const fs::path& data_dir, const HostVmFacts& facts) {
  // Another engine's VM is not Docker Desktop's to size, and restarting
  // Docker Desktop there would start a program the stack does not use.
  if (!engine_may_be_docker_desktop(data_dir)) return;
  const std::optional<fs::path> settings_path = docker_desktop_settings_path();
  if (!settings_path || facts.ram_mib == 0) return;

  const std::string attempted_at = format_probed_at(std::chrono::system_clock::now());
  const std::optional<std::string> text = read_file_or_none(*settings_path);
  json settings = text ? parse_json_bounded(*text) : json(json::value_t::discarded);
  const bool usable = !settings.is_discarded() && settings.is_object();
  const VmTuningPlan plan = plan_vm_tuning(usable ? settings : json::object(), facts);

  json record = {{"attemptedAt", attempted_at},
                 {"platform", platform_name(host_platform())},
                 {"previousMemoryMb", plan.memory},
                 {"targetMemoryMb", plan.memory_target}};
  if (!plan.raises_any()) {
    record["action"] = "noop";
    record["reason"] = "Docker Desktop VM resources already at or above recommended values";
    record["appliedMemoryMb"] = plan.memory;
    record["previousCpus"] = plan.cpus;
    record["targetCpus"] = facts.cpus;
    write_docker_tuning_record(data_dir, record);
    return;
  }
  // Never overwrite a file we could not read as Docker Desktop's settings.
  if (!usable) return;

  const std::string change_text = raise_settings(settings, plan, facts);

  std::string serialized;
  try {
    serialized = settings.dump(2) + "\n";
  } catch (const json::exception& e) {
    record["action"] = "failed";
    record["reason"] = fmt::format("Could not serialize Docker Desktop settings: {}", e.what());
    write_docker_tuning_record(data_dir, record);
    return;
  }
  // Replaced atomically: a write cut short must not leave Docker Desktop
  // with a truncated settings file.
  if (Status written = write_file_atomic(*settings_path, serialized, file_mode(*settings_path)); !written.ok()) {
    log_vm(data_dir, fmt::format("Could not write Docker Desktop settings at {}: {}. Raise resources manually under "
                                 "Docker Desktop \u2192 Settings \u2192 Resources.",
                                 utf8_lossy(settings_path->native()), written.error()));
    record["action"] = "failed";
    record["reason"] = fmt::format("Could not write Docker Desktop settings: {}", written.error());
    write_docker_tuning_record(data_dir, record);
    return;
  }

  restart_docker_desktop();
  log_vm(data_dir, fmt::format("Raised Docker Desktop VM resources ({}) for host with {} MB RAM / {} cores / {} GB "
                               "disk; requested Docker Desktop restart.",
                               change_text, facts.ram_mib, facts.cpus, facts.disk_gb));
  record["action"] = "updated";
  record["reason"] = fmt::format(
      "Increased Docker Desktop VM resources: {} (restart Docker Desktop if resources still look capped)", change_text);
  record["appliedMemoryMb"] = plan.raise_memory ? plan.memory_target : plan.memory;
  record["previousCpus"] = plan.cpus;
  record["targetCpus"] = facts.cpus;
  record["appliedCpus"] = plan.raise_cpus ? facts.cpus : plan.cpus;
  write_docker_tuning_record(data_dir, record);

  // The stack's next steps talk to the engine; during the restart it is
  // gone for a while.
  if (!wait_for_docker_engine()) {
    const std::chrono::duration<double> bound = waits().docker_desktop_ready_timeout;
    log_vm(data_dir, fmt::format("Docker Desktop did not answer within {:g} s of its restart; the start goes on.",
                                 bound.count()));
  }
}

}  // namespace qz
