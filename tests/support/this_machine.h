// The processors this machine's Linux kernel lists online, read here on their
// own from /sys/devices/system/cpu/online for the tests that hold the host
// probes to the real host: the probes count them through sysconf, so the two
// roads meet only where both are right. A test fails when the file cannot be
// read or lists no processor.
//
// Memory and the processor's name have no second road of this kind: a copy
// of the probe's own reading of /proc would only restate it.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz::test {

inline std::uint32_t online_processors_listed() {
  std::uint32_t count = 0;
  // "0-3,6,8-11": ranges and single processors.
  std::istringstream online(read_text("/sys/devices/system/cpu/online"));
  for (std::string part; std::getline(online, part, ',');) {
    unsigned first = 0;
    unsigned last = 0;
    char dash = 0;
    std::istringstream range(part);
    range >> first;
    if (!(range >> dash >> last) || dash != '-') last = first;
    count += last - first + 1;
  }
  EXPECT_NE(count, 0u) << "no processor is online";
  return count;
}

}  // namespace qz::test
