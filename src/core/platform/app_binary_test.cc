#include "core/platform/app_binary.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/util/files.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

// A path that cannot be resolved says why, in the system's words.
TEST(ExecutableLink, ResolvesOrGivesTheSystemsError) {
  test::Sandbox sb;
  const fs::path file = sb.root() / "plain";
  test::write_text(file, "");
  fs::create_symlink("/opt/quorvel/quorvel-hub", sb.root() / "exe");
  const struct {
    fs::path link;
    std::string want;  // the path, or "error: " and the error text
  } cases[] = {
      {sb.root() / "exe", "/opt/quorvel/quorvel-hub"},
      {sb.root() / "missing", "error: " + errno_text(ENOENT)},
      {file, "error: " + errno_text(EINVAL)},
  };
  for (const auto& c : cases) {
    const Result<fs::path> got = read_executable_link(c.link);
    EXPECT_EQ(got ? got->string() : "error: " + got.error(), c.want) << c.link;
  }
  const Result<fs::path> self = resolve_running_executable();
  ASSERT_TRUE(self.ok()) << self.error();
  EXPECT_TRUE(fs::is_regular_file(*self));
}

}  // namespace
}  // namespace qz
