/*
 * Tests the self-update from its text rules up to whole runs against a local HTTP server. The
 * first half feeds fixed strings, paths and small folder trees to the helper functions; the second
 * starts a server inside the test, scripts its answers and compares exact error texts. Most tests
 * are tables whose loop makes a new sandbox, and where a server is used, a new one, for each row.
 * No row may let an update succeed: a successful update ends the process, and with it the test
 * run, so each stops at a refusal, a failed download or a failed check.
 */
#include "core/updater/desktop_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/platform/build_settings.h"
#include "core/updater/update_check.h"
#include "core/updater/update_progress.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

// Query and fragment must go before the last "/" is looked for, or "x.dmg?a/b.exe" would give
// "b.exe". Decoding comes after the segment is chosen, so the slashes in "..%2F..%2Fevil.dmg" turn
// into "_" and cannot lead out of the download folder. "a%252Fb.dmg" needs two decodings to give
// "a_b.dmg"; one would leave "a%2Fb.dmg" and give "a_2Fb.dmg".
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

// The tag and "/Volumes/" must open the line together and in this case, so a doubled opening tag
// gives nothing, while a doubled closing tag is removed whole. With two volumes in the report the
// first wins, and its "\r" does not end up in the path.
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
  // A name that starts with its only dot has no extension, so a folder called just ".app" is not a
  // bundle.
  EXPECT_FALSE(has_app_extension("/Volumes/x/.app"));
  EXPECT_FALSE(has_app_extension("/Volumes/x/Applications"));
  // The byte 0xff cannot occur in UTF-8; such a name is refused although it ends in ".app".
  EXPECT_FALSE(has_app_extension("/Volumes/x/bad\xff.app"));

  EXPECT_EQ(enclosing_app_bundle("/opt/Old.app/Contents/MacOS/quorvel-hub"), fs::path("/opt/Old.app"));
  // With nested bundles the search goes upward from the program and stops at the nearest one, so
  // the outer A.app is not the one replaced.
  EXPECT_EQ(enclosing_app_bundle("/opt/A.app/B.app/Contents/MacOS/x"), fs::path("/opt/A.app/B.app"));
  // Outside a bundle there is nothing to replace: no bundle is made up
  // elsewhere (under /Applications, say) for it.
  EXPECT_EQ(enclosing_app_bundle("/usr/local/bin/quorvel-hub"), std::nullopt);
  EXPECT_EQ(enclosing_app_bundle("/opt/.app/quorvel-hub"), std::nullopt);
}

// Each error row breaks one condition and keeps the others, so its text can come from that
// condition alone. The program paths are not created here: the bundle rule goes by the path's
// text.
TEST(InstallPlace, ABundledProgramAndTheDiskImageToolOrOneLineNamingTheReleasesPage) {
  const std::string tail = std::string(". Download the new version from ") + std::string(RELEASES_PAGE_URL);
  const std::string head = "This copy of Quorvel Hub cannot install updates itself: ";
  const struct {
    const char* why;
    std::optional<fs::path> program;
    const char* hdiutil;  // nullptr: none on PATH; "-x": present but not executable
    std::string want;     // the bundle, or the error
  } cases[] = {
      {"bundled, tool present", "/opt/Old.app/Contents/MacOS/quorvel-hub", "x", "bundle /opt/Old.app"},
      {"installed as a plain program", "/usr/local/bin/quorvel-hub", "x",
       head + "it does not run from a .app bundle" + tail},
      {"bundled, no tool", "/opt/Old.app/Contents/MacOS/quorvel-hub", nullptr,
       head + "the disk-image tool hdiutil is missing" + tail},
      {"bundled, tool not executable", "/opt/Old.app/Contents/MacOS/quorvel-hub", "-x",
       head + "the disk-image tool hdiutil is missing" + tail},
      {"program unknown", std::nullopt, "x", head + "the location of its program is unknown" + tail},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    if (c.hdiutil) {
      const fs::path tool = sb.add_program("hdiutil", "#!/bin/sh\nexit 0\n");
      // Takes away the execute bits but leaves the file, which separates a search for a runnable
      // tool from a search for a mere name.
      if (std::string(c.hdiutil) == "-x") fs::permissions(tool, fs::perms(0644));
    }
    const auto place = install_place_for(c.program);
    // Success and failure are folded into one string; the "bundle " prefix keeps a path from being
    // mistaken for an error text.
    EXPECT_EQ(place ? "bundle " + place->bundle.string() : place.error(), c.want) << c.why;
    if (place) {
      EXPECT_EQ(place->program, *c.program) << c.why;
    }
  }
}

