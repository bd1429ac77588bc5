/*
 * Holds the two text readers to fixed samples of the kernel's files, then, on Linux only, checks
 * the live readers against the running machine.
 */
#include "core/host/host_probe/linux_facts.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/this_machine.h"

namespace qz {
namespace {

TEST(LinuxFacts, MeminfoFiguresInKib) {
  const std::string meminfo =
      "MemTotal:       16318480 kB\nMemFree:         1203456 kB\nMemAvailable:   +9876543 kB\n"
      "HugePages_Total:       0\nHugepagesize:       2048 kB\nMemTotalX:  5 kB\nOdd: 12 MB\nBad:  x kB\n"
      "Big: 18446744073709551616 kB\nNoUnit: 5\n";
  // "Mem" begins several keys of the sample yet finds none. The figure of "Big" is 2^64, one more
  // than the result type holds.
  const struct {
    const char* key;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"MemTotal", 16318480},    {"MemAvailable", 9876543},
      {"Hugepagesize", 2048},    {"HugePages_Total", std::nullopt},  // a count, not memory
      {"NoUnit", std::nullopt},  {"Odd", std::nullopt},
      {"Bad", std::nullopt},     {"Big", std::nullopt},  // does not fit
      {"Mem", std::nullopt},                             // whole keys only
      {"Missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meminfo_kib(meminfo, c.key), c.want) << c.key;
}

TEST(LinuxFacts, ModelNameOfTheFirstProcessor) {
  // Only the first colon divides key from value, so "Vendor: Chip" keeps its own. A "model name"
  // line with nothing after the colon ends the search with an empty name.
  const struct {
    const char* cpuinfo;
    const char* want;
  } cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz  \n"
       "\nprocessor\t: 1\nmodel name\t: Another\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n", ""},  // as most ARM kernels print it
      {"model name\t:\n", ""},
      {"model name: Vendor: Chip\n", "Vendor: Chip"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuinfo_model_name(c.cpuinfo), c.want) << c.cpuinfo;
}

#ifdef __linux__
TEST(LinuxFacts, ThisMachine) {
  const LinuxMemory memory = read_linux_memory();
  // A kernel without MemAvailable reads as 0 and fails here, as does an unreadable file.
  EXPECT_GT(memory.available_kib, 0u);
  EXPECT_LE(memory.available_kib, memory.total_kib);
  EXPECT_EQ(online_processor_count(), test::online_processors_listed());
}
#endif

}  // namespace
}  // namespace qz
