/*
 * Runs the whole host probe in a sandbox folder and compares the JSON files and log lines it
 * leaves. The macOS fixture scripts the host's tools, so its figures are fixed; the Linux one
 * scripts only df and takes memory and processors from the running kernel, which is why its tests
 * are built on Linux alone. A test scripts the tools first, then probes, then reads the results.
 * Tests that loop over cases and compare the log empty the outputs between rounds, since the log
 * grows with each probe. The formatter of the probe's timestamp is tested by itself at the end.
 */
#include "core/host/host_probe/metrics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/host/host_probe/linux_facts.h"
#include "core/platform/host_platform.h"
#include "core/util/files.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_tool.h"
#include "tests/support/this_machine.h"

namespace qz {
namespace {

using json = nlohmann::json;
using test::log_entries;
using test::read_text;
using test::Sandbox;
using test::ScriptedTool;
using test::write_text;
using ::testing::ElementsAre;

constexpr const char* kHardwareArgs = "SPHardwareDataType -json";
constexpr const char* kStorageArgs = "SPStorageDataType -json";

// Sizes are expected in decimal gigabytes, rounded down: 494,384,795,648 bytes give 494, and less
// the 200,000,000,000 free they give 294 used.
const std::string kStorage = R"({"SPStorageDataType": [{"_name": "Data", "mount_point": "/System/Volumes/Data",
    "size_in_bytes": 494384795648, "free_space_in_bytes": 200000000000}]})";

// A report with 16 KiB pages, so 64 pages make 1 MiB. The active and speculative lines are there
// to be passed over: counting either would shift the expected sums.
std::string vm_stat_output(std::uint64_t free_pages, std::uint64_t inactive_pages) {
  return fmt::format(
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                               {}.\n"
      "Pages active:                             412345.\n"
      "Pages inactive:                           {}.\n"
      "Pages speculative:                        1234.\n",
      free_pages, inactive_pages);
}

// The hardware entry of a MacBook with an M2 Pro, with members replaced or
// (null) removed.
std::string hardware_output(const json& changes = json::object()) {
  json entry = {{"_name", "sphardware"},
                {"physical_memory", "16 GB"},
                {"cpu_type", "Apple M2 Pro"},
                {"number_processors", "proc 10:6:4"},
                {"machine_model", "Mac14,9"}};
  for (const auto& [key, value] : changes.items()) {
    // Null means removal here, so no case can hand the probe a member whose value is a JSON null.
    if (value.is_null()) {
      entry.erase(key);
    } else {
      entry[key] = value;
    }
  }
  return json{{"SPHardwareDataType", json::array({entry})}}.dump(2);
}

// The probe as on macOS, where its facts come from the stand-in tools.
class HostProbe : public ::testing::Test {
 protected:
  // Forced before any probe runs, so that read_host_facts takes the macOS branch on whatever
  // system the tests are run.
  HostProbe() { set_host_platform_for_testing(HostPlatform::macos); }

  // system_profiler answering both questions; a fresh script each time.
  void profiler(const std::string& hardware, const std::string& storage = kStorage, int storage_status = 0) {
    ScriptedTool(sandbox_, "system_profiler").on(kHardwareArgs, hardware).on(kStorageArgs, storage, storage_status);
  }
  void vm_stat(const std::string& out, int status = 0) { ScriptedTool(sandbox_, "vm_stat").on("", out, status); }
  // Fails for the data volume and for the root alike, so that together with a failing storage
  // answer no disk figure is left.
  void df_fails() { ScriptedTool(sandbox_, "df").on("-k /System/Volumes/Data", "", 1).on("-k /", "", 1); }

  json system_file() const { return json::parse(read_text(host_system_path(data_))); }
  std::vector<std::string> log() const { return log_entries(data_); }
  std::string last_log() const {
    const auto entries = log();
    return entries.empty() ? std::string() : entries.back();
  }
  // The log goes too: log() returns what has gathered in the data folder, and cases that expect
  // exactly one line would otherwise also see those of earlier rounds.
  void clear_outputs() {
    fs::remove_all(hardware_dir(data_));
    fs::remove_all(data_ / "logs");
  }

  // Must stay declared before data_, whose initialiser calls it; members are initialised in the
  // order of their declaration.
  Sandbox sandbox_;
  fs::path data_ = sandbox_.data_dir();
};