TEST(CopyDirRecursive, FilesWithTheirModesLinksToFilesFollowedLinksToFoldersRefused) {
  test::Sandbox sb;
  const fs::path from = sb.root() / "New.app";
  test::write_text(from / "Contents/MacOS/quorvel-hub", "#!/bin/sh\n");
  fs::permissions(from / "Contents/MacOS/quorvel-hub", fs::perms(0755));
  test::write_text(from / "Contents/Info.plist", "plist");
  fs::permissions(from / "Contents/Info.plist", fs::perms(0640));
  // The link's target is relative, so it resolves inside Contents, to the Info.plist beside it.
  fs::create_symlink("Info.plist", from / "Contents/Link.plist");
  const fs::path to = sb.root() / "Copy.app";
  // The old text is longer than the new on purpose: a copy that wrote over it without truncating
  // would leave "plistnd longer" instead of "plist".
  test::write_text(to / "Contents/Info.plist", "old and longer");

  ASSERT_TRUE(copy_dir_recursive(from, to).ok());
  EXPECT_EQ(test::read_text(to / "Contents/MacOS/quorvel-hub"), "#!/bin/sh\n");
  EXPECT_EQ(test::mode_of(to / "Contents/MacOS/quorvel-hub") & 0777, 0755u);
  EXPECT_EQ(test::read_text(to / "Contents/Info.plist"), "plist");
  // The link must arrive as a plain file with the target's content and its 0640 mode, so the copy
  // does not depend on a link still resolving.
  EXPECT_FALSE(fs::is_symlink(to / "Contents/Link.plist"));
  EXPECT_EQ(test::read_text(to / "Contents/Link.plist"), "plist");
  EXPECT_EQ(test::mode_of(to / "Contents/Link.plist") & 0777, 0640u);

  // Added only after the first copy, which would otherwise fail on it as well.
  fs::create_directory_symlink(from / "Contents", from / "Folder");
  const auto refused = copy_dir_recursive(from, sb.root() / "Other.app");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(refused.error().rfind("copy failed: ", 0), 0u) << refused.error();

  // A source folder that cannot be read has its own prefix, distinct from a failure on an entry
  // within it.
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

// The digest in the text form the update takes as its expected checksum. The array must have
// exactly 32 elements, the length SHA256 writes and the fixed extent of the span.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_digest(std::span<const unsigned char, 32>(digest));
}

// The phase in each row tells how far the update came. The 4000 "x" bytes match the declared size
// and digest but are no installer, so the trickle row gets through both checks and ends at the
// format check, which shows that its download was complete.
TEST(DesktopUpdateWaits, ShortenedLimitsGiveTheStepsTextsAndATrickleCompletes) {
  const std::string body(4000, 'x');
  const struct {
    const char* why;
    ReleaseAnswer answer;
    std::string error;  // "@" for the server's origin, "~" for the download folder
    const char* phase;
    bool short_stall = false;  // the low-speed floor at 1 KiB/s for 2 s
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
      // A byte every 200 ms: no read ever waits its limit out. The floor
      // ends it within seconds; without one these 150 bytes would all arrive
      // (30 s) and fail the size check.
      {"trickle below the floor",
       {.body = body.substr(0, 150), .pieces = 150, .gap = std::chrono::milliseconds(200)},
       "Download read error: transfer stalled: fewer than 1024 bytes/s for 2 s",
       "download",
       true},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    const fs::path tmp = sb.root() / "tmp";
    fs::create_directories(tmp);
    sb.set_env("TMPDIR", tmp.string());
    // Limits the wait for the next bytes, not the whole transfer: the trickle row takes at least 9
    // x 150 ms = 1.35 s and still passes a limit of 1 s.
    waits().installer_download_limit = Millis{1000};
    if (c.short_stall) waits().release_stall_time = Millis{2000};
    ReleaseServer server;
    server.set_answer("/v0.4.0/Hub.bin", c.answer);
    const std::string url = server.origin() + "/v0.4.0/Hub.bin";

    // A program in a bundle of the sandbox: the test program itself is in none.
    const InstallPlace place{sb.root() / "Old.app/Contents/MacOS/quorvel-hub", sb.root() / "Old.app"};
    // Size and digest are those of the full 4000 bytes in all rows, also where the server sends
    // only 150.
    std::string error = perform_desktop_update_at(place, url, body.size(), sha256_hex(body), false).error();
    const std::string folder = tmp.string() + "/quorvel-hub-update-";
    // The folder's name ends in six characters that differ from run to run; they are cut out with
    // the prefix so that the text can be compared exactly.
    if (const auto at = error.find(folder); at != std::string::npos) error.replace(at, folder.size() + 6, "~");
    std::string want = c.error;
    if (const auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, server.origin());
    EXPECT_EQ(error, want) << c.why;
    EXPECT_EQ(current_update_progress().value_or(UpdateProgress{}).phase, c.phase) << c.why;
    // The temporary folder must be gone after a failure in the download as well as in the checks.
    EXPECT_TRUE(fs::is_empty(tmp)) << c.why;
    EXPECT_NE(
        test::read_text(sb.data_dir() / "logs/desktop.log").find("Desktop app update failed; the Hub keeps running"),
        std::string::npos)
        << c.why;
  }
}

