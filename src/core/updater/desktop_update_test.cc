#include "core/updater/desktop_update.h"

#include <sys/stat.h>

#include <array>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/updater/update_check.h"
#include "core/updater/update_progress.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "tests/support/release_server.h"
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

namespace qz {
namespace {

using test::ReleaseAnswer;
using test::ReleaseServer;

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_digest(std::span<const unsigned char, 32>(digest));
}

TEST(DesktopUpdateWaits, ShortenedLimitsGiveTheStepsTextsAndATrickleCompletes) {
  const std::string body(4000, 'x');
  const struct {
    const char* why;
    ReleaseAnswer answer;
    std::string error;  // "@" for the server's origin, "~" for the download folder
    const char* phase;
  } cases[] = {
      {"no head",
       {.stall_before_head = true},
       "Download failed: error sending request for url (@/v0.4.0/Hub.bin)",
       "download"},
      {"body stops",
       {.body = body, .stall_after_bytes = 100},
       "Download read error: error reading a body from connection: operation timed out",
       "download"},
      // Ten pieces 150 ms apart take longer than the limit in all, and are
      // never that long apart: the download completes and is verified.
      {"trickle",
       {.body = body, .pieces = 10, .gap = std::chrono::milliseconds(150)},
       "Unsupported installer format: ~/Hub.bin",
       "verify"},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    const fs::path tmp = sb.root() / "tmp";
    fs::create_directories(tmp);
    sb.set_env("TMPDIR", tmp.string());
    waits().installer_download_limit = Millis{1000};
    ReleaseServer server;
    server.set_answer("/v0.4.0/Hub.bin", c.answer);
    const std::string url = server.origin() + "/v0.4.0/Hub.bin";

    std::string error = perform_desktop_update(url, body.size(), sha256_hex(body), false);
    const std::string folder = tmp.string() + "/quorvel-hub-update-";
    if (const auto at = error.find(folder); at != std::string::npos) error.replace(at, folder.size() + 6, "~");
    std::string want = c.error;
    if (const auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, server.origin());
    EXPECT_EQ(error, want) << c.why;
    EXPECT_EQ(current_update_progress().value_or(UpdateProgress{}).phase, c.phase) << c.why;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.why;
    EXPECT_NE(
        test::read_text(sb.data_dir() / "logs/desktop.log").find("Desktop app update failed; the Hub keeps running"),
        std::string::npos)
        << c.why;
  }
}

TEST(DesktopUpdateWaits, ShortenedLimitsGiveTheChecksTexts) {
  const struct {
    const char* why;
    ReleaseAnswer latest;
    std::string error;
  } cases[] = {
      {"no head",
       {.stall_before_head = true},
       "Failed to fetch latest version: error sending request for url (@/latest.json)"},
      {"document too slow",
       {.body = R"({"version":"0.4.0"}           )", .pieces = 10, .gap = std::chrono::milliseconds(150)},
       "Failed to parse latest.json: error decoding response body"},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    waits().release_document_limit = Millis{1000};
    ReleaseServer server;
    server.set_answer("/latest.json", c.latest);
    const auto check = check_latest_version("0.3.9", UpdateEndpoint{server.origin(), "localhost"}, false);
    std::string want = c.error;
    if (const auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, server.origin());
    ASSERT_FALSE(check.ok()) << c.why;
    EXPECT_EQ(check.error(), want) << c.why;
  }
}

}  // namespace
}  // namespace qz
