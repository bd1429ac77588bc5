// The hardware probe files the Hub backend reads from
// <data>/state/hardware: host_system.json (the machine's processor, memory and
// root volume) and host_metrics.json (the same facts in a versioned envelope
// with the moment of the probe). Both are pretty-printed JSON with their
// members sorted by name and a final line feed, each replaced whole through
// a temporary file (an existing file keeps its permissions, a new one gets
// the file system's default). Something other than a regular file at either
// name (a link, a FIFO, a folder) is left as it is, never followed, and the
// probe logs one line for it instead of writing that file. Text that is not
// valid UTF-8 (a processor name) is written with the invalid bytes replaced.
//
// On macOS the facts come from `system_profiler`, `vm_stat` and the
// root-volume probe, run by name through the search path; on Linux from
// /proc/meminfo, /proc/cpuinfo, the online processor count and the same
// root-volume probe, and no macOS tool is run. A probe never stops its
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

// Measures the host and writes host_system.json, then host_metrics.json,
// with "platform" "darwin" or "linux".
//
// On macOS memory comes from SPHardwareDataType's "physical_memory" ("16 GB",
// "1 TB", "512 MB"; without it nothing is written); the memory available now
// from vm_stat's free and inactive pages; the processor from "cpu_type" and
// "number_processors" (0 when unreadable). On Linux memory comes from
// MemTotal (without it nothing is written) and MemAvailable, the processor
// from the first "model name" (empty when there is none) and the online
// processor count. Either way an available figure of 0 or one larger than
// the installed becomes 85 % of the installed; the architecture comes from
// this build; the three disk members appear only when the root volume was
// measured.
void probe_host_system(const fs::path& data_dir);

// The moment in UTC as RFC 3339 with a "+00:00" offset and 0, 3, 6 or 9
// fractional digits, as few as the value needs.
std::string format_probed_at(std::chrono::system_clock::time_point when);

// The architecture this program was compiled for ("x86_64", "aarch64").
std::string_view build_cpu_arch();

}  // namespace qz
