// This machine's memory and processors as its Linux kernel reports them,
// read here on their own for the tests that hold the host probes to the real
// host: MemTotal of /proc/meminfo, the first "model name" of /proc/cpuinfo
// (empty when there is none) and the processors listed online in
// /sys/devices/system/cpu/online. A test fails when a file cannot be read.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz::test {

struct ThisMachine {
  std::uint64_t mem_total_kib = 0;
  std::string model_name;
  std::uint32_t online_cpus = 0;
};

inline ThisMachine this_machine() {
  ThisMachine m;
  std::istringstream meminfo(read_text("/proc/meminfo"));
  for (std::string key, unit; meminfo >> key;) {
    std::uint64_t value = 0;
    if (key == "MemTotal:" && meminfo >> value >> unit && unit == "kB") m.mem_total_kib = value;
    meminfo.ignore(1 << 20, '\n');
  }
  std::istringstream cpuinfo(read_text("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    if (!line.starts_with("model name")) continue;
    const std::size_t value = line.find_first_not_of(" \t", line.find(':') + 1);
    m.model_name = value == std::string::npos ? "" : line.substr(value);
    while (!m.model_name.empty() && (m.model_name.back() == ' ' || m.model_name.back() == '\t'))
      m.model_name.pop_back();
    break;
  }
  // "0-3,6,8-11": ranges and single processors.
  std::istringstream online(read_text("/sys/devices/system/cpu/online"));
  for (std::string part; std::getline(online, part, ',');) {
    unsigned first = 0;
    unsigned last = 0;
    char dash = 0;
    std::istringstream range(part);
    range >> first;
    if (!(range >> dash >> last) || dash != '-') last = first;
    m.online_cpus += last - first + 1;
  }
  EXPECT_NE(m.mem_total_kib, 0u) << "/proc/meminfo has no MemTotal";
  EXPECT_NE(m.online_cpus, 0u) << "no processor is online";
  return m;
}

}  // namespace qz::test
