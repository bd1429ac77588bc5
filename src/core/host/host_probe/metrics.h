// The hardware probe files the Hub backend reads from
// <data>/state/hardware: host_system.json (the Mac's processor, memory and
// root volume) and host_metrics.json (the same facts in a versioned envelope
// with the moment of the probe). Both are pretty-printed JSON with their
// members sorted by name and a final line feed, replaced in place with the
// file system's default permissions.
//
// The facts come from `system_profiler`, `vm_stat` and the root-volume
// probe, run by name through the search path. A probe never stops its
// caller: every problem is logged under "hw.probe" in the given data
// folder's desktop log, and a probe that stops early leaves the files of an
// earlier probe as they were.
//
// host_system_path, host_metrics_path, nvidia_probe_path and build_cpu_arch are
// this module's own steps, declared here only so that its tests reach them
// alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qz {

namespace fs = std::filesystem;

// <data>/state/hardware, and the files in it.
fs::path hardware_dir(const fs::path& data_dir);
fs::path host_system_path(const fs::path& data_dir);
fs::path host_metrics_path(const fs::path& data_dir);
fs::path nvidia_probe_path(const fs::path& data_dir);

// Creates the hardware folder and removes any nvidia.json left in it (this
// program never writes one). Errors are ignored.
void clear_nvidia_probe(const fs::path& data_dir);

// Measures the host and writes host_system.json, then host_metrics.json.
//
// Memory comes from SPHardwareDataType's "physical_memory" ("16 GB", "1 TB",
// "512 MB"; without it nothing is written); the memory available now from
// vm_stat's free and inactive pages, or 85 % of the installed memory when
// that figure is 0 or larger than the installed; the processor from
// "cpu_type" and "number_processors" (0 when unreadable); the architecture
// from this build. The three disk members appear only when the root volume
// was measured.
void probe_host_system(const fs::path& data_dir);

// The moment in UTC as RFC 3339 with a "+00:00" offset and 0, 3, 6 or 9
// fractional digits, as few as the value needs.
std::string format_probed_at(std::chrono::system_clock::time_point when);

// The architecture this program was compiled for ("x86_64", "aarch64").
std::string_view build_cpu_arch();

}  // namespace qz
