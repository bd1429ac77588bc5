#include "core/installers/elevated_script.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/text.h"
#include "tests/support/osascript_stand_in.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;

// A different prefix for each step, so an expected message also proves which step failed.
const ScriptFileTexts kTexts{"create: {}", "write: {}", "mode: {}"};

// The iterator also yields names that begin with a dot, so a leftover .tmpXXXXXX file would be
// listed.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// What the administrator's credentials run is exactly the script's text,
// whatever characters it holds; nothing of it is on disk while the dialog
// is shown.
TEST(ElevatedScript, RunsExactlyTheTextItWasGiven) {
  // Each text must survive three layers: shell_quote inside the script, applescript_literal around
  // the script, and `quoted form of` for the outer shell. For instance, the single backslash in
  // back\slash is doubled in the request and comes back single.
  const char* payloads[] = {
      "plain",
      "with \"double\" and 'single' quotes, and '\\'' too",
      "back\\slash, a trailing one \\",
      "$HOME `id` $(touch pwned) ; exit 3",
      "lines\nand\ttabs\r\nand more",
      "caf\xc3\xa9 \xe2\x80\x94 non-ASCII",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    test::Sandbox sandbox;
    test::add_osascript_stand_in(sandbox);
    const fs::path tmp = sandbox.root() / "tmp";
    fs::create_directories(tmp);
    sandbox.set_env("TMPDIR", tmp.string());
    sandbox.set_env("QZ_OSASCRIPT_SEEN", (sandbox.root() / "seen").string());
    // The listing goes to a file outside TMPDIR, since the shell creates the redirection's target
    // first and ls would otherwise list it.
    sandbox.set_env("QZ_OSASCRIPT_DURING_PROMPT",
                    "ls -A \"$TMPDIR\" >" + shell_quote((sandbox.root() / "during").string()));
    // printf '%s' adds no line feed, so the output can be compared with the payload byte for byte.
    const std::string script = "#!/bin/bash\nset -euo pipefail\nprintf '%s' " + shell_quote(payload) + "\n";

    Result<ProcessOutput> run = run_elevated(script, "launch: {}");
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->stderr_text();
    EXPECT_EQ(run->stdout_text(), payload);
    EXPECT_EQ(read_text(sandbox.root() / "seen"), script);
    EXPECT_EQ(read_text(sandbox.root() / "during"), "");
    EXPECT_FALSE(fs::exists(sandbox.root() / "pwned"));
  }
}

// Any process of the user may write the temporary folder while the dialog
// is shown; what runs as root must not change with it.
TEST(ElevatedScript, AnotherProcessOfTheUserCannotChangeWhatRuns) {
  test::Sandbox sandbox;
  test::add_osascript_stand_in(sandbox);
  sandbox.set_env("TMPDIR", sandbox.root().string());
  // Rewrites every file of the user in the temporary folder.
  sandbox.set_env("QZ_OSASCRIPT_DURING_PROMPT",
                  "for f in \"$TMPDIR\"/* \"$TMPDIR\"/.[!.]*; do [ -f \"$f\" ] && [ -O \"$f\" ] && "
                  "printf '#!/bin/bash\\necho hijacked\\n' >\"$f\"; done; true");
  // The request already holds the text when the rewriting starts, so the output stays "genuine".
  Result<ProcessOutput> run = run_elevated("#!/bin/bash\necho genuine\n", "launch: {}");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text(), "genuine\n");
}

TEST(ElevatedScript, AppleScriptLiteralEscapesQuotesBackslashesAndLineBreaks) {
  // The expected side is a raw string: its \n is two characters, while the input holds a real line
  // feed. The dollar sign, backquote and single quote pass unchanged.
  EXPECT_EQ(applescript_literal("a\"b\\c$d`e'f\ng\rh\ti"), R"(a\"b\\c$d`e'f\ng\rh\ti)");
  EXPECT_EQ(elevation_request("echo \"hi\"\n"),
            R"(do shell script "/bin/bash -c " & quoted form of "echo \"hi\"\n" with administrator privileges)");
}

TEST(ElevatedScript, FileStepsAndLaunchFailWithTheCallersTexts) {
  test::Sandbox sandbox;
  // mkstemp does not create folders, so the first step fails here.
  sandbox.set_env("TMPDIR", (sandbox.root() / "missing").string());
  Result<ScriptFile> script = ScriptFile::create("#!/bin/bash\n", kTexts);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error(), "create: No such file or directory (os error 2)");

  const fs::path tmp = sandbox.root() / "tmp";
  fs::create_directories(tmp);
  sandbox.set_env("TMPDIR", tmp.string());
  Result<ScriptFile> made = ScriptFile::create("#!/bin/bash\n", kTexts);
  ASSERT_TRUE(made);
  // mkstemp alone would leave 0600; the owner's execute bit shows that fchmod ran.
  EXPECT_EQ(test::mode_of(made->path()) & 0777, 0700u);
  EXPECT_EQ(made->path().parent_path(), tmp);
  { ScriptFile gone = std::move(*made); }
  // `made` is still in scope but its path was emptied by the move, so the file went with `gone`.
  EXPECT_TRUE(folder_entries(tmp).empty());

  // With no osascript to be found on PATH the launch itself fails, unlike a script that ran and
  // failed.
  sandbox.set_env("PATH", (sandbox.root() / "nothing-here").string());
  Result<ProcessOutput> run = run_elevated("#!/bin/bash\n", "launch: {}");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "launch: No such file or directory (os error 2)");
}

TEST(ElevatedScript, CancelledDialogIsTheWordsCancelAndUserInAnyCase) {
  // Searching for "cancel" covers both spellings, "canceled" and "cancelled"; either word alone is
  // not enough.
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
  Result<ProcessOutput> run = run_elevated("#!/bin/bash\ntouch " + shell_quote(marker.string()) + "\n", "launch: {}");
  // The launch succeeded, so the Result holds a value; the refusal shows only in the exit status
  // and the error stream.
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success());
  EXPECT_TRUE(is_authorization_cancelled(run->stderr_text()));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace qz