TEST_F(HostProbe, WritesBothFilesSortedAndPrettyWithAFinalLineFeed) {
  profiler(hardware_output());
  vm_stat(vm_stat_output(100000, 200000));  // 300,000 pages of 16 KiB: 4,687.5 MiB
  probe_host_system(data_);

  const std::string arch(build_cpu_arch());
  // Compared byte for byte, so the order of the members, the indent of two and the final line feed
  // all count. Doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(read_text(host_system_path(data_)), fmt::format(R"({{
  "availableRamMb": 4687,
  "cpuArch": "{}",
  "cpuCores": 10,
  "cpuModel": "Apple M2 Pro",
  "diskMount": "/System/Volumes/Data",
  "diskTotalGb": 494,
  "diskUsedGb": 294,
  "isAppleSilicon": true,
  "platform": "darwin",
  "source": "desktop-host-macos-system-profiler",
  "totalRamMb": 16384
}}
)",
                                                            arch));

  const std::string metrics = read_text(host_metrics_path(data_));
  // The moment differs on each run, so its shape is checked by itself and then blanked to "T" to
  // let the rest be compared exactly. The fraction is optional because format_probed_at leaves it
  // out when it is zero.
  const std::regex stamp(R"("probedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")");
  EXPECT_TRUE(std::regex_search(metrics, stamp)) << metrics;
  EXPECT_EQ(std::regex_replace(metrics, stamp, R"("probedAt": "T")"), fmt::format(R"({{
  "cpuArch": "{}",
  "host": {{
    "availableRamMb": 4687,
    "cpuCores": 10,
    "cpuModel": "Apple M2 Pro",
    "diskMount": "/System/Volumes/Data",
    "diskTotalGb": 494,
    "diskUsedGb": 294,
    "totalRamMb": 16384
  }},
  "platform": "darwin",
  "probedAt": "T",
  "schemaVersion": 1,
  "source": "desktop-host-macos"
}}
)",
                                                                                  arch));

  // The metrics line comes first although host_system.json is written first: probe_host_system
  // logs its own success only after write_host_metrics has returned.
  EXPECT_THAT(log(), ElementsAre("hw.probe: Updated host metrics probe at " + host_metrics_path(data_).string(),
                                 "hw.probe: Updated macOS host probe at " + host_system_path(data_).string() +
                                     " (16384 MB RAM, Apple M2 Pro, isAppleSilicon=true)"));
#if defined(__x86_64__)
  // Above, the name is only compared with build_cpu_arch's own answer; this holds it to a fixed
  // one.
  EXPECT_EQ(arch, "x86_64");
#endif
}

TEST_F(HostProbe, InstalledMemoryFromPhysicalMemory) {
  // Two pages of 16 KiB shift down to 0 MiB, so the available memory falls back to 85 % of the
  // installed, which these cases do not look at.
  vm_stat(vm_stat_output(1, 1));
  // The text is cut at its first space and the unit ends at the next one. "16 \tGB" leaves "\tGB",
  // which trims to "GB"; "16  GB" leaves " GB", whose unit ends at once and is empty, so it is
  // refused. "16 GB LPDDR5" loses its third word. A member that is missing or not a string reads
  // as "0 GB", which is what the log then quotes.
  const struct {
    json value;  // null: member missing
    std::optional<std::uint64_t> mib;
    const char* logged;  // the text quoted when it cannot be read
  } cases[] = {
      {"16 GB", 16384, nullptr},
      {"1 TB", 1048576, nullptr},
      {"512 mb", 512, nullptr},
      {"+8 Gb", 8192, nullptr},
      {" 24 GB \n", 24576, nullptr},
      {"16 GB LPDDR5", 16384, nullptr},
      {"16 \tGB", 16384, nullptr},
      {"16GB", std::nullopt, "16GB"},
      {"16  GB", std::nullopt, "16  GB"},
      {"16 KB", std::nullopt, "16 KB"},
      {"0 GB", std::nullopt, "0 GB"},
      {"-16 GB", std::nullopt, "-16 GB"},
      {"sixteen GB", std::nullopt, "sixteen GB"},
      {"18446744073709551615 GB", std::nullopt, "18446744073709551615 GB"},  // would wrap around
      {"", std::nullopt, ""},
      {16, std::nullopt, "0 GB"},
      {nullptr, std::nullopt, "0 GB"},
  };
  for (const auto& c : cases) {
    clear_outputs();
    profiler(hardware_output({{"physical_memory", c.value}}));
    probe_host_system(data_);
    if (c.mib) {
      ASSERT_TRUE(fs::exists(host_system_path(data_))) << c.value;
      EXPECT_EQ(system_file()["totalRamMb"], *c.mib) << c.value;
    } else {
      EXPECT_EQ(log(), std::vector<std::string>{fmt::format(
                           "hw.probe: macOS host probe: could not parse RAM from physical_memory='{}'", c.logged)})
          << c.value;
      // The facts are gathered before anything is written, so an unreadable memory figure costs
      // both files.
      EXPECT_FALSE(fs::exists(host_system_path(data_))) << c.value;
      EXPECT_FALSE(fs::exists(host_metrics_path(data_))) << c.value;
    }
  }
}

