#include "core/updater/update_mend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/updater/desktop_update.h"
#include "core/updater/install_lock.h"
#include "tests/support/private_mounts.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::ReleaseServer;

// Update folders in the temporary folder: what an update killed mid-way left
// goes at the next update; what a live update holds, another user's folders
// and anything that is not such a folder stay.
TEST(SweepStaleUpdateFolders, OnlyOurOwnFoldersThatNoLiveUpdateHolds) {
  test::Sandbox sb;
  const fs::path tmp = sb.root() / "tmp";
  const fs::path outside = sb.root() / "outside";
  test::write_text(outside / "keep.txt", "kept");
  const struct {
    const char* name;
    std::function<int(const fs::path&)> make;  // returns a descriptor to close at the end, or -1
    bool kept;
  } cases[] = {
      {"quorvel-hub-update-Ab12Cd",
       [](const fs::path& p) {
         test::write_text(p / "Hub.dmg", "partial");
         return -1;
       },
       false},
      {"quorvel-hub-update-empty1",
       [](const fs::path& p) {
         fs::create_directories(p);
         return -1;
       },
       false},
      {"quorvel-hub-update-Live01",
       [](const fs::path& p) {
         test::write_text(p / "Hub.dmg", "in progress");
         const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         return fd;
       },
       true},
      {"quorvel-hub-update-other",
       [](const fs::path& p) {
         test::write_text(p / "Hub.dmg", "theirs");
         // Only root can give a folder away; as anyone else the row is moot.
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
         return -1;
       },
       ::geteuid() == 0},
      {"quorvel-hub-update-link",
       [&outside](const fs::path& p) {
         fs::create_directory_symlink(outside, p);
         return -1;
       },
       true},
      {"quorvel-hub-update-file",
       [](const fs::path& p) {
         test::write_text(p, "a file");
         return -1;
       },
       true},
      {"quorvel-hub-other-Ab12Cd",
       [](const fs::path& p) {
         test::write_text(p / "x", "x");
         return -1;
       },
       true},
  };
  fs::create_directories(tmp);
  std::vector<int> held;
  for (const auto& c : cases) held.push_back(c.make(tmp / c.name));
  sweep_stale_update_folders(tmp);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(tmp / c.name)), c.kept) << c.name;
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "kept");
  EXPECT_EQ(test::read_text(tmp / "quorvel-hub-update-Live01/Hub.dmg"), "in progress");
  for (const int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  // Once its update has gone, the folder it held goes too.
  sweep_stale_update_folders(tmp);
  EXPECT_FALSE(fs::exists(tmp / "quorvel-hub-update-Live01"));
}

// A staging folder as an update makes it: marked first (`mark`: what the
// mark records; empty as the previous version wrote it), then (here) a
// bundle's Info.plist under `inner`.
void make_staging(const fs::path& folder, const std::string& inner, const std::string& text,
                  const std::string& mark = "") {
  test::write_text(folder / STAGING_MARKER, mark);
  if (!inner.empty()) test::write_text(folder / inner / "Contents/Info.plist", text);
}

// What the marks record: the update's folder names the bundle it moved
// aside; a folder whose removal was cut short records that nothing is.
const std::string kMovedAside = "moved-aside\n";
const std::string kStaging = "staging\n";

// A bundle moved aside in `folder` whose program answers "--version" (or
// fails it with exit status 3).
void make_moved_aside(const fs::path& folder, const std::string& text, bool answers, const std::string& mark = "") {
  make_staging(folder, "Old.app.old", text, mark);
  const fs::path program = folder / "Old.app.old/Contents/MacOS/quorvel-hub";
  test::write_text(program, answers ? "#!/bin/sh\necho 'quorvel-hub v0.3.9'\n" : "#!/bin/sh\nexit 3\n");
  fs::permissions(program, fs::perms(0755));
}

std::string status_text(const Status& st) { return st.ok() ? "" : st.error(); }

