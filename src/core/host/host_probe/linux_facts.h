// What a Linux host tells of its memory and processors, read from the
// kernel's own files rather than from any program: installed and available
// memory from /proc/meminfo, the processor's name from /proc/cpuinfo, and the
// count of online processors. An unreadable fact reads as 0 (or an empty
// name); nothing here logs, runs a program or blocks beyond reading those
// files, and any thread may call it.
//
// meminfo_kib and cpuinfo_model_name are this module's own steps, declared
// here only so that its tests reach them alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

struct LinuxMemory {
  std::uint64_t total_kib = 0;      // MemTotal: 0 when unreadable
  std::uint64_t available_kib = 0;  // MemAvailable: 0 when unreadable (kernels before 3.14 lack it)
};

// /proc/meminfo's MemTotal and MemAvailable, in KiB.
LinuxMemory read_linux_memory();

// The first "model name" of /proc/cpuinfo; empty when there is none (most
// ARM kernels report none). Always valid UTF-8: bytes that are not are
// replaced by U+FFFD.
std::string read_linux_cpu_model();

// Processors online now; 0 when the system cannot say.
std::uint32_t online_processor_count();

// The figure of the line "<key>: <number> kB" in the text of /proc/meminfo;
// nothing when the line is missing or reads otherwise.
std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key);

// The value of the first "model name" line of the text of /proc/cpuinfo,
// trimmed, with invalid UTF-8 replaced; empty when there is none.
std::string cpuinfo_model_name(std::string_view cpuinfo);

// Test seam: read the processor's name from `path` instead of /proc/cpuinfo
// (nothing: /proc/cpuinfo again).
void set_cpuinfo_path_for_testing(std::optional<std::string> path);

}  // namespace qz