TEST_F(HostProbe, ProcessorCountAndKind) {
  vm_stat(vm_stat_output(1, 1));
  // " proc 12 " is trimmed, loses "proc " and, having no colon, is read whole as 12. "4294967296"
  // is 2^32, one more than the count's type holds, and so gives 0, as does the bare number 8,
  // which is not a string. None of these stops the probe: unlike memory, the processor may stay
  // unknown.
  const struct {
    json cores;
    json model;  // null: member missing
    std::uint32_t want_cores;
    const char* want_model;
    bool apple;
  } cases[] = {
      {"proc 10:8:2", "Apple M1 Pro", 10, "Apple M1 Pro", true},
      {"8", "Intel Core i9", 8, "Intel Core i9", false},
      {" proc 12 ", "Apple M4", 12, "Apple M4", true},
      {"+4", "apple m1", 4, "apple m1", false},  // the prefix is case-sensitive
      {8, "", 0, "", false},
      {"proc x:8:2", nullptr, 0, "", false},
      {"4294967296", 7, 0, "", false},
      {"-2", "Apple", 0, "Apple", true},
      {nullptr, "Apple M2", 0, "Apple M2", true},
  };
  for (const auto& c : cases) {
    clear_outputs();
    profiler(hardware_output({{"number_processors", c.cores}, {"cpu_type", c.model}}));
    probe_host_system(data_);
    ASSERT_TRUE(fs::exists(host_system_path(data_))) << c.cores;
    const json file = system_file();
    EXPECT_EQ(file["cpuCores"], c.want_cores) << c.cores;
    EXPECT_EQ(file["cpuModel"], c.want_model) << c.model;
    EXPECT_EQ(file["isAppleSilicon"], c.apple) << c.model;
    // An empty model still keeps its place in the line, which then reads "(16384 MB RAM, ,
    // isAppleSilicon=false)".
    EXPECT_THAT(last_log(), ::testing::EndsWith(fmt::format("(16384 MB RAM, {}, isAppleSilicon={})", c.want_model,
                                                            c.apple ? "true" : "false")));
  }
}

TEST_F(HostProbe, AvailableMemoryFromVmStatWithinTheInstalled) {
  // 18 GB installed: 18,432 MiB, of which 85 % is 15,667 (rounded down).
  const struct {
    std::optional<std::string> vm_stat;  // nullopt: vm_stat cannot start
    int status;
    // In the last case both the sum and the product stop at the largest 64-bit value instead of
    // wrapping. Shifted to MiB that is still far above the installed memory, so the fallback is
    // taken. With two page size lines the first one counts, unlike the page counts.
    std::uint64_t want;
  } cases[] = {
      {vm_stat_output(983040, 0), 0, 15360},
      {vm_stat_output(600000, 383040), 0, 15360},
      {vm_stat_output(1179648, 0), 0, 18432},       // all of it free is still believable
      {vm_stat_output(1000000, 280000), 0, 15667},  // 20,000 MiB is more than installed
      {vm_stat_output(0, 0), 0, 15667},
      {std::nullopt, 0, 15667},
      {vm_stat_output(983040, 0), 1, 15360},  // the exit status is not looked at
      // Without a page size line pages are 4 KiB; the last line of a kind wins.
      {"Pages free: 1.\nPages free: 3932160...\nPages inactive: x\n", 0, 15360},
      {"Mach Virtual Memory Statistics: (page size of x bytes)\nPages free: 3932160.\n", 0, 15360},
      {"page size of\nPages free: 3932160.\n", 0, 15360},
      {"(page size of 16384 bytes)\n(page size of 4096 bytes)\n  Pages inactive:  983040.  \n", 0, 15360},
      {"page size of 18446744073709551615\nPages free: 18446744073709551615.\nPages inactive: 9.\n", 0, 15667},
  };
  for (const auto& c : cases) {
    clear_outputs();
    // Removed first, so that the case without vm_stat does not find the script of the round
    // before.
    fs::remove(sandbox_.bin() / "vm_stat");
    if (c.vm_stat) vm_stat(*c.vm_stat, c.status);
    profiler(hardware_output({{"physical_memory", "18 GB"}}));
    probe_host_system(data_);
    ASSERT_TRUE(fs::exists(host_system_path(data_))) << c.vm_stat.value_or("none");
    EXPECT_EQ(system_file()["availableRamMb"], c.want) << c.vm_stat.value_or("none");
  }
}

TEST_F(HostProbe, WithoutADiskMeasurementOnlyTheMetricsCarryDiskMembers) {
  // The storage question fails while the hardware question is still answered, so the probe goes on
  // without a disk.
  profiler(hardware_output(), "", 1);
  df_fails();
  vm_stat(vm_stat_output(100000, 200000));
  probe_host_system(data_);
  const json system = system_file();
  EXPECT_FALSE(system.contains("diskMount"));
  EXPECT_FALSE(system.contains("diskTotalGb"));
  EXPECT_FALSE(system.contains("diskUsedGb"));
  // host_system_record leaves the three members out when the total is 0, but host_metrics_record
  // writes them regardless, with the defaults of an unmeasured disk.
  const json host = json::parse(read_text(host_metrics_path(data_)))["host"];
  EXPECT_EQ(host["diskMount"], "/");
  EXPECT_EQ(host["diskTotalGb"], 0);
  EXPECT_EQ(host["diskUsedGb"], 0);
}

