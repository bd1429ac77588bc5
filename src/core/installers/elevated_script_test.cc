#include "core/installers/elevated_script.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/osascript_stand_in.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;

const ScriptFileTexts kTexts{"create: {}", "write: {}", "mode: {}"};

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// The temporary folder's name reaches AppleScript as a string literal: every
// quote and backslash in it must come out as the same file, which the script
// run through the stand-in proves by running; no script file stays behind.
TEST(ElevatedScript, NamesExactlyItsFileWhateverTheTemporaryFolderHolds) {
  const char* folders[] = {"plain", "with \"quote\"", "back\\slash", "both \\\" and $HOME `x`", "ends in \\"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    test::Sandbox sandbox;
    test::add_osascript_stand_in(sandbox);
    const fs::path tmp = sandbox.root() / folder;
    fs::create_directories(tmp);
    sandbox.set_env("TMPDIR", tmp.string());
    const fs::path log = sandbox.root() / "osascript.log";
    sandbox.set_env("QZ_OSASCRIPT_LOG", log.string());

    Result<ScriptFile> script = ScriptFile::create("#!/bin/bash\necho \"ran $0\"\n", kTexts);
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(test::mode_of(script->path()) & 0777, 0700u);
    Result<ProcessOutput> run = run_elevated(*script, "launch: {}");
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->stderr_text();
    EXPECT_EQ(run->stdout_text(), "ran " + script->path().string() + "\n");
    EXPECT_EQ(read_text(log), elevation_request(script->path()) + "\n" + script->path().string() + "\n");
    EXPECT_EQ(script->path().parent_path(), tmp);

    { ScriptFile gone = std::move(*script); }
    EXPECT_TRUE(folder_entries(tmp).empty());
  }
}

TEST(ElevatedScript, AppleScriptLiteralEscapesBackslashAndQuoteOnly) {
  EXPECT_EQ(applescript_literal(R"(a"b\c$d`e'f)"), R"(a\"b\\c$d`e'f)");
  EXPECT_EQ(elevation_request("/tmp/x\"y"),
            "do shell script quoted form of POSIX path of \"/tmp/x\\\"y\" with administrator privileges");
}

TEST(ElevatedScript, FileStepsAndLaunchFailWithTheCallersTexts) {
  test::Sandbox sandbox;
  sandbox.set_env("TMPDIR", (sandbox.root() / "missing").string());
  Result<ScriptFile> script = ScriptFile::create("#!/bin/bash\n", kTexts);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error(), "create: No such file or directory (os error 2)");

  sandbox.set_env("TMPDIR", sandbox.root().string());
  sandbox.set_env("PATH", (sandbox.root() / "nothing-here").string());
  Result<ScriptFile> made = ScriptFile::create("#!/bin/bash\n", kTexts);
  ASSERT_TRUE(made);
  Result<ProcessOutput> run = run_elevated(*made, "launch: {}");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "launch: No such file or directory (os error 2)");
}

TEST(ElevatedScript, CancelledDialogIsTheWordsCancelAndUserInAnyCase) {
  const struct {
    const char* detail;
    bool cancelled;
  } cases[] = {
      {"0:94: execution error: User canceled. (-128)", true},
      {"uSeR pressed CANCEL", true},
      {"the operation was cancelled", false},
      {"user not found", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authorization_cancelled(c.detail), c.cancelled) << c.detail;
}

TEST(ElevatedScript, StandInRunsTheScriptOrAnswersACancelledDialog) {
  test::Sandbox sandbox;
  test::add_osascript_stand_in(sandbox);
  sandbox.set_env("TMPDIR", sandbox.root().string());
  sandbox.set_env("QZ_OSASCRIPT_ANSWER", "cancel");
  const fs::path marker = sandbox.root() / "marker";
  Result<ScriptFile> script = ScriptFile::create("#!/bin/bash\ntouch " + marker.string() + "\n", kTexts);
  ASSERT_TRUE(script);
  Result<ProcessOutput> run = run_elevated(*script, "launch: {}");
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success());
  EXPECT_TRUE(is_authorization_cancelled(run->stderr_text()));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace qz
