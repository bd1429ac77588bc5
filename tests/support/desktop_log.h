// The entries of a desktop log as "target: message", without their time
// stamps, so that tests compare whole entries.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/paths.h"
#include "tests/support/sandbox.h"

namespace qz::test {

inline std::vector<std::string> log_entries(const std::filesystem::path& base) {
  std::vector<std::string> entries;
  std::istringstream in(read_text(desktop_log_path(base)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("    ") && !entries.empty()) {
      entries.back() += "\n" + line.substr(4);
    } else if (const auto close = line.find("] "); line.starts_with("[") && close != std::string::npos) {
      entries.push_back(line.substr(close + 2));
    }
  }
  return entries;
}

}  // namespace qz::test
