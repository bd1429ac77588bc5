/*
 * Checks make_private_folder against real folders, links and files in temporary folders. A table
 * prepares what lies at the path, makes the call, then compares the result, the exact error text
 * and the mode left behind. Another user's folder has a test of its own, since preparing one takes
 * root.
 */
#include "shell/services/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shell/services/test_support.h"

namespace qz::shell {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Uses lstat, so a link would give its own mode, not its target's. The mask keeps the sticky and
// set-id bits, so 01777 turned into 0700 proves those are cleared too. A failed look gives 0,
// which matches no expected mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PrivateFolder, LeavesTheUsersFolderOwnerOnlyWhoeverMadeIt) {
  const struct {
    const char* why;
    // Prepares what lies at `folder` (inside `root`) before the call.
    std::function<void(const fs::path& root, const fs::path& folder)> before;
    bool made_private;
    unsigned mode_after;      // of the folder, or of what the link leads to
    const char* reason = "";  // the failure's reason
  } cases[] = {
      {"missing, with a missing parent", [](const fs::path&, const fs::path&) {}, true, 0700},
      {"made 0755 by the web view, with a file inside",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0755);
         test::write_text(folder / "cookies", "c", 0600);
       },
       true, 0700},
      {"open to everyone",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 01777);
       },
       true, 0700},
      {"a link to a folder elsewhere",
       [](const fs::path& root, const fs::path& folder) {
         fs::create_directories(root / "elsewhere");
         ::chmod((root / "elsewhere").c_str(), 0755);
         // Creating a link does not create its parent, so "share" is made first.
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(root / "elsewhere", folder);
       },
       false, 0755, "it is a link"},
      {"a file",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         test::write_text(folder, "x", 0644);
       },
       false, 0644, "it is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    // "share" does not exist yet, so the first row also covers the creation of a missing parent.
    const fs::path folder = dir.path() / "share" / "zorvane.app.hub";
    c.before(dir.path(), folder);
    const Status made = make_private_folder(folder);
    EXPECT_EQ(made.ok(), c.made_private) << (made.ok() ? "" : made.error());
    if (!made.ok()) {
      EXPECT_EQ(made.error(), "cannot make " + folder.string() + " private: " + c.reason);
    }
    // canonical follows the link, so that row checks that the folder behind it kept 0755.
    EXPECT_EQ(mode_of(fs::canonical(folder)), c.mode_after);
    // True only for the row that wrote the file: tightening the mode must not lose its content.
    if (fs::exists(folder / "cookies")) {
      EXPECT_EQ(test::read_text(folder / "cookies"), "c");
    }
  }
}

TEST(PrivateFolder, AnotherUsersFolderIsLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempFolder dir;
  const fs::path folder = dir.path() / "zorvane.app.hub";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const Status made = make_private_folder(folder);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "cannot make " + folder.string() + " private: it belongs to another user");
  // Root could have changed the mode, so an unchanged 0755 shows that the owner is checked before
  // the chmod.
  EXPECT_EQ(mode_of(folder), 0755u);
}

}  // namespace
}  // namespace qz::shell