// The server sends more than the manifest declares: the download stops at
// the declared size, and the file never grows past it.
TEST(DownloadBound, NoMoreThanTheDeclaredSizeIsEverWritten) {
  const std::string declared(10, 'd');
  const std::string extra(5 << 20, 'x');
  const struct {
    const char* why;
    std::string body;
    std::optional<std::uint64_t> expected;
    std::string error;  // empty: the download succeeds
  } cases[] = {
      {"exactly the declared size", declared, 10, ""},
      {"5 MB more than declared", declared + extra, 10, "Download size mismatch (expected 10 bytes, got more)"},
      {"one byte more", declared + "!", 10, "Download size mismatch (expected 10 bytes, got more)"},
      {"a body where none was declared", declared, 0, "Download size mismatch (expected 0 bytes, got more)"},
      {"shorter than declared: left to the size check", declared, 11, ""},
      {"no size declared", declared + extra, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    ReleaseServer server;
    server.set_answer("/v0.4.0/Hub.dmg", ReleaseAnswer{.body = c.body});
    const fs::path file = sb.root() / "Hub.dmg";
    // Calls the download step alone: a whole update would remove its folder on failure, and the
    // partial file could not be measured. A declared size of 0 is a real limit, unlike no size,
    // where 5 MB stay far below the 2 GiB default.
    const Status got = download_installer(server.origin() + "/v0.4.0/Hub.dmg", file, "localhost", c.expected);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.error) << c.why;
    std::error_code ec;
    // On an error file_size returns the largest possible value, so the next check also fails when
    // the file is missing; a refused download must leave its partial file in place.
    const std::uint64_t written = fs::file_size(file, ec);
    EXPECT_LE(written, c.expected.value_or(UNDECLARED_INSTALLER_LIMIT)) << c.why;
    if (got.ok()) {
      // Holds for the short body too: 10 bytes of 11 declared count as a finished download here,
      // and verify_installer has to find the difference.
      EXPECT_EQ(written, c.body.size()) << c.why;
    }
  }
}

// What is refused before anything is downloaded: the server sees no request
// for the installer, no progress is written and no folder is made.
TEST(DesktopUpdateRefusals, NoDownloadForANamelessInstallerOrAPlaceThatCannotInstall) {
  const struct {
    const char* why;
    const char* path;
    bool bundled;
    std::string error;
  } cases[] = {
      {"URL ends in /.", "/v0.4.0/.", true, "Download URL names no installer file"},
      {"URL ends in an escaped dot", "/v0.4.0/%2E?x=1", true, "Download URL names no installer file"},
      {"URL ends in a twice escaped dot", "/v0.4.0/%252e", true, "Download URL names no installer file"},
      {"not in a bundle", "/v0.4.0/Hub.dmg", false, "not here"},
  };
  for (const auto& c : cases) {
    test::Sandbox sb;
    const fs::path tmp = sb.root() / "tmp";
    fs::create_directories(tmp);
    sb.set_env("TMPDIR", tmp.string());
    ReleaseServer server;
    // Both branches are wrapped in Result because a conditional expression needs one common type.
    const Result<InstallPlace> place =
        c.bundled ? Result<InstallPlace>(InstallPlace{sb.root() / "Old.app/Contents/MacOS/x", sb.root() / "Old.app"})
                  : Result<InstallPlace>(make_error("not here"));
    // The digest has the 64 characters of a SHA-256 in hex, so its length gives no other ground
    // for a refusal.
    EXPECT_EQ(perform_desktop_update_at(place, server.origin() + c.path, 3, std::string(64, 'a'), false).error(),
              c.error)
        << c.why;
    EXPECT_TRUE(server.requests().empty()) << c.why;
    EXPECT_FALSE(current_update_progress().has_value()) << c.why;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.why;
  }
}

// Blanks after a JSON value are legal, so only the time can fail the slow document.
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
    // Unlike the installer's limit this one covers the whole document: ten pieces 150 ms apart,
    // which the installer download survives, run past 1 s here and fail.
    waits().release_document_limit = Millis{1000};
    ReleaseServer server;
    server.set_answer("/latest.json", c.latest);
    const auto check = check_latest_version("0.3.9", UpdateEndpoint{server.origin(), "localhost"}, false);
    std::string want = c.error;
    if (const auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, server.origin());
    // Must come before error() is read; as an ASSERT it also ends the remaining rows.
    ASSERT_FALSE(check.ok()) << c.why;
    EXPECT_EQ(check.error(), want) << c.why;
  }
}

}  // namespace
}  // namespace qz
