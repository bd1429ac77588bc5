/*
 * Checks the choice of identity with tables of cases, then the value checks and the mask on their
 * own. Each resolving case gets its own sandbox, into which it puts a registered file, an
 * environment map and scripted tools as its row asks. One table runs as macOS and compares both
 * the identity and the log. The other runs as Linux with working tools in place, so that an empty
 * list of calls shows they were passed over.
 */
#include "core/host/device_identity.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/host_platform.h"
#include "tests/support/desktop_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_tool.h"

namespace qz {
namespace {

using test::log_entries;
using test::Sandbox;
using test::ScriptedTool;
using test::write_text;

// In upper case and expected back unchanged, which shows that lower-casing serves the comparison
// only and never reaches the result.
constexpr const char* kUuid = "4C4C4544-0042-3510-8052-B4C04F4D4B31";

// The line is inserted as given, so a case can pass several lines or a malformed one. The serial
// number line above it lacks the key and has to be skipped by the search.
std::string ioreg_output(const std::string& uuid_line) {
  return "+-o J316sAP  <class IOPlatformExpertDevice, id 0x100000226, registered, matched, active>\n"
         "    {\n"
         "      \"IOPlatformSerialNumber\" = \"C02XK1ABCD12\"\n" +
         uuid_line +
         "\n"
         "      \"model\" = <\"MacBookPro18,2\">\n"
         "    }\n";
}

// The serial lines must bring their own newline. Without it the "Hardware UUID" text would join
// the last of them and become part of the serial number. For ioreg_output the newline is added by
// the helper instead.
std::string profiler_output(const std::string& serial_lines) {
  return "Hardware:\n\n    Hardware Overview:\n\n      Model Name: MacBook Pro\n" + serial_lines +
         "      Hardware UUID: 4C4C4544-0042-3510-8052-B4C04F4D4B31\n";
}

// A nonzero status together with good output shows that the output of a failed run is thrown away.
struct Tool {
  std::string out;
  int status = 0;
};

// Rows with an unusable registration expect the file's value and an empty log, because only a
// usable registration can override anything. The rows for hardware leave both earlier sources
// absent or unusable, so that the tools are reached. The three malformed UUID lines lack the "=",
// the opening quote and the closing quote in turn, and so leave the line parser at three different
// points.
TEST(DeviceIdentity, ResolvesRegisteredThenFileThenHardware) {
  const std::string standard_uuid_line = std::string("      \"IOPlatformUUID\" = \"") + kUuid + "\"";
  const struct {
    const char* what;
    std::optional<std::string> registered;  // file content; nullopt: no file
    // An empty string is not the same as nullopt: the key is then present without a value, and the
    // last row expects that to count as no identity.
    std::optional<std::string> env_value;   // DEVICE_ID as written; nullopt: no key
    std::optional<Tool> ioreg;              // nullopt: not installed
    // Where ioreg gives a usable UUID this stays nullopt, since the serial number is asked for
    // only after the UUID has failed.
    std::optional<Tool> profiler;
    std::optional<std::string> want;
    // The whole expected log. In the first row both values have seven characters, and 7 / 3 = 2 of
    // them are shown: "ABC-123" ends in "23" and "XYZ-999" in "99".
    std::vector<std::string> log;
  } cases[] = {
      {"registered wins over a different file value",
       "ABC-123\n",
       "XYZ-999",
       std::nullopt,
       std::nullopt,
       "ABC-123",
       {"hub.start: Restoring the device ID this Hub registered as (\u202623); the env file had \u202699."}},
      {"equal values", "  same-id-0001 \n", "\"same-id-0001\"", std::nullopt, std::nullopt, "same-id-0001", {}},
      {"registered with a blank", "ABC 123", "XYZ-999", std::nullopt, std::nullopt, "XYZ-999", {}},
      {"registered with a dollar", "ABC$123", "XYZ-999", std::nullopt, std::nullopt, "XYZ-999", {}},
      {"registered with a quote", "\"ABC-123\"", "XYZ-999", std::nullopt, std::nullopt, "XYZ-999", {}},
      {"registered placeholder", "To Be Filled By O.E.M.", "XYZ-999", std::nullopt, std::nullopt, "XYZ-999", {}},
      {"registered not UTF-8", "ABC-\xff", "XYZ-999", std::nullopt, std::nullopt, "XYZ-999", {}},
      {"registered alone", "ABC-123", std::nullopt, std::nullopt, std::nullopt, "ABC-123", {}},
      {"registered over a placeholder file value", "ABC-123", "\"n/a\"", std::nullopt, std::nullopt, "ABC-123", {}},
      {"file value in single quotes", std::nullopt, "' dev-42 '", std::nullopt, std::nullopt, "dev-42", {}},
      {"file value with characters a registration may not hold",
       std::nullopt,
       "my device #1",
       std::nullopt,
       std::nullopt,
       "my device #1",
       {}},
      {"quoted placeholder reads the hardware",
       std::nullopt,
       "\"n/a\"",
       Tool{ioreg_output(standard_uuid_line)},
       std::nullopt,
       kUuid,
       {}},
      {"all-zero file value reads the hardware",
       std::nullopt,
       "00000000-0000-0000-0000-000000000000",
       Tool{ioreg_output(standard_uuid_line)},
       std::nullopt,
       kUuid,
       {}},
      {"all-f UUID falls back to the serial number",
       std::nullopt,
       std::nullopt,
       Tool{ioreg_output("      \"IOPlatformUUID\" = \"FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF\"")},
       Tool{profiler_output("      Serial Number (system): C02XK1ABCD12\n")},
       "C02XK1ABCD12",
       {}},
      {"the first usable UUID line wins",
       std::nullopt,
       std::nullopt,
       Tool{ioreg_output("  \"IOPlatformUUID\" = \"0\"\n  \"IOPlatformUUID\"=\"  uuid-two  \"\n"
                         "  \"IOPlatformUUID\" = \"uuid-three\"")},
       std::nullopt,
       "uuid-two",
       {}},
      {"failed ioreg is not read",
       std::nullopt,
       std::nullopt,
       Tool{ioreg_output(standard_uuid_line), 1},
       Tool{profiler_output("      Serial Number: SERIAL-9\n")},
       "SERIAL-9",
       {}},
      {"UUID lines without a quoted value",
       std::nullopt,
       std::nullopt,
       Tool{ioreg_output("  \"IOPlatformUUID\" " + std::string(kUuid) + "\n  \"IOPlatformUUID\" = " + kUuid +
                         "\n  \"IOPlatformUUID\" = \"unterminated")},
       Tool{profiler_output("      Serial Number (system): SERIAL-9\n")},
       "SERIAL-9",
       {}},
      {"the labelled serial number stops at a repeated label",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Tool{profiler_output("      Serial Number (system): AAA Serial Number (system): BBB\n")},
       "AAA",
       {}},
      {"an unusable labelled serial does not fall back on its line",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Tool{profiler_output("      Serial Number: REAL Serial Number (system): Not Specified\n")},
       std::nullopt,
       {}},
      {"a later line is still read",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Tool{profiler_output("      Serial Number (system): System Serial Number\n      Serial Number: LATER\n")},
       "LATER",
       {}},
      {"failed system_profiler",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Tool{profiler_output("      Serial Number (system): C02XK1ABCD12\n"), 2},
       std::nullopt,
       {}},
      {"nothing anywhere", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that each case has its own data directory. The log is compared as a
    // whole, and entries left by an earlier row would make a later one fail.
    Sandbox sandbox;
    // Set explicitly so that the hardware branch is reached whatever system runs the test.
    set_host_platform_for_testing(HostPlatform::macos);
    const fs::path data = sandbox.data_dir();
    if (c.registered) write_text(registered_device_id_path(data), *c.registered);
    // The unrelated key keeps the map from being empty, so a row without DEVICE_ID tests a missing
    // key and not a missing file.
    EnvMap env{{"OTHER", "1"}};
    if (c.env_value) env["DEVICE_ID"] = *c.env_value;
    // The arguments must match, word for word, those that platform_uuid passes.
    if (c.ioreg) ScriptedTool(sandbox, "ioreg").on("-rd1 -c IOPlatformExpertDevice", c.ioreg->out, c.ioreg->status);
    if (c.profiler) {
      ScriptedTool(sandbox, "system_profiler").on("SPHardwareDataType", c.profiler->out, c.profiler->status);
    }
    EXPECT_EQ(resolve_device_id(data, env), c.want) << c.what;
    // Checked for every row, so a row with an empty list also proves that nothing was logged.
    EXPECT_EQ(log_entries(data), c.log) << c.what;
  }
}

// Off macOS the Mac's tools are never run, even where programs by their
// names stand on PATH; the identity is what it was without them.
TEST(DeviceIdentity, OffMacosNoToolIsRunAndTheIdentityStaysTheSame) {
  const std::string uuid_line = std::string("      \"IOPlatformUUID\" = \"") + kUuid + "\"";
  const struct {
    const char* what;
    std::optional<std::string> registered;
    std::optional<std::string> env_value;
    std::optional<std::string> want;
  } cases[] = {
      {"registered and a different file value", "ABC-123\n", "XYZ-999", "ABC-123"},
      {"registered alone", "ABC-123", std::nullopt, "ABC-123"},
      {"file value alone", std::nullopt, "dev-42", "dev-42"},
      {"a placeholder file value", std::nullopt, "\"n/a\"", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    set_host_platform_for_testing(HostPlatform::linux_host);
    const fs::path data = sandbox.data_dir();
    if (c.registered) write_text(registered_device_id_path(data), *c.registered);
    EnvMap env;
    if (c.env_value) env["DEVICE_ID"] = *c.env_value;
    // Held in a variable, unlike in the table above, because its calls are read after the identity
    // is resolved.
    ScriptedTool ioreg(sandbox, "ioreg");
    // Both tools would answer with a usable value. If one were run, the placeholder row and the
    // empty row would return that value instead of nothing.
    ioreg.on("-rd1 -c IOPlatformExpertDevice", ioreg_output(uuid_line));
    ScriptedTool profiler(sandbox, "system_profiler");
    profiler.on("SPHardwareDataType", profiler_output("      Serial Number (system): C02XK1ABCD12\n"));
    EXPECT_EQ(resolve_device_id(data, env), c.want) << c.what;
    // Needed besides the result: where a registered or file value wins, running a tool would not
    // change the identity and only the call list would tell.
    EXPECT_TRUE(ioreg.calls().empty()) << c.what;
    EXPECT_TRUE(profiler.calls().empty()) << c.what;
  }
}

// The two columns differ only for the all-f UUID, in either case and with blanks around it. The
// all-f text that is one digit short passes both checks, as do "00" and "n/a/b", because only an
// exact match is refused.
TEST(DeviceIdentity, UsableValues) {
  const struct {
    const char* value;
    bool usable_value;
    bool usable_id;
  } cases[] = {
      {"C02XK1ABCD12", true, true},
      {kUuid, true, true},
      {"", false, false},
      {" \t\n", false, false},
      {"Not Specified", false, false},
      {"  TO BE FILLED BY O.E.M. ", false, false},
      {"Default String", false, false},
      {"System Serial Number", false, false},
      {"chassis serial number", false, false},
      {"None", false, false},
      {"NA", false, false},
      {"n/a", false, false},
      {"0", false, false},
      {"00", true, true},
      {"00000000-0000-0000-0000-000000000000", false, false},
      {" 00000000-0000-0000-0000-000000000000\n", false, false},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true, false},
      {" FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF ", true, false},
      {"ffffffff-ffff-ffff-ffff-fffffffffff", true, true},
      {"n/a/b", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_usable_device_value(c.value), c.usable_value) << c.value;
    EXPECT_EQ(is_usable_device_id(c.value), c.usable_id) << c.value;
  }
}

// The rows cover both limits. Two characters or fewer show nothing, and three are the fewest that
// show one. The 306 characters of the last row would give 102 and are cut to six, which is just
// "tail42".
TEST(DeviceIdentity, MaskTailShowsAtMostTheLastThirdUpToSix) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"", "\u2026"},
      {"ab", "\u2026"},
      {"abc", "\u2026c"},
      {"ABC-123", "\u202623"},
      {"12345678", "\u202678"},
      {kUuid, "\u20264D4B31"},
      {"\u00e4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc", "\u2026\u00f6\u00fc"},  // characters, not bytes
      {std::string(300, 'x') + "tail42", "\u2026tail42"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_tail(c.value), c.want) << c.value;
  // Whether the two broken bytes decode to one replacement character or two, the count is 3 or 4,
  // and a third of either rounds down to one shown character.
  EXPECT_EQ(mask_tail("ab\xff\xfe"), "\u2026\ufffd");  // broken bytes do not break the log
}

}  // namespace
}  // namespace qz