// Runs a mend while `folder` cannot be written, for root too (which ignores
// permission bits): a read-only bind mount of it onto itself, in a private
// mount namespace that ends with the mend. What the mend removed elsewhere is
// removed for real. "skipped: …" where no such namespace can be made.
std::string mend_with_read_only(const fs::path& scratch, const fs::path& folder, const fs::path& bundle) {
  if (!test::can_make_private_mounts()) return "skipped: no private mount namespace here";
  return test::run_with_private_mounts(scratch, {}, [&] {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("read-only bind mount: ") + std::strerror(errno);
    }
    return status_text(mend_interrupted_update(bundle));
  });
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a killed update left beside the bundle: our staging folders go, a
// whole old bundle moved aside comes back only where the path is empty, and
// nothing else beside it is touched: a folder of the same shape without our
// mark (a user's backup) keeps its files.
TEST(MendInterruptedUpdate, OurMarkedStagingFoldersGoAndAnEmptyPathGetsTheOldBundleBack) {
  const std::string lock = ".Old.app.update.lock";
  const struct {
    const char* why;
    bool installed;  // something is at the application's path
    std::function<void(const fs::path& apps)> arrange;
    std::vector<std::string> left;  // what is beside the bundle afterwards
    std::string at_path;            // Info.plist at the path afterwards; empty: nothing there
    // A folder under the applications folder that cannot be written during the
    // mend; a second mend, with it writable again, must leave only the bundle.
    std::string read_only{};
    // The program's path in the bundle, given to the mend.
    std::optional<fs::path> program{};
  } cases[] = {
      {"a partial copy",
       true,
       [](const fs::path& a) { make_staging(a / ".Old.app.update-Ab12Cd", "Old.app", "partial"); },
       {lock, "Old.app"},
       "installed"},
      {"moved aside, the new one in place",
       true,
       [](const fs::path& a) { make_staging(a / ".Old.app.update-Ab12Cd", "Old.app.old", "old"); },
       {lock, "Old.app"},
       "installed"},
      {"moved aside, path empty",
       false,
       [](const fs::path& a) { make_staging(a / ".Old.app.update-Ab12Cd", "Old.app.old", "old"); },
       {lock, "Old.app"},
       "old"},
      {"moved aside beside the proven copy, path empty",
       false,
       [](const fs::path& a) {
         make_staging(a / ".Old.app.update-Ab12Cd", "Old.app", "new");
         make_staging(a / ".Old.app.update-Ab12Cd", "Old.app.old", "old");
       },
       {lock, "Old.app"},
       "old"},
      // A removal cut short left a part of an older bundle under a name that
      // comes first; the killed update's mark names the whole one.
      {"moved aside and recorded beside a partial one, path empty",
       false,
       [](const fs::path& a) {
         make_staging(a / ".Old.app.update-000000", "Old.app.old", "partial", kStaging);
         make_staging(a / ".Old.app.update-Ab12Cd", "Old.app", "new", kMovedAside);
         make_staging(a / ".Old.app.update-Ab12Cd", "Old.app.old", "old", kMovedAside);
       },
       {lock, "Old.app"},
       "old"},
      {"moved aside and recorded beside a partial one of the previous version, path empty",
       false,
       [](const fs::path& a) {
         make_staging(a / ".Old.app.update-000000", "Old.app.old", "partial");
         make_staging(a / ".Old.app.update-Ab12Cd", "Old.app.old", "old", kMovedAside);
       },
       {lock, "Old.app"},
       "old"},
      // Nothing names it: it stays where it is, in case it is whole.
      {"only a partial one whose record was cleared, path empty",
       false,
       [](const fs::path& a) { make_staging(a / ".Old.app.update-000000", "Old.app.old", "partial", kStaging); },
       {lock, ".Old.app.update-000000"},
       ""},
      // Marks of the previous version: which is whole only its program can
      // tell; without the program, neither goes back and neither is removed.
      {"two of the previous version, path empty",
       false,
       [](const fs::path& a) {
         make_staging(a / ".Old.app.update-000000", "Old.app.old", "partial");
         make_staging(a / ".Old.app.update-Ab12Cd", "Old.app.old", "old");
       },
       {lock, ".Old.app.update-000000", ".Old.app.update-Ab12Cd"},
       ""},
      {"two of the previous version, the second one's program answers, path empty",
       false,
       [](const fs::path& a) {
         make_moved_aside(a / ".Old.app.update-000000", "partial", false);
         make_moved_aside(a / ".Old.app.update-Ab12Cd", "old", true);
       },
       {lock, "Old.app"},
       "old",
       "",
       "Contents/MacOS/quorvel-hub"},
      {"one of the previous version whose program fails, path empty",
       false,
       [](const fs::path& a) { make_moved_aside(a / ".Old.app.update-Ab12Cd", "partial", false); },
       {lock, ".Old.app.update-Ab12Cd"},
       "",
       "",
       "Contents/MacOS/quorvel-hub"},
      {"moved aside and recorded, the new one in place",
       true,
       [](const fs::path& a) { make_staging(a / ".Old.app.update-Ab12Cd", "Old.app.old", "old", kMovedAside); },
       {lock, "Old.app"},
       "installed"},
      {"only a partial copy, path empty",
       false,
       [](const fs::path& a) { make_staging(a / ".Old.app.update-Ab12Cd", "Old.app", "partial"); },
       {lock},
       ""},
      {"killed between the making and the mark",
       true,
       [](const fs::path& a) { fs::create_directories(a / ".Old.app.update-Ab12Cd"); },
       {lock, "Old.app"},
       "installed"},
      // The user's own backup has the shape of a staging folder.
      {"a user's backup of the same shape",
       true,
       [](const fs::path& a) { test::write_text(a / ".Old.app.update-backup/Contents/Info.plist", "mine"); },
       {lock, ".Old.app.update-backup", "Old.app"},
       "installed"},
      {"a user's backup, path empty",
       false,
       [](const fs::path& a) {
         test::write_text(a / ".Old.app.update-backup/Old.app.old/Contents/Info.plist", "mine");
       },
       {lock, ".Old.app.update-backup"},
       ""},
      {"marked but not of this shape or bundle",
       true,
       [](const fs::path& a) {
         for (const char* name : {".Old.app.update-Ab12C", ".Old.app.update-Ab12Cd7", ".Old.app.update-Ab_2Cd",
                                  ".Other.app.update-Ab12Cd", "Old.app.update-Ab12Cd"}) {
           make_staging(a / name, "Old.app", "x");
         }
       },
       {lock, ".Old.app.update-Ab12C", ".Old.app.update-Ab12Cd7", ".Old.app.update-Ab_2Cd", ".Other.app.update-Ab12Cd",
        "Old.app", "Old.app.update-Ab12Cd"},
       "installed"},
      // What cannot be removed keeps the folder marked, so that a later mend
      // still knows it for ours.
      {"a copy with a read-only part",
       true,
       [](const fs::path& a) {
         make_staging(a / ".Old.app.update-Ab12Cd", "Old.app", "partial");
         test::write_text(a / ".Old.app.update-Ab12Cd/Old.app.old/Contents/Info.plist", "old");
       },
       {lock, ".Old.app.update-Ab12Cd", "Old.app"},
       "installed",
       ".Old.app.update-Ab12Cd/Old.app/Contents"},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    const fs::path apps = sb.root() / "apps";
    const fs::path bundle = apps / "Old.app";
    fs::create_directories(apps);
    if (c.installed) test::write_text(bundle / "Contents/Info.plist", "installed");
    c.arrange(apps);
    const std::string mended = c.read_only.empty()
                                   ? status_text(mend_interrupted_update(bundle, c.program))
                                   : mend_with_read_only(sb.root() / "mounts", apps / c.read_only, bundle);
    if (mended.starts_with("skipped: ")) {
      std::cout << c.why << " " << mended << "\n";
      continue;
    }
    EXPECT_EQ(mended, "") << c.why;
    std::vector<std::string> left = c.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(apps), left) << c.why;
    EXPECT_EQ(fs::exists(bundle) ? test::read_text(bundle / "Contents/Info.plist") : "", c.at_path) << c.why;
    if (fs::exists(apps / ".Old.app.update-backup")) {
      EXPECT_EQ(names_in(apps / ".Old.app.update-backup").size(), 1u) << c.why << ": the backup keeps its files";
    }
    if (!c.read_only.empty()) {
      const fs::path staging = apps / fs::path(c.read_only).begin()->string();
      // Only what could not be removed is left, and the mark with it.
      EXPECT_EQ(names_in(staging), (std::vector<std::string>{std::string(STAGING_MARKER), "Old.app"})) << c.why;
      EXPECT_EQ(status_text(mend_interrupted_update(bundle)), "") << c.why;
      EXPECT_EQ(names_in(apps), (std::vector<std::string>{lock, "Old.app"})) << c.why << ": the second mend";
    }
  }
}

