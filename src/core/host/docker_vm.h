// Docker Desktop runs its engine in a virtual machine capped by its own
// settings file. Before each start of the stack the caps are compared with
// what the host can give: every memory, processor or disk value below its
// recommendation is raised (never lowered), Docker Desktop is restarted and
// awaited, and what happened is recorded in
// <data>/state/hardware/docker-tuning.json for the Hub backend.
//
// Nothing here fails the start: problems are logged under "docker.vm" in the
// data folder's log, or simply end the sizing.
//
// apply_docker_vm_tuning, json_u64_either, target_memory_mib,
// memory_raise_threshold, target_disk_mib and docker_tuning_path are this
// module's own steps, declared here only so that its tests reach them alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz {

namespace fs = std::filesystem;

struct HostVmFacts {
  std::uint64_t ram_mib = 0;  // physical memory / 2^20, rounded down
  std::uint64_t cpus = 0;     // logical processors; 0 when unknown
  std::uint64_t disk_gb = 0;  // root volume in units of 10^9 bytes; 0 when unknown
};

// Measures the host (`sysctl -n hw.memsize` and `hw.logicalcpu`, the root
// volume probe) and sizes the VM. A host whose memory cannot be read, and
// any host off macOS, is left alone, without a record and without a call.
void tune_docker_vm(const fs::path& data_dir);

// Sizes the VM for the given host. Does nothing when the stack's engine is
// known and is not Docker Desktop, when no home folder is known, when
// Docker Desktop's settings file is in neither of its places, or when
// `facts.ram_mib` is 0.
void apply_docker_vm_tuning(const fs::path& data_dir, const HostVmFacts& facts);

// The member `first`, else `second`, when it holds a non-negative integer. A
// `first` member of another type makes the value unknown: `second` is then
// not consulted.
std::optional<std::uint64_t> json_u64_either(const nlohmann::json& object, std::string_view first,
                                             std::string_view second);

// The recommendations for a host.
std::uint64_t target_memory_mib(std::uint64_t ram_mib);
std::uint64_t memory_raise_threshold(std::uint64_t target_mib);
std::uint64_t target_disk_mib(std::uint64_t disk_gb);

// <data>/state/hardware/docker-tuning.json
fs::path docker_tuning_path(const fs::path& data_dir);

}  // namespace qz
