// The build-time table generator, run as the build runs it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/process.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

// Runs the generator on a folder with a single page.html per case. An accepted page must yield the
// table without any message; a refused one must yield the exact message and no table.
TEST(EmbedAssetsTool, RefusesWhatThePolicyWouldBlockAndLeavesNoOutput) {
  const struct {
    const char* why;
    const char* document;  // empty: no document at all
    bool ok;
    const char* error;
  } cases[] = {
      {"script from a file", "<!doctype html><SCRIPT type=\"module\"\n src=\"./a.js\"></SCRIPT>", true, ""},
      {"inline script", "<!doctype html><script>alert(1)</script>", false,
       "embed_assets: /page.html has an inline script, which the content security policy blocks\n"},
      {"inline script after a file's", "<script src=./a.js></script><Script type=module>x()</Script>", false,
       "embed_assets: /page.html has an inline script, which the content security policy blocks\n"},
      {"a data-src is not a src", "<script data-src=\"./a.js\">x()</script>", false,
       "embed_assets: /page.html has an inline script, which the content security policy blocks\n"},
  };
  for (const auto& c : cases) {
    // A fresh sandbox per case, so a table written by an earlier case cannot satisfy or spoil the
    // checks on files.
    test::Sandbox sandbox;
    const fs::path folder = sandbox.root() / "page";
    test::write_text(folder / "page.html", c.document);
    const fs::path out = sandbox.root() / "table.cc";
    Result<ProcessOutput> run = run_process(QZ_EMBED_ASSETS_BINARY, {folder.string(), out.string(), "table"});
    // A refusal still counts as a completed run: it shows in success() below, not here.
    ASSERT_TRUE(run.ok()) << c.why;
    EXPECT_EQ(run->success(), c.ok) << c.why;
    EXPECT_EQ(run->stderr_text(), c.error) << c.why;
    EXPECT_EQ(fs::exists(out), c.ok) << c.why;
    // Expected in both outcomes: neither success nor refusal may leave the temporary file behind.
    EXPECT_FALSE(fs::exists(out.string() + ".tmp")) << c.why;
  }
}

}  // namespace
}  // namespace qz