// An update whose rename back failed leaves the path empty: its staging
// folder keeps the bundle it moved aside, for the next mend; with a bundle at
// the path, it goes whole, its record first.
TEST(UpdateFolder, KeepsTheBundleMovedAsideWhileThePathHoldsNone) {
  for (const bool installed : {false, true}) {
    test::Sandbox sb;
    const fs::path bundle = sb.root() / "apps/Old.app";
    const fs::path staging = sb.root() / "apps/.Old.app.update-Ab12Cd";
    make_staging(staging, "Old.app.old", "old", kMovedAside);
    if (installed) test::write_text(bundle / "Contents/Info.plist", "installed");
    UpdateFolder(staging, -1, bundle).remove();
    EXPECT_EQ(fs::exists(staging), !installed) << installed;
    if (!installed) {
      EXPECT_EQ(test::read_text(staging / "Old.app.old/Contents/Info.plist"), "old");
      EXPECT_EQ(test::read_text(staging / STAGING_MARKER), kMovedAside);
      EXPECT_TRUE(mend_interrupted_update(bundle).ok());
      EXPECT_EQ(test::read_text(bundle / "Contents/Info.plist"), "old");
      EXPECT_FALSE(fs::exists(staging));
    }
  }
}

// A staging-named link, plain file, other user's folder or a mark that is a
// link is never ours: it stays, and nothing is removed through a link.
TEST(MendInterruptedUpdate, LinksFilesAndOtherUsersFoldersStay) {
  test::Sandbox sb;
  const fs::path apps = sb.root() / "apps";
  const fs::path bundle = apps / "Old.app";
  const fs::path outside = sb.root() / "outside";
  make_staging(outside, "Old.app.old", "outside");
  fs::create_directories(apps);
  fs::create_directory_symlink(outside, apps / ".Old.app.update-Link01");
  test::write_text(apps / ".Old.app.update-File01", "a file");
  make_staging(apps / ".Old.app.update-Other1", "Old.app.old", "theirs");
  test::write_text(apps / ".Old.app.update-Mark01/Old.app.old/Contents/Info.plist", "linked mark");
  fs::create_symlink(outside / STAGING_MARKER, apps / ".Old.app.update-Mark01" / STAGING_MARKER);
  // Only root can give a folder away; as anyone else the row is moot.
  const bool given_away = ::geteuid() == 0 && ::chown((apps / ".Old.app.update-Other1").c_str(), 65534, 65534) == 0;
  // The path is empty: not even then is anything of theirs moved into it.
  EXPECT_TRUE(mend_interrupted_update(bundle).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
  EXPECT_TRUE(fs::is_symlink(apps / ".Old.app.update-Link01"));
  EXPECT_EQ(test::read_text(outside / "Old.app.old/Contents/Info.plist"), "outside");
  EXPECT_EQ(test::read_text(apps / ".Old.app.update-File01"), "a file");
  EXPECT_EQ(fs::exists(apps / ".Old.app.update-Other1"), given_away);
  EXPECT_TRUE(fs::exists(apps / ".Old.app.update-Mark01/Old.app.old"));
}

// The lock of a bundle is one file beside it, whatever the Hub data folder:
// while another process holds it, a mend touches nothing and an update
// answers at once (transient), before anything is downloaded.
TEST(InstallLock, OneLockBesideTheBundleWhateverTheDataFolder) {
  test::Sandbox sb;
  const fs::path tmp = sb.root() / "tmp";
  fs::create_directories(tmp);
  sb.set_env("TMPDIR", tmp.string());
  const fs::path bundle = sb.root() / "apps/Old.app";
  test::write_text(bundle / "Contents/Info.plist", "installed");
  make_staging(sb.root() / "apps/.Old.app.update-Ab12Cd", "Old.app", "being copied");

  const fs::path lock = install_lock_path(bundle);
  EXPECT_EQ(lock, sb.root() / "apps/.Old.app.update.lock");
  // Another process with another data folder: the same file.
  sb.set_env("XDG_DATA_HOME", (sb.root() / "other-data").string());
  sb.set_env("HOME", (sb.root() / "other-home").string());
  EXPECT_EQ(install_lock_path(bundle), lock);
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  EXPECT_TRUE(mend_interrupted_update(bundle).ok()) << "the holder mends for itself";
  EXPECT_TRUE(fs::exists(sb.root() / "apps/.Old.app.update-Ab12Cd"));

  ReleaseServer server;
  server.set_answer("/v0.4.0/Hub.dmg", test::ReleaseAnswer{.body = "x"});
  const InstallPlace place{bundle / "Contents/MacOS/quorvel-hub", bundle};
  const Status refused =
      perform_desktop_update_at(place, server.origin() + "/v0.4.0/Hub.dmg", 1, std::string(64, 'a'), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), UPDATE_ALREADY_INSTALLING);
  EXPECT_EQ(refused.kind(), ErrorKind::transient);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(fs::exists(sb.root() / "apps/.Old.app.update-Ab12Cd"));

  ::close(held);
  EXPECT_TRUE(mend_interrupted_update(bundle).ok());
  EXPECT_FALSE(fs::exists(sb.root() / "apps/.Old.app.update-Ab12Cd"));
  EXPECT_EQ(test::mode_of(lock) & 0777, 0600u);
}