TEST_F(HostProbe, StopsWithoutWritingWhenTheHardwareCannotBeRead) {
  // The cases follow the checks of read_macos_facts in order: start, exit status, JSON, the entry
  // list, memory. In [7] the list is not empty, so it passes the fourth; looking up a member in a
  // number finds nothing, and the memory text falls back to "0 GB". The parse message is
  // nlohmann::json's own wording: the input has 25 characters, so its end is met at column 26.
  const struct {
    std::optional<std::string> out;  // nullopt: no system_profiler at all
    int status;
    std::string err;
    std::string logged;
  } cases[] = {
      {std::nullopt, 0, "", "Failed to run system_profiler: No such file or directory (os error 2)"},
      {"{}", 1, "  boom\n", "system_profiler SPHardwareDataType failed:   boom"},  // not trimmed
      {"{}", 1, "bad \xff byte", "system_profiler SPHardwareDataType failed: bad \ufffd byte"},
      {R"({"SPHardwareDataType": [])", 0, "",
       "Failed to parse system_profiler SPHardwareDataType output: [json.exception.parse_error.101] parse error at "
       "line 1, column 26: syntax error while parsing object - unexpected end of input; expected '}'"},
      {R"({"SPHardwareDataType": []})", 0, "", "No hardware data found in system_profiler SPHardwareDataType output"},
      {R"({"SPHardwareDataType": {}})", 0, "", "No hardware data found in system_profiler SPHardwareDataType output"},
      {R"({})", 0, "", "No hardware data found in system_profiler SPHardwareDataType output"},
      {R"([{"SPHardwareDataType": [{}]}])", 0, "",
       "No hardware data found in system_profiler SPHardwareDataType output"},
      {R"({"SPHardwareDataType": [7]})", 0, "", "macOS host probe: could not parse RAM from physical_memory='0 GB'"},
  };
  for (const auto& c : cases) {
    clear_outputs();
    // Without this the case that has no system_profiler would run the script of the case before.
    fs::remove(sandbox_.bin() / "system_profiler");
    if (c.out) ScriptedTool(sandbox_, "system_profiler").on(kHardwareArgs, *c.out, c.status, c.err);
    // Files of an earlier probe stay as they were.
    write_text(host_system_path(data_), "earlier system\n");
    // Both files must exist beforehand, or a probe that removed or emptied them on its way out
    // would go unnoticed.
    write_text(host_metrics_path(data_), "earlier metrics\n");
    probe_host_system(data_);
    EXPECT_EQ(log(), std::vector<std::string>{"hw.probe: " + c.logged}) << c.out.value_or("none");
    EXPECT_EQ(read_text(host_system_path(data_)), "earlier system\n");
    EXPECT_EQ(read_text(host_metrics_path(data_)), "earlier metrics\n");
  }
}

TEST_F(HostProbe, OnAHostWithoutTheMacToolsNothingIsWritten) {
  // No tool has been scripted for this test, so the probe ends at its first step.
  probe_host_system(data_);
  EXPECT_EQ(log(), std::vector<std::string>{
                       "hw.probe: Failed to run system_profiler: No such file or directory (os error 2)"});
  // The folder is made before the facts are read, so it is there even after a probe that learned
  // nothing.
  EXPECT_TRUE(fs::is_directory(hardware_dir(data_)));
  EXPECT_TRUE(fs::is_empty(hardware_dir(data_)));
}

TEST_F(HostProbe, UnwritableSystemFileStopsBeforeTheMetrics) {
  profiler(hardware_output());
  vm_stat(vm_stat_output(1, 1));
  // A folder standing at the file's own name makes the write fail whatever rights the test runs
  // with.
  fs::create_directories(host_system_path(data_));
  probe_host_system(data_);
  EXPECT_EQ(log(), std::vector<std::string>{"hw.probe: Failed to write macOS host probe at " +
                                            host_system_path(data_).string() + ": Is a directory (os error 21)"});
  // probe_host_system returns as soon as the first file fails, before the metrics record is built.
  EXPECT_FALSE(fs::exists(host_metrics_path(data_)));
}

TEST_F(HostProbe, UnwritableMetricsFileKeepsTheSystemFile) {
  profiler(hardware_output());
  vm_stat(vm_stat_output(1, 1));
  fs::create_directories(host_metrics_path(data_));
  probe_host_system(data_);
  EXPECT_EQ(system_file()["totalRamMb"], 16384);
  const auto entries = log();
  // write_host_metrics logs its failure but returns nothing to its caller, so the probe still ends
  // with the success line for the system file.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "hw.probe: Failed to write host metrics probe at " + host_metrics_path(data_).string() +
                            ": Is a directory (os error 21)");
  EXPECT_THAT(entries[1], ::testing::StartsWith("hw.probe: Updated macOS host probe at "));
}

