#include "core/updater/desktop_update.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

TEST(DownloadFileName, LastSegmentDecodedAndReducedToSafeCharacters) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/v1/Hub%20Setup+1.4.0.dmg?x=1", "Hub_Setup_1.4.0.dmg"},
      {"https://h/v1/x.dmg#a/b", "x.dmg"},
      {"https://h/v1/x.dmg?a/b.exe", "x.dmg"},
      {"https://h/v1/", "update.bin"},
      {"https://h/v1/installer", "update.bin"},
      {"https://h/v1/100%25.dmg", "100_25.dmg"},
      {"https://h/v1/a%252Fb.dmg", "a_b.dmg"},
      {"https://h/v1/caf%C3%A9.dmg", "caf________.dmg"},
      {"https://h/v1/%41%42.DMG", "AB.DMG"},
      {"https://h/v1/..%2F..%2Fevil.dmg", ".._.._evil.dmg"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.url), c.name) << c.url;
}

TEST(MountPoint, FirstTrimmedVolumesLineWithoutItsTags) {
  const struct {
    const char* report;
    std::optional<std::string> mount;
  } cases[] = {
      {"<dict>\n\t\t<string>/Volumes/Quorvel Hub</string>\n</dict>\n", "/Volumes/Quorvel Hub"},
      {"\t<string>/Volumes/A</string>\r\n<string>/Volumes/B</string>\n", "/Volumes/A"},
      {"<string><string>/Volumes/A</string></string>", std::nullopt},
      {"<string>/Volumes/A</string></string>", "/Volumes/A"},
      {"<string>/volumes/A</string>\n", std::nullopt},
      {"<string>/dev/disk4</string>\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_point_from_attach_report(c.report), c.mount) << c.report;
}

TEST(AppBundle, ExtensionRuleAndTheTargetBesideTheRunningProgram) {
  EXPECT_TRUE(has_app_extension("/Volumes/x/Quorvel Hub.app"));
  EXPECT_FALSE(has_app_extension("/Volumes/x/Quorvel Hub.APP"));
  EXPECT_FALSE(has_app_extension("/Volumes/x/.app"));
  EXPECT_FALSE(has_app_extension("/Volumes/x/Applications"));
  EXPECT_FALSE(has_app_extension("/Volumes/x/bad\xff.app"));

  const fs::path source = "/Volumes/v/New.app";
  EXPECT_EQ(*target_bundle_for(fs::path("/opt/Old.app/Contents/MacOS/quorvel-hub"), source), "/opt/Old.app");
  EXPECT_EQ(*target_bundle_for(fs::path("/opt/A.app/B.app/Contents/MacOS/x"), source), "/opt/A.app/B.app");
  EXPECT_EQ(*target_bundle_for(fs::path("/usr/local/bin/quorvel-hub"), source), "/Applications/New.app");
  EXPECT_EQ(*target_bundle_for(std::nullopt, source), "/Applications/New.app");
  const auto nameless = target_bundle_for(std::nullopt, "/");
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error(), "Invalid app name");
}

TEST(CopyDirRecursive, FilesWithTheirModesLinksToFilesFollowedLinksToFoldersRefused) {
  test::Sandbox sb;
  const fs::path from = sb.root() / "New.app";
  test::write_text(from / "Contents/MacOS/quorvel-hub", "#!/bin/sh\n");
  fs::permissions(from / "Contents/MacOS/quorvel-hub", fs::perms(0755));
  test::write_text(from / "Contents/Info.plist", "plist");
  fs::permissions(from / "Contents/Info.plist", fs::perms(0640));
  fs::create_symlink("Info.plist", from / "Contents/Link.plist");
  const fs::path to = sb.root() / "Copy.app";
  test::write_text(to / "Contents/Info.plist", "old and longer");

  ASSERT_TRUE(copy_dir_recursive(from, to).ok());
  EXPECT_EQ(test::read_text(to / "Contents/MacOS/quorvel-hub"), "#!/bin/sh\n");
  EXPECT_EQ(test::mode_of(to / "Contents/MacOS/quorvel-hub") & 0777, 0755u);
  EXPECT_EQ(test::read_text(to / "Contents/Info.plist"), "plist");
  EXPECT_FALSE(fs::is_symlink(to / "Contents/Link.plist"));
  EXPECT_EQ(test::read_text(to / "Contents/Link.plist"), "plist");
  EXPECT_EQ(test::mode_of(to / "Contents/Link.plist") & 0777, 0640u);

  fs::create_directory_symlink(from / "Contents", from / "Folder");
  const auto refused = copy_dir_recursive(from, sb.root() / "Other.app");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("copy failed: ", 0), 0u) << refused.error();

  const auto missing = copy_dir_recursive(sb.root() / "missing", sb.root() / "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("read_dir failed: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace qz
