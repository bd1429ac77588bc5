/*
 * Runs install_cli_tool in a sandboxed home folder and checks the files it leaves behind and the
 * text it logs. The cases cover a missing resource, the choice of folder and start-up file, a
 * repeated launch, the replacement of a link or a stale copy, and two ways to fail. PATH, SHELL
 * and existing folders steer the choice, so a test that depends on them sets them before the call.
 */
#include "core/hub_manager/cli_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

// A sandbox with a shipped `qzhub` in its resource folder.
struct CliFixture {
  // Must stay the first member: the two paths below are initialized from it, and members are
  // initialized in the order of declaration.
  Sandbox sb;
  fs::path resources = sb.root() / "app";
  fs::path data = sb.root() / "data";
  CliFixture() { write_text(resources / "qzhub", "#!/bin/sh\necho qzhub\n"); }
  std::string log() const { return read_text(data / "logs/desktop.log"); }
};

// Checks the first two places and the last one by their text. One line feed in the log means one
// entry, and neither a start-up file nor an install folder may have appeared.
TEST(CliInstall, MissingResourceListsSixPlacesAndTouchesNothing) {
  Sandbox sb;
  sb.set_env("SHELL", "/bin/bash");
  install_cli_tool(sb.root() / "nowhere", sb.root() / "data");
  const std::string log = read_text(sb.root() / "data/logs/desktop.log");
  EXPECT_NE(
      log.find("] cli: Bundled Quorvel Hub CLI resource not found. Looked for " +
               (sb.root() / "nowhere/qzhub").string() + ", " + (sb.root() / "nowhere/resources/qzhub").string() + ", "),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("/usr/share/quorvel-hub/qzhub.\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(sb.home() / ".bash_profile"));
  EXPECT_FALSE(fs::exists(sb.home() / ".local/bin"));
}

// The first two rows have the chosen folder on PATH and so expect no start-up file. The second
// also has a trailing slash on its entry and shows that ~/.local/bin wins although ~/bin comes
// first.
TEST(CliInstall, ChoosesFolderAndProfile) {
  const struct {
    const char* name;
    const char* path_entries;  // "~" stands for HOME
    bool make_home_bin;
    const char* shell;
    const char* dir;      // relative to HOME
    const char* profile;  // nullptr: no profile written
  } cases[] = {
      {"~/bin on PATH", "~/bin:/usr/bin", false, "/bin/zsh", "bin", nullptr},
      {"~/.local/bin on PATH", "~/bin:~/.local/bin/", false, "/bin/zsh", ".local/bin", nullptr},
      {"~/bin exists only", "/usr/bin", true, "/bin/zsh", "bin", ".zshrc"},
      {"neither", "/usr/bin", false, "/bin/bash", ".local/bin", ".bash_profile"},
      {"other shell", "/usr/bin", false, "/usr/local/bin/fish", ".local/bin", ".profile"},
  };
  for (const auto& c : cases) {
    CliFixture f;
    std::string path = c.path_entries;
    // Replaces one "~" per round until none is left, so it ends only if the sandbox's home path
    // contains no "~" itself.
    for (std::size_t at; (at = path.find('~')) != std::string::npos;) path.replace(at, 1, f.sb.home().string());
    f.sb.set_env("PATH", path);
    f.sb.set_env("SHELL", c.shell);
    if (c.make_home_bin) fs::create_directories(f.sb.home() / "bin");
    install_cli_tool(f.resources, f.data);
    const fs::path dir = f.sb.home() / c.dir;
    EXPECT_EQ(read_text(dir / "qzhub"), "#!/bin/sh\necho qzhub\n") << c.name;
    struct stat st;
    ASSERT_EQ(::stat((dir / "qzhub").c_str(), &st), 0) << c.name;
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
    // Looks at the three possible files, so writing to a wrong one fails as well as not writing to
    // the right one.
    for (const char* p : {".zshrc", ".bash_profile", ".profile"}) {
      const bool expected = c.profile && std::string(p) == c.profile;
      EXPECT_EQ(fs::exists(f.sb.home() / p), expected) << c.name << " " << p;
    }
    if (c.profile) {
      // Compares the whole file: it did not exist before, so it must begin with the marker,
      // without an empty line above.
      EXPECT_EQ(read_text(f.sb.home() / c.profile), "# Quorvel Hub CLI\nexport PATH=\"" + dir.string() + ":$PATH\"\n")
          << c.name;
      EXPECT_NE(
          f.log().find("Bundled Quorvel Hub CLI installed to " + (dir / "qzhub").string() + " Added " + dir.string() +
                       " to PATH in " + (f.sb.home() / c.profile).string() + " (open a new shell to use `qzhub`).\n"),
          std::string::npos)
          << f.log();
    } else {
      EXPECT_NE(f.log().find(" is already on PATH. `qzhub` should be available in new shells.\n"), std::string::npos)
          << f.log();
    }
  }
}

// Installing does not change PATH in this process, so the second call reaches the start-up file
// again. It must find its own line there and leave the file alone.
TEST(CliInstall, SecondLaunchAppendsNothingAndSaysTheSame) {
  CliFixture f;
  f.sb.set_env("SHELL", "/bin/sh");
  write_text(f.sb.home() / ".profile", "umask 022");  // no final line feed
  install_cli_tool(f.resources, f.data);
  install_cli_tool(f.resources, f.data);
  const std::string dir = (f.sb.home() / ".local/bin").string();
  // The line feed after "umask 022" comes from the installer, which completes the unfinished line
  // before adding its two.
  EXPECT_EQ(read_text(f.sb.home() / ".profile"), "umask 022\n# Quorvel Hub CLI\nexport PATH=\"" + dir + ":$PATH\"\n");
  const std::string log = f.log();
  // The second entry differs from the first only in its opening part; the sentence about PATH is
  // repeated although nothing was added.
  EXPECT_NE(
      log.find("cli: Bundled Quorvel Hub CLI at " + dir + "/qzhub is already current Added " + dir + " to PATH in "),
      std::string::npos)
      << log;
}

// Both halves start from a target that a careless comparison would accept: a link to identical
// bytes, then a file of identical size.
TEST(CliInstall, ReplacesALinkAndAStaleCopy) {
  CliFixture f;
  const fs::path dir = f.sb.home() / ".local/bin";
  fs::create_directories(dir);
  // A link to an identical file is not current: it becomes a regular file.
  write_text(f.sb.root() / "same", read_text(f.resources / "qzhub"));
  fs::create_symlink(f.sb.root() / "same", dir / "qzhub");
  install_cli_tool(f.resources, f.data);
  // The rename replaces the link itself rather than writing through it.
  EXPECT_FALSE(fs::is_symlink(dir / "qzhub"));
  EXPECT_NE(f.log().find("installed to"), std::string::npos);
  // Same size, other bytes: replaced.
  std::string other = read_text(f.resources / "qzhub");
  // Changes "#" to "X" and keeps the length, so only the comparison of the contents can notice it.
  other[0] = 'X';
  write_text(dir / "qzhub", other);
  install_cli_tool(f.resources, f.data);
  EXPECT_EQ(read_text(dir / "qzhub"), read_text(f.resources / "qzhub"));
  // No temporary file may remain beside the tool.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "qzhub");
}

// Both failures go to the same log, so the second check looks for "Failed to install", which the
// first message, "Failed to create", does not contain.
TEST(CliInstall, FailedInstallIsLoggedAndLeavesNoStaging) {
  CliFixture f;
  // The install folder is a file: it cannot be created.
  write_text(f.sb.home() / ".local/bin", "x");
  install_cli_tool(f.resources, f.data);
  EXPECT_NE(f.log().find("cli: Failed to create Quorvel Hub CLI install directory " +
                         (f.sb.home() / ".local/bin").string() + ": "),
            std::string::npos)
      << f.log();
  // The target is a non-empty folder: the rename fails, staging is removed.
  fs::remove(f.sb.home() / ".local/bin");
  // A plain file cannot be renamed over a folder, so the copy succeeds up to its last step and its
  // temporary file has to be cleaned up.
  fs::create_directories(f.sb.home() / ".local/bin/qzhub/x");
  install_cli_tool(f.resources, f.data);
  EXPECT_NE(f.log().find("cli: Failed to install bundled Quorvel Hub CLI from "), std::string::npos) << f.log();
  for (const auto& e : fs::directory_iterator(f.sb.home() / ".local/bin")) EXPECT_EQ(e.path().filename(), "qzhub");
}

}  // namespace
}  // namespace qz