// What stands at the lock's path and cannot serve as the lock: no mend and
// no install, and one line that names the file.
TEST(InstallLock, ALockThatCannotBeTakenStopsTheMendAndTheUpdate) {
  const struct {
    const char* why;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> arrange;
    std::string reason;
  } cases[] = {
      {"a link to a file", [](const fs::path& l, const fs::path& e) { fs::create_symlink(e, l); },
       "Too many levels of symbolic links (os error 40)"},
      {"a folder", [](const fs::path& l, const fs::path&) { fs::create_directories(l); },
       "Is a directory (os error 21)"},
      {"a FIFO", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
       "it is not a regular file (it is a FIFO)"},
      {"another user's file",
       [](const fs::path& l, const fs::path&) {
         test::write_text(l, "");
         // Only root can give a file away; as anyone else the row checks a
         // file of ours, which is taken.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(l.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() == 0 ? "it belongs to another user" : ""},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    const fs::path bundle = sb.root() / "apps/Old.app";
    test::write_text(bundle / "Contents/Info.plist", "installed");
    make_staging(sb.root() / "apps/.Old.app.update-Ab12Cd", "Old.app", "being copied");
    const fs::path lock = install_lock_path(bundle);
    test::write_text(sb.root() / "elsewhere", "not a lock");
    c.arrange(lock, sb.root() / "elsewhere");
    if (c.reason.empty()) continue;
    const std::string line = "Cannot use the update lock " + lock.string() + ": " + c.reason;

    const Status mended = mend_interrupted_update(bundle);
    EXPECT_EQ(mended.ok() ? "ok" : mended.error(), line) << c.why;
    EXPECT_TRUE(fs::exists(sb.root() / "apps/.Old.app.update-Ab12Cd")) << c.why;

    ReleaseServer server;
    const InstallPlace place{bundle / "Contents/MacOS/quorvel-hub", bundle};
    const Status updated =
        perform_desktop_update_at(place, server.origin() + "/v0.4.0/Hub.dmg", 1, std::string(64, 'a'), false);
    EXPECT_EQ(updated.ok() ? "ok" : updated.error(), line) << c.why;
    EXPECT_EQ(updated.ok() ? ErrorKind::other : updated.kind(), ErrorKind::other) << c.why;
    EXPECT_TRUE(server.requests().empty()) << c.why;
    EXPECT_EQ(test::read_text(sb.root() / "elsewhere"), "not a lock") << c.why;
    EXPECT_TRUE(fs::exists(sb.root() / "apps/.Old.app.update-Ab12Cd")) << c.why;
  }
}

}  // namespace
}  // namespace qz
