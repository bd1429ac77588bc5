// Bytes this process has read through read() and its kin so far
// (/proc/self/io's rchar): what a read did, not what it returned. Header
// only, for the core's tests and the shell's alike.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace qz::test {

inline std::uint64_t bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string io = ss.str();
  const std::size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

}  // namespace qz::test
