/*
 * Runs the inference runner setup in a throwaway sandbox and judges it by what it leaves behind:
 * results, state file, logs and launch agents. The tests that call
 * install_inference_runners_blocking prepare a home and data directory, fix the host platform
 * where it matters, make the call and read the disk back. They request only "cuda", which the
 * selection drops, or "omlx", which is skipped with a reason, so no test depends on a download or
 * a running server.
 */
#include "core/installers/inference_runners.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/host_platform.h"
#include "tests/support/desktop_log.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

using Names = std::vector<std::string>;

// Order follows the first mention: "omlx", "Ollama", "vllm", "OLLAMA" gives omlx, ollama, vllm,
// and the late OLLAMA adds nothing. A name has to match as a whole, so "ollama2" is dropped.
TEST(RunnerSelection, TrimsLowerCasesKeepsKnownIdsOnce) {
  const struct {
    Names requested;
    Names want;
  } cases[] = {
      {{" VLLM ", "vllm", "cuda"}, {"vllm"}},
      {{"omlx", "Ollama", "vllm", "OLLAMA"}, {"omlx", "ollama", "vllm"}},
      {{"", " ", "dspark", "mtplx", "ollama2"}, {}},
      {{"\tOmLx\n"}, {"omlx"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_runner_selection(c.requested), c.want);
}

// Only unrecognised names: nothing is set up, the state file keeps its
// content, and the login services of dspark and mtplx are still disabled
// (launchctl is absent here, which changes nothing).
TEST(InferenceRunners, UnrecognisedNamesOnlyStillCleanUpLoginServices) {
  Sandbox sb;
  set_host_platform_for_testing(HostPlatform::macos);
  const fs::path agents = sb.home() / "Library/LaunchAgents";
  // The two plists share their prefix and differ in the last part, so the checks below show that
  // cleanup goes by the full agent name.
  write_text(agents / "zorvane.quorvel-hub.inference.dspark.plist", "<plist/>");
  write_text(agents / "zorvane.quorvel-hub.inference.other.plist", "<plist/>");
  // Not JSON, so a rewrite of the state file could not go unnoticed.
  write_text(sb.data_dir() / "state/inference-runners.json", "previous");

  EXPECT_TRUE(install_inference_runners_blocking(sb.data_dir(), {"cuda", " "}).empty());

  EXPECT_FALSE(fs::exists(agents / "zorvane.quorvel-hub.inference.dspark.plist"));
  EXPECT_TRUE(fs::exists(agents / "zorvane.quorvel-hub.inference.other.plist"));
  EXPECT_EQ(read_text(sb.data_dir() / "state/inference-runners.json"), "previous");
  EXPECT_FALSE(fs::exists(sb.data_dir() / "logs/inference/dspark.log"));
  EXPECT_FALSE(fs::exists(sb.data_dir() / "logs/inference/mtplx.log"));
}

// The login services are macOS launch agents: elsewhere /bin/launchctl is
// never run and a file where an agent would be is left alone.
TEST(InferenceRunners, OffMacosNoLaunchAgentIsTouched) {
  Sandbox sb;
  set_host_platform_for_testing(HostPlatform::linux_host);
  const fs::path agent = sb.home() / "Library/LaunchAgents/zorvane.quorvel-hub.inference.dspark.plist";
  // The same plist name as in the macOS test, and again no recognised runner, so the host platform
  // alone decides whether the file survives.
  write_text(agent, "<plist/>");
  EXPECT_TRUE(install_inference_runners_blocking(sb.data_dir(), {"cuda"}).empty());
  EXPECT_TRUE(fs::exists(agent));
}

// One skip must read alike in three places: the returned result, the runner's own log and the
// shared log, where it carries the prefix inference.omlx. Comparing whole texts also rules out
// extra lines.
TEST(InferenceRunners, OmlxAloneIsSkippedAndRecorded) {
  Sandbox sb;
  EXPECT_EQ(install_inference_runners_blocking(sb.data_dir(), {"omlx"}),
            (std::vector<RunnerResult>{skipped_runner_result("omlx", "oMLX runs only on Apple Silicon.")}));
  EXPECT_EQ(read_text(sb.data_dir() / "logs/inference/omlx.log"),
            "completed state=Skipped detail=Some(\"oMLX runs only on Apple Silicon.\")\n");
  EXPECT_EQ(test::log_entries(sb.data_dir()),
            (std::vector<std::string>{
                "inference.omlx: completed state=Skipped detail=Some(\"oMLX runs only on Apple Silicon.\")"}));
}

// The state file gets 0666 less the umask, whatever stood at its path: an
// older file keeps nothing of its mode, and a link is replaced, its target
// left as it was.
TEST(InferenceRunners, StateFileModeComesFromTheUmaskAlone) {
  const struct {
    const char* why;
    mode_t umask;
    std::function<void(const fs::path& state, const fs::path& elsewhere)> before;
  } rows[] = {
      {"nothing there", 022, [](const fs::path&, const fs::path&) {}},
      {"a private older file", 022,
       [](const fs::path& state, const fs::path&) {
         write_text(state, "old");
         fs::permissions(state, fs::perms(0600));
       }},
      {"a link to a file anyone may write", 022,
       [](const fs::path& state, const fs::path& elsewhere) {
         write_text(elsewhere, "theirs");
         // Wider than the umask allows: a mode taken over through the link would show as 0777
         // instead of 0644.
         fs::permissions(elsewhere, fs::perms(0777));
         fs::create_symlink(elsewhere, state);
       }},
      {"a link to nothing", 027,
       [](const fs::path& state, const fs::path& elsewhere) { fs::create_symlink(elsewhere, state); }},
      {"no umask", 0,
       [](const fs::path& state, const fs::path&) {
         write_text(state, "old");
         fs::permissions(state, fs::perms(0600));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Sandbox sb;
    const fs::path state = sb.data_dir() / "state/inference-runners.json";
    const fs::path elsewhere = sb.root() / "elsewhere.json";
    fs::create_directories(state.parent_path());
    row.before(state, elsewhere);
    // Read before the run, which could itself create the target by writing through the dangling
    // link.
    const bool elsewhere_existed = fs::exists(elsewhere);
    // The umask belongs to the whole process, so it is changed only around the call and put back
    // before the checks and the next row.
    const mode_t saved = ::umask(row.umask);
    (void)install_inference_runners_blocking(sb.data_dir(), {"omlx"});
    ::umask(saved);

    EXPECT_FALSE(fs::is_symlink(state));
    // Masking with 07777 drops file type bits but keeps set-id and sticky bits in the comparison.
    // Umask 022 gives 0644, 027 gives 0640 and 0 gives 0666.
    EXPECT_EQ(test::mode_of(state) & 07777, 0666u & ~static_cast<unsigned>(row.umask));
    EXPECT_TRUE(read_text(state).find("\"omlx\"") != std::string::npos);
    if (elsewhere_existed) {
      EXPECT_EQ(read_text(elsewhere), "theirs");
      EXPECT_EQ(test::mode_of(elsewhere) & 07777, 0777u);
    } else {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
  }
}

}  // namespace
}  // namespace qz
