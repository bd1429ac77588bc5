/*
 * Runs the page's update commands against a scripted release server on the build's own port, up to
 * the point where an installer would be downloaded. Each refusal is checked for its text and for
 * what it leaves behind: no progress record and an unchanged update flag. Both are state of the
 * whole process, so a test that records progress or keeps the flag would upset those that run
 * after it. The last test covers the link to a release's page.
 */
#include "core/updater/update_commands.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/build_settings.h"
#include "core/updater/host_update_guard.h"
#include "core/updater/update_cli.h"
#include "core/updater/update_progress.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::ReleaseAnswer;
using test::ReleaseServer;

// The build's release server with latest.json at `latest` and that
// release's manifest listing one dmg and one exe.
struct Releases {
  test::Sandbox sb;
  std::unique_ptr<ReleaseServer> server = ReleaseServer::on_build_port();
  // Members are initialised in the order they are declared, so the server has to stand above the
  // two URLs that use its origin.
  std::string dmg = server->origin() + "/v0.4.0/Hub.dmg";
  std::string exe = server->origin() + "/v0.4.0/Hub.exe";

  explicit Releases(const std::string& latest) {
    // The version is pasted into the JSON and into the manifest's path as it is, so it must be
    // given without a "v" and without characters that need escaping.
    server->set_answer("/latest.json", ReleaseAnswer{.body = R"({"version":")" + latest + R"("})"});
    const std::string manifest =
        R"({"version":")" + latest + R"(","platforms":{
        "darwin-x86_64":{"dmg":{"url":")" +
        dmg + R"(","sha256":"AB","size":3}},
        "windows-x86_64":{"exe":{"url":")" +
        exe + R"(","size":4,"sha256":"7233692c89e94440c6342b7cde6f913c47748120e46d58336a2ae984218e3d09"}}}})";
    server->set_answer("/v" + latest + "/manifest.json", ReleaseAnswer{.body = manifest});
  }
};

// Here an equal release has updateAvailable false and still a downloadUrl, because this command
// asks for the current installer too. The digest "AB" comes back in lower case.
TEST(UpdateCommands, CheckOffersTheInstallerOfTheSameReleaseWithMembersInOrder) {
  Releases r("0.3.9");
  const auto check = check_desktop_update_blocking("0.3.9");
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(update_check_json(*check).dump(),
            R"({"currentVersion":"0.3.9","latestVersion":"0.3.9","downloadUrl":")" + r.dmg +
                R"(","updateAvailable":false,"expectedSize":3,"expectedSha256":"ab","packageFormat":"dmg"})");
}

// Every update mends first, also one refused before it downloads: a killed
// update's download folder goes.
TEST(UpdateCommands, RefusalsBeforeTheUpdateWriteNoProgress) {
  // The rows follow the order of the refusals. A blank request falls back to the check's URL,
  // which is empty for an equal release; a foreign URL fails before the manifest is searched; the
  // last one is on the server but not listed.
  const struct {
    const char* why;
    const char* latest;
    std::string url;  // "@" for the server's origin
    const char* error;
  } cases[] = {
      {"nothing newer, nothing asked", "0.3.9", " \t", "No download URL available for this platform"},
      {"another host", "0.4.0", "https://elsewhere.example/v0.4.0/Hub.dmg", "Untrusted download URL"},
      {"plain http", "0.4.0", "http://localhost/v0.4.0/Hub.dmg", "Untrusted download URL"},
      {"not in the manifest", "0.4.0", "@/v0.4.0/Other.dmg",
       "Download URL not found in release manifest for this version"},
  };
  for (const auto& c : cases) {
    Releases r(c.latest);
    const fs::path killed = r.sb.root() / "tmp/quorvel-hub-update-Kild01";
    test::write_text(killed / "Hub.dmg", "partial");
    // Has to be set before the call, so that mending looks in the sandbox and finds the planted
    // folder there.
    r.sb.set_env("TMPDIR", killed.parent_path().string());
    std::string url = c.url;
    if (url.starts_with("@")) url = r.server->origin() + url.substr(1);
    const auto done = perform_desktop_update_blocking("0.3.9", url);
    ASSERT_FALSE(done.ok()) << c.why;
    EXPECT_EQ(done.error(), c.error) << c.why;
    EXPECT_FALSE(fs::exists(killed)) << c.why;
    EXPECT_EQ(update_progress_json().dump(), "null") << c.why;
    EXPECT_FALSE(HOST_UPDATE_IN_PROGRESS.load()) << c.why;
  }
}

TEST(UpdateCommands, OfTwoUpdatesOneRunsTheOtherIsToldAfterItsCheck) {
  Releases r("0.4.0");
  // Plays the update already running: the claim is held until the test ends.
  auto first = try_begin_host_update();
  ASSERT_TRUE(first.ok());
  // The blank URL selects the check's own dmg, which needs no second look at the manifest, so the
  // claim is the next thing that can fail.
  const auto second = perform_desktop_update_blocking("0.3.9", "");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Host update already in progress");
  EXPECT_EQ(r.server->paths().front(), "/latest.json");
  EXPECT_EQ(update_progress_json().dump(), "null");
  // A refused claim must not clear the flag on its way out, or a third update could start beside
  // the first.
  EXPECT_TRUE(HOST_UPDATE_IN_PROGRESS.load()) << "the running update keeps its claim";
}

// Another platform's installer listed in the manifest is accepted, but this
// test program runs from no bundle: the update is refused with the releases
// page before anything is downloaded.
TEST(UpdateCommands, AListedInstallerIsAcceptedButNotDownloadedWhereNothingCanBeInstalled) {
  Releases r("0.4.0");
  // The installer is really served, with the 4 bytes its manifest entry states, so a download
  // would show up in the server's paths instead of failing unnoticed.
  r.server->set_answer("/v0.4.0/Hub.exe", ReleaseAnswer{.body = "exe!"});
  const auto done = perform_desktop_update_blocking("0.3.9", r.exe);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(),
            "This copy of Quorvel Hub cannot install updates itself: it does not run from a .app bundle. "
            "Download the new version from " +
                std::string(RELEASES_PAGE_URL));
  // The check, then the manifest that lists the URL; never the installer.
  EXPECT_EQ(r.server->paths(),
            (std::vector<std::string>{"/latest.json", "/v0.4.0/manifest.json", "/v0.4.0/manifest.json"}));
  EXPECT_EQ(update_progress_json().dump(), "null");
  // The claim was taken before the update refused, so this shows that the failing return released
  // it.
  EXPECT_FALSE(HOST_UPDATE_IN_PROGRESS.load());
}

TEST(ReleasePageLink, OneTagForVersionsATagCanHoldElseTheReleasesPage) {
  const std::string page(RELEASES_PAGE_URL);
  // " vv1.4.0 " is trimmed and loses both "v"s. "1.4.0+build" gets the general page because "+" is
  // not among the characters allowed in a tag, and "v" because nothing is left of it.
  const struct {
    const char* version;
    std::string link;
  } cases[] = {
      {"1.4.0-rc.1", page + "/tag/v1.4.0-rc.1"},
      {" vv1.4.0 ", page + "/tag/v1.4.0"},
      {"1.4.0+build", page},
      {"1.4/0", page},
      {"  ", page},
      {"v", page},
  };
  for (const auto& c : cases) EXPECT_EQ(release_page_link(c.version), c.link) << c.version;
}

}  // namespace
}  // namespace qz