TEST_F(HostProbe, FilesAreReplacedWithDefaultPermissions) {
  profiler(hardware_output());
  vm_stat(vm_stat_output(1, 1));
  // Much longer than the new text: if the old bytes were only overwritten from the start, their
  // tail would remain and the file would not parse.
  write_text(host_system_path(data_), std::string(10000, 'x'));
  fs::permissions(host_system_path(data_), fs::perms::owner_read | fs::perms::owner_write);
  // The mask belongs to the whole process, so it is fixed just for the probe and put back
  // afterwards.
  const mode_t old_mask = ::umask(022);
  probe_host_system(data_);
  ::umask(old_mask);
  EXPECT_EQ(system_file()["totalRamMb"], 16384);  // truncated, not overlaid
  // This file did not exist before, so it gets 0666 less the mask 022, which is 0644.
  EXPECT_EQ(fs::status(host_metrics_path(data_)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The first call starts from a data folder without the hardware folder, the second has a file to
// remove, and the third meets something it cannot remove.
TEST_F(HostProbe, ClearNvidiaProbeCreatesTheFolderAndRemovesOnlyThatFile) {
  clear_nvidia_probe(data_);
  EXPECT_TRUE(fs::is_directory(hardware_dir(data_)));
  write_text(nvidia_probe_path(data_), "{}");
  write_text(host_system_path(data_), "{}");
  clear_nvidia_probe(data_);
  EXPECT_FALSE(fs::exists(nvidia_probe_path(data_)));
  EXPECT_TRUE(fs::exists(host_system_path(data_)));
  // The inner folder matters: fs::remove deletes an empty folder but fails on one with contents,
  // and that error is ignored.
  fs::create_directories(nvidia_probe_path(data_) / "inside");
  clear_nvidia_probe(data_);  // a folder in its place is left, silently
  EXPECT_TRUE(fs::exists(nvidia_probe_path(data_)));
  EXPECT_TRUE(log().empty());
}

#ifdef __linux__
// Off macOS the kernel's own files answer, and the Mac's tools are never run
// even where something by their names stands on PATH.
TEST(HostProbeOffMacos, WritesThisMachinesFactsWithoutTheMacTools) {
  Sandbox sandbox;
  const fs::path data = sandbox.data_dir();
  set_host_platform_for_testing(HostPlatform::linux_host);
  ScriptedTool profiler(sandbox, "system_profiler");
  profiler.on(kHardwareArgs, hardware_output()).on(kStorageArgs, kStorage);
  ScriptedTool vm_stat(sandbox, "vm_stat");
  vm_stat.on("", vm_stat_output(100000, 200000));
  ScriptedTool sysctl(sandbox, "sysctl");
  sysctl.on("-n hw.memsize", "17179869184\n").on("-n hw.logicalcpu", "10\n");
  ScriptedTool df(sandbox, "df");
  // Blocks of 1 KiB: 104,857,600 of them are 100 GiB and 31,457,280 are 30 GiB.
  df.on("-k /", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/vda1 104857600 31457280 73400320 30% /\n");

  probe_host_system(data);

  // The kernel's figures as the fact readers give them (their own tests
  // hold them to the text), and the processor count by a road of its own.
  const std::uint64_t total_mib = read_linux_memory().total_kib / 1024;
  const std::string model = read_linux_cpu_model();
  const std::uint32_t cpus = test::online_processors_listed();
  // With exceptions switched off, bad JSON gives a value that is no object, so the next line fails
  // and prints the file's text instead of throwing.
  const json system = json::parse(read_text(host_system_path(data)), nullptr, false);
  ASSERT_TRUE(system.is_object()) << read_text(host_system_path(data));
  std::vector<std::string> members;
  // A json object iterates by sorted name whatever the file's order was, so this checks which
  // members exist, not how they were laid out.
  for (const auto& [key, value] : system.items()) members.push_back(key);
  EXPECT_THAT(members, ElementsAre("availableRamMb", "cpuArch", "cpuCores", "cpuModel", "diskMount", "diskTotalGb",
                                   "diskUsedGb", "isAppleSilicon", "platform", "source", "totalRamMb"));
  EXPECT_EQ(system["platform"], "linux");
  EXPECT_EQ(system["source"], "desktop-host-linux-procfs");
  EXPECT_EQ(system["totalRamMb"], total_mib);
  EXPECT_EQ(system["cpuCores"], cpus);
  EXPECT_EQ(system["cpuModel"], model);
  EXPECT_EQ(system["isAppleSilicon"], model.starts_with("Apple"));
  EXPECT_EQ(system["cpuArch"], build_cpu_arch());
  // Memory in use changes from one moment to the next; it stays within the
  // installed and is never 0.
  ASSERT_TRUE(system["availableRamMb"].is_number_unsigned());
  // Holds even where the kernel gives no available figure, since that is replaced by 85 % of the
  // installed.
  EXPECT_GT(system["availableRamMb"].get<std::uint64_t>(), 0u);
  EXPECT_LE(system["availableRamMb"].get<std::uint64_t>(), total_mib);
  // 100 GiB in 1024-byte blocks, 30 GiB of them used.
  EXPECT_EQ(system["diskTotalGb"], 100);
  EXPECT_EQ(system["diskUsedGb"], 30);
  EXPECT_EQ(system["diskMount"], "/");

  const json metrics = json::parse(read_text(host_metrics_path(data)), nullptr, false);
  ASSERT_TRUE(metrics.is_object()) << read_text(host_metrics_path(data));
  EXPECT_EQ(metrics["platform"], "linux");
  EXPECT_EQ(metrics["source"], "desktop-host-linux");
  EXPECT_EQ(metrics["schemaVersion"], 1);
  // Compares the whole object, so an extra member fails as well. The available memory is taken
  // from the other file because one set of facts feeds both; a new reading could differ.
  EXPECT_EQ(metrics["host"], (json{{"availableRamMb", system["availableRamMb"]},
                                   {"cpuCores", cpus},
                                   {"cpuModel", model},
                                   {"diskMount", "/"},
                                   {"diskTotalGb", 100},
                                   {"diskUsedGb", 30},
                                   {"totalRamMb", total_mib}}));

  EXPECT_THAT(profiler.calls(), ::testing::IsEmpty());
  EXPECT_THAT(vm_stat.calls(), ::testing::IsEmpty());
  EXPECT_THAT(sysctl.calls(), ::testing::IsEmpty());
  // Exactly one call, and for the root: the data volume that macOS has is not asked about.
  EXPECT_THAT(df.calls(), ElementsAre("-k /"));
  EXPECT_THAT(log_entries(data),
              ElementsAre("hw.probe: Updated host metrics probe at " + host_metrics_path(data).string(),
                          fmt::format("hw.probe: Updated Linux host probe at {} ({} MB RAM, {}, isAppleSilicon={})",
                                      host_system_path(data).string(), total_mib, model,
                                      model.starts_with("Apple") ? "true" : "false")));
}
#endif

// The probe as on Linux: memory and processors from this machine's kernel,
// the root file system from a stand-in df.
class LinuxHostProbe : public ::testing::Test {
 protected:
  LinuxHostProbe() {
    set_host_platform_for_testing(HostPlatform::linux_host);
    ScriptedTool(sandbox_, "df").on("-k /", kDfRoot);
  }

  static constexpr const char* kDfRoot =
      "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/vda1 104857600 31457280 73400320 30% /\n";

  std::vector<std::string> log() const { return log_entries(data_); }
  // Fits a processor whose name does not start with "Apple", since the flag is spelled out as
  // false. The memory figure is read anew, which works because the installed total does not change
  // between the probe and this call.
  std::string updated_line(const std::string& model) const {
    return fmt::format("hw.probe: Updated Linux host probe at {} ({} MB RAM, {}, isAppleSilicon=false)",
                       host_system_path(data_).string(), read_linux_memory().total_kib / 1024, model);
  }

  Sandbox sandbox_;
  fs::path data_ = sandbox_.data_dir();
};

#ifdef __linux__
// The state folder is writable from inside the Hub's containers, so what
// stands at a probe file's name is not trusted: it is neither followed nor
// waited on nor replaced, and the start goes on with one line logged.
TEST_F(LinuxHostProbe, WhatIsNotARegularFileAtAProbePathIsLeftAsItIs) {
  enum class Shape { fifo, link_outside, dangling_link, folder };
  // Each shape comes with the end of the log line it must cause. A folder is refused with the
  // system's own error text, the others with a description of what was found.
  const struct {
    const char* why;
    Shape shape;
    const char* refusal;
  } shapes[] = {
      {"a FIFO", Shape::fifo, "not a regular file (it is a FIFO)"},
      {"a link to a file outside the data folder", Shape::link_outside, "not a regular file (it is a symbolic link)"},
      {"a dangling link", Shape::dangling_link, "not a regular file (it is a symbolic link)"},
      {"a folder", Shape::folder, "Is a directory (os error 21)"},
  };
  const fs::path outside = sandbox_.root() / "outside" / "theirs.json";
  // Never created by the test: if it exists after a probe, something wrote through the dangling
  // link.
  const fs::path nowhere = sandbox_.root() / "outside" / "nowhere.json";
  // Two files times four shapes make eight rounds, each starting from an empty hardware folder and
  // an empty log.
  for (const bool system_file : {true, false}) {
    for (const auto& shape : shapes) {
      const std::string why =
          fmt::format("{} at {}", shape.why, system_file ? "host_system.json" : "host_metrics.json");
      // Deletes a link left by the round before, not its target: fs::remove_all does not follow
      // links.
      fs::remove_all(hardware_dir(data_));
      fs::remove_all(data_ / "logs");
      fs::remove_all(outside.parent_path());
      write_text(outside, "theirs\n");
      fs::create_directories(hardware_dir(data_));
      const fs::path at = system_file ? host_system_path(data_) : host_metrics_path(data_);
      int reader = -1;
      switch (shape.shape) {
        case Shape::fifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          // A reader, so that a writer that opens the FIFO gets through and
          // shows here instead of waiting for ever.
          reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          // Opening for reading with O_NONBLOCK succeeds at once although nobody has the FIFO open
          // for writing.
          ASSERT_GE(reader, 0);
          break;
        case Shape::link_outside:
          fs::create_symlink(outside, at);
          break;
        case Shape::dangling_link:
          fs::create_symlink(nowhere, at);
          break;
        case Shape::folder:
          fs::create_directory(at);
          break;
      }
      // Asked without following links, so a link that was swapped for a regular file shows up as a
      // change of type in the check below.
      const fs::file_type kind = fs::symlink_status(at).type();

      probe_host_system(data_);

      const std::string refused =
          fmt::format("hw.probe: Failed to write {} at {}: {}", system_file ? "Linux host probe" : "host metrics probe",
                      at.string(), shape.refusal);
      if (system_file) {
        EXPECT_EQ(log(), std::vector<std::string>{refused}) << why;
        // fs::exists on a path follows links and would miss a dangling one; given the link's own
        // status it reports whatever stands at the name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(host_metrics_path(data_)))) << why;
      } else {
        // The system file is written before the metrics are tried, so here it is complete and its
        // success line follows the refusal.
        const std::string model = read_linux_cpu_model();
        EXPECT_THAT(log(), ElementsAre(refused, updated_line(model))) << why;
        EXPECT_EQ(json::parse(read_text(host_system_path(data_)))["platform"], "linux") << why;
      }
      EXPECT_EQ(fs::symlink_status(at).type(), kind) << why;
      // Checked in every round, though only a probe that followed the outside link could have
      // changed it.
      EXPECT_EQ(read_text(outside), "theirs\n") << why;
      EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << why;
      if (shape.shape == Shape::folder) {
        // Replacing a file by way of a temporary one could leave something inside the folder;
        // nothing may be.
        EXPECT_TRUE(fs::is_empty(at)) << why;
      }
      if (reader >= 0) {
        char byte;
        // With no writer left and nothing written, read gives 0, and with a writer still holding
        // on it gives -1. Only bytes that were really written make it 1.
        EXPECT_LE(::read(reader, &byte, 1), 0) << why << ": the probe wrote into the FIFO";
        ::close(reader);
      }
    }
  }
}

// The kill tests' writer: it stops inside the atomic write of one file and
// tells the test, which then kills it there.
int g_stopped_fd = -1;
// These and the hook are set in the forked child alone, so the parent's own probe at the end of
// each round runs through without stopping.
AtomicWriteStep g_stop_step;
const char* g_stop_path = nullptr;

void stop_inside_write(AtomicWriteStep step, const fs::path& path) {
  // The hook is also called for other steps and for the other probe file; those calls return and
  // let the write go on.
  if (step != g_stop_step || path != g_stop_path) return;
  // The byte is sent before the child goes to sleep, so once the parent has read it the child is
  // certain to be inside the chosen write.
  const char byte = 's';
  (void)!::write(g_stopped_fd, &byte, 1);
  // pause returns after any handled signal, hence the loop: the child must not finish the write by
  // itself.
  for (;;) ::pause();
}

// A kill while a probe file is written leaves the whole old file, never an
// empty or half-written one; the next probe writes the whole new one.
TEST_F(LinuxHostProbe, AKillWhileWritingLeavesTheWholeOldFile) {
  // Each file is stopped at each of two steps of the atomic write; the old text must be whole at
  // both.
  const struct {
    bool system_file;
    AtomicWriteStep step;
  } cases[] = {
      {true, AtomicWriteStep::written},
      {true, AtomicWriteStep::named},
      {false, AtomicWriteStep::written},
      {false, AtomicWriteStep::named},
  };
  // Valid JSON and far longer than a real record, so an emptied, shortened or half-overwritten
  // file cannot be mistaken for it.
  const std::string old_text = std::string(R"({"earlier": ")") + std::string(100000, 'x') + "\"}\n";
  for (const auto& c : cases) {
    const fs::path at = c.system_file ? host_system_path(data_) : host_metrics_path(data_);
    const std::string why = fmt::format("{} at step {}", at.filename().string(), static_cast<int>(c.step));
    // Both files are reset each round, because the probe that ends a round has replaced them.
    write_text(host_system_path(data_), old_text);
    write_text(host_metrics_path(data_), old_text);
    int pipe_fds[2];
    // Closed on exec, so that a df started by the child does not inherit the writing end and hold
    // the pipe open after the child is gone.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Made before the fork and kept in a variable, since g_stop_path only points at its
    // characters.
    const std::string at_text = at.string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      g_stopped_fd = pipe_fds[1];
      g_stop_step = c.step;
      g_stop_path = at_text.c_str();
      set_atomic_write_hook_for_testing(stop_inside_write);
      // Writes in a loop until it is stopped inside the write.
      for (int i = 0; i < 3; ++i) probe_host_system(data_);
      ::_exit(3);
    }
    ::close(pipe_fds[1]);
    char byte = 0;
    // Waits for the stop byte. A child that never reaches the step leaves after three probes,
    // which closes the last writing end and makes this 0 instead of hanging; that needs the
    // parent's own copy closed first, as above.
    const ssize_t got = ::read(pipe_fds[0], &byte, 1);
    ::close(pipe_fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    // Only once the child has been reaped is it certain that it writes nothing more, so the files
    // are read after this.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1) << why << ": the probe never wrote through the atomic writer";
    EXPECT_EQ(read_text(at), old_text) << why;
    if (!c.system_file) {
      // When the stop is in the metrics, the system file has already been replaced whole.
      EXPECT_EQ(json::parse(read_text(host_system_path(data_)))["platform"], "linux") << why;
    }

    // Run in the parent with no hook: whatever the killed write left behind must not keep the next
    // one from succeeding.
    probe_host_system(data_);
    EXPECT_EQ(json::parse(read_text(at))["platform"], "linux") << why;
  }
}

// A processor name that is not valid UTF-8 costs neither file: its invalid
// bytes are replaced, and every other figure is written with it.
TEST_F(LinuxHostProbe, AProcessorNameWithInvalidBytesIsWrittenAsValidText) {
  const fs::path cpuinfo = sandbox_.root() / "cpuinfo";
  // 0xFF and 0xFE can never occur in UTF-8 and are replaced one by one; 0xC3 opens a character of
  // two bytes that the line's end cuts short, and becomes one replacement. The second processor
  // has no name, and the first one's is what counts.
  write_text(cpuinfo, "processor\t: 0\nmodel name\t: Vendor \xff\xfe Chip \xc3\n\nprocessor\t: 1\n");
  set_cpuinfo_path_for_testing(cpuinfo.string());
  probe_host_system(data_);

  const std::string model = "Vendor \ufffd\ufffd Chip \ufffd";
  const json system = json::parse(read_text(host_system_path(data_)), nullptr, false);
  ASSERT_TRUE(system.is_object()) << read_text(host_system_path(data_));
  EXPECT_EQ(system["cpuModel"], model);
  EXPECT_EQ(system["totalRamMb"], read_linux_memory().total_kib / 1024);
  EXPECT_EQ(system["cpuCores"], test::online_processors_listed());
  EXPECT_EQ(system["diskTotalGb"], 100);
  const json metrics = json::parse(read_text(host_metrics_path(data_)), nullptr, false);
  ASSERT_TRUE(metrics.is_object()) << read_text(host_metrics_path(data_));
  EXPECT_EQ(metrics["host"]["cpuModel"], model);
  EXPECT_EQ(metrics["host"]["diskUsedGb"], 30);
  EXPECT_THAT(log(), ElementsAre("hw.probe: Updated host metrics probe at " + host_metrics_path(data_).string(),
                                 updated_line(model)));
}

// A df that never answers is given up on: the probe ends, and everything but
// the disk is written.
TEST_F(LinuxHostProbe, ADfThatNeverAnswersCostsOnlyTheDiskFigures) {
  // Shortened so that the test does not sit out the usual limit for host tools.
  waits().host_tool_limit = Millis{200};
  // Takes the place of the df scripted by the fixture. With exec the sleep becomes the started
  // process itself, so ending that process leaves no sleeping child of a shell.
  sandbox_.add_program("df", "#!/bin/sh\nexec sleep 100000\n");
  probe_host_system(data_);

  const json system = json::parse(read_text(host_system_path(data_)), nullptr, false);
  ASSERT_TRUE(system.is_object()) << read_text(host_system_path(data_));
  EXPECT_EQ(system["totalRamMb"], read_linux_memory().total_kib / 1024);
  EXPECT_EQ(system["cpuCores"], test::online_processors_listed());
  EXPECT_FALSE(system.contains("diskTotalGb"));
  const json host = json::parse(read_text(host_metrics_path(data_)))["host"];
  EXPECT_EQ(host["diskTotalGb"], 0);
  EXPECT_EQ(host["diskMount"], "/");
  // One line for each file written; the df that was given up on adds none under the probe's log.
  EXPECT_EQ(log().size(), 2u);
}
#endif

TEST(ProbedAt, Rfc3339WithNumericOffsetAndFewestFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2024} / 3 / 1} + hours{12} + minutes{34} + seconds{56};
  // The fraction grows in groups of three: 500 ms stays ".500", 5 ms is 5,000,000 ns and gives
  // ".005", and 123,456,000 ns does not divide by a million but does by a thousand, so it gives
  // ".123456". The case of 7 ns needs a system_clock that counts nanoseconds, since the cast drops
  // what is finer than the clock's own unit.
  const struct {
    system_clock::time_point when;
    const char* want;
  } cases[] = {
      {base, "2024-03-01T12:34:56+00:00"},
      {base + milliseconds{500}, "2024-03-01T12:34:56.500+00:00"},
      {base + milliseconds{5}, "2024-03-01T12:34:56.005+00:00"},
      {base + microseconds{5}, "2024-03-01T12:34:56.000005+00:00"},
      {base + microseconds{123456}, "2024-03-01T12:34:56.123456+00:00"},
      {time_point_cast<system_clock::duration>(base + nanoseconds{7}), "2024-03-01T12:34:56.000000007+00:00"},
      {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_probed_at(c.when), c.want);
}

}  // namespace
}  // namespace qz
