#include "core/installers/inference_runners.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/desktop_log.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

using Names = std::vector<std::string>;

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
  const fs::path agents = sb.home() / "Library/LaunchAgents";
  write_text(agents / "zorvane.quorvel-hub.inference.dspark.plist", "<plist/>");
  write_text(agents / "zorvane.quorvel-hub.inference.other.plist", "<plist/>");
  write_text(sb.data_dir() / "state/inference-runners.json", "previous");

  EXPECT_TRUE(install_inference_runners_blocking(sb.data_dir(), {"cuda", " "}).empty());

  EXPECT_FALSE(fs::exists(agents / "zorvane.quorvel-hub.inference.dspark.plist"));
  EXPECT_TRUE(fs::exists(agents / "zorvane.quorvel-hub.inference.other.plist"));
  EXPECT_EQ(read_text(sb.data_dir() / "state/inference-runners.json"), "previous");
  EXPECT_FALSE(fs::exists(sb.data_dir() / "logs/inference/dspark.log"));
  EXPECT_FALSE(fs::exists(sb.data_dir() / "logs/inference/mtplx.log"));
}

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

}  // namespace
}  // namespace qz
