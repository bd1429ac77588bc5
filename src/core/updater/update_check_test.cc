/*
 * Drives the update check against a scripted local release server, and its helper functions
 * against small tables of inputs. The first test runs check_latest_version from end to end and
 * compares the whole outcome, record or error text, together with the number of requests it took.
 * The others each take one stage alone: the version texts that are accepted, the manifest path
 * that is requested or refused, the package format read from an os-release text, and the lookup of
 * a program on PATH. The expected records assume a build whose installers are dmg files for
 * darwin-x86_64.
 */
#include "core/updater/update_check.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/updater/manifest.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::ReleaseAnswer;
using test::ReleaseServer;
namespace fs = std::filesystem;

// "@" in a scripted body stands for the server's origin.
std::string with_origin(std::string text, const std::string& origin) {
  // The search goes on behind the inserted origin, not at its start, so text that came from the
  // origin is never expanded a second time and the loop must end.
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + origin.size())) {
    text.replace(at, 1, origin);
  }
  return text;
}

// Written unlike the record it has to produce: the version has its "v", the digest a "sha256:"
// prefix and capitals. The rows expect "0.4.0" and "ab", so both must be normalised on the way.
const char* MANIFEST_040 =
    R"({"version":"v0.4.0","platforms":{"darwin-x86_64":{"dmg":{"url":"@/v0.4.0/Hub.dmg","sha256":"sha256:AB","size":5}}}})";
// Has no size, so the record built from it must leave expectedSize out instead of giving 0 or
// null.
const char* MANIFEST_039 =
    R"({"version":"0.3.9","platforms":{"darwin-x86_64":{"dmg":{"url":"@/v0.3.9/Hub.dmg","sha256":"cd"}}}})";

TEST(CheckLatestVersion, ReadsLatestThenTheManifestOnlyWhenItMatters) {
  const struct {
    const char* why;
    ReleaseAnswer latest;
    // Without a value neither manifest path gets an answer, and the check then sees a 404. That is
    // an error for a newer release, but only an empty downloadUrl for an equal one.
    std::optional<ReleaseAnswer> manifest;  // at the latest version's path
    bool include_current;
    std::string want;  // the record as JSON, or the error text
    // 1 means latest.json alone settled the outcome, 2 that the manifest was asked for as well.
    // The record cannot show this: an older release gives the same empty downloadUrl whether or
    // not its manifest was fetched.
    std::size_t requests;
  } cases[] = {
      {"newer release",
       {.body = R"({"version":"v0.4.0","notes":["a",{"b":1}]})"},
       ReleaseAnswer{.body = MANIFEST_040},
       false,
       R"({"currentVersion":"0.3.9","latestVersion":"0.4.0","downloadUrl":"@/v0.4.0/Hub.dmg","updateAvailable":true,"expectedSize":5,"expectedSha256":"ab","packageFormat":"dmg"})",
       2},
      {"vv prefix",
       {.body = R"(["vv0.4.0"])"},
       ReleaseAnswer{.body = MANIFEST_040},
       false,
       R"({"currentVersion":"0.3.9","latestVersion":"0.4.0","downloadUrl":"@/v0.4.0/Hub.dmg","updateAvailable":true,"expectedSize":5,"expectedSha256":"ab","packageFormat":"dmg"})",
       2},
      {"same release",
       {.body = R"({"version":"0.3.9"})"},
       ReleaseAnswer{.body = MANIFEST_039},
       false,
       R"({"currentVersion":"0.3.9","latestVersion":"0.3.9","downloadUrl":"","updateAvailable":false,"packageFormat":"dmg"})",
       1},
      {"same release, installer asked for",
       {.body = R"({"version":"0.3.9"})"},
       ReleaseAnswer{.body = MANIFEST_039},
       true,
       R"({"currentVersion":"0.3.9","latestVersion":"0.3.9","downloadUrl":"@/v0.3.9/Hub.dmg","updateAvailable":false,"expectedSha256":"cd","packageFormat":"dmg"})",
       2},
      {"same release, its manifest missing",
       {.body = R"({"version":"0.3.9"})"},
       std::nullopt,
       true,
       R"({"currentVersion":"0.3.9","latestVersion":"0.3.9","downloadUrl":"","updateAvailable":false,"packageFormat":"dmg"})",
       2},
      {"older release",
       {.body = R"({"version":"0.3.8"})"},
       ReleaseAnswer{.body = MANIFEST_039},
       true,
       R"({"currentVersion":"0.3.9","latestVersion":"0.3.8","downloadUrl":"","updateAvailable":false,"packageFormat":"dmg"})",
       1},
      {"pre-release of the same",
       {.body = R"({"version":"0.3.9-beta.1"})"},
       std::nullopt,
       false,
       R"({"currentVersion":"0.3.9","latestVersion":"0.3.9-beta.1","downloadUrl":"","updateAvailable":false,"packageFormat":"dmg"})",
       1},
      // Only a lower-case "v" goes, and "V0.4.0" is no version a release
      // can have: read as 4.0 it would count as newer.
      {"capital V stays",
       {.body = R"({"version":"V0.4.0"})"},
       std::nullopt,
       false,
       "Failed to parse latest.json: error decoding response body",
       1},
      // A number past 32 bits would be dropped and the rest read as 1.0.0.
      {"version number out of reach",
       {.body = R"({"version":"99999999999.1"})"},
       ReleaseAnswer{.body = MANIFEST_040},
       false,
       "Failed to parse latest.json: error decoding response body",
       1},
      {"version with a part missing",
       {.body = R"({"version":"1.0"})"},
       ReleaseAnswer{.body = MANIFEST_040},
       false,
       "Failed to parse latest.json: error decoding response body",
       1},
      {"newer without a dmg",
       {.body = R"({"version":"0.4.0"})"},
       ReleaseAnswer{.body = R"({"version":"0.4.0","platforms":{"darwin-x86_64":{"exe":{"url":"@/a.exe"}}}})"},
       false,
       R"({"currentVersion":"0.3.9","latestVersion":"0.4.0","downloadUrl":"","updateAvailable":true,"packageFormat":"dmg"})",
       2},
      {"newer, manifest missing",
       {.body = R"({"version":"0.4.0"})"},
       std::nullopt,
       false,
       "manifest returned HTTP 404 Not Found",
       2},
      {"newer, manifest of another version",
       {.body = R"({"version":"0.4.0"})"},
       ReleaseAnswer{.body = R"({"version":"v0.4.1","platforms":{}})"},
       false,
       "Manifest version mismatch (expected 0.4.0, got 0.4.1)",
       2},
      {"newer, manifest version with a blank",
       {.body = R"({"version":"0.4.0"})"},
       ReleaseAnswer{.body = R"({"version":"0.4.0 ","platforms":{}})"},
       false,
       "Manifest version mismatch (expected 0.4.0, got 0.4.0 )",
       2},
      {"newer, empty manifest",
       {.body = R"({"version":"0.4.0"})"},
       ReleaseAnswer{.status = 204},
       false,
       "Failed to parse manifest: error decoding response body",
       2},
      {"latest missing", {.status = 404}, std::nullopt, false, "latest.json returned HTTP 404 Not Found", 1},
      {"latest twice versioned",
       {.body = R"({"version":"1","version":"2"})"},
       std::nullopt,
       false,
       "Failed to parse latest.json: error decoding response body",
       1},
      {"latest moved to another host",
       {.status = 302, .headers = {"Location: https://127.0.0.1/latest.json"}},
       std::nullopt,
       false,
       "latest.json returned HTTP 302 Found",
       1},
  };
  for (const auto& c : cases) {
    // A new server for each row starts the request count at zero and keeps one row's answers from
    // serving the next.
    ReleaseServer server;
    const std::string origin = server.origin();
    // Copied because the table is const and the origin is known only once the server runs.
    ReleaseAnswer latest = c.latest;
    latest.body = with_origin(latest.body, origin);
    server.set_answer("/latest.json", latest);
    if (c.manifest) {
      ReleaseAnswer manifest = *c.manifest;
      manifest.body = with_origin(manifest.body, origin);
      // One body stands at both paths, so a row need not say which release it serves. The version
      // inside the body still has to match: the 0.4.1 row is found at the 0.4.0 path and refused
      // for its content.
      server.set_answer("/v0.4.0/manifest.json", manifest);
      server.set_answer("/v0.3.9/manifest.json", manifest);
    }
    const auto check = check_latest_version("0.3.9", UpdateEndpoint{origin, "localhost"}, c.include_current);
    // Record and error text are compared as one string, so a row that should fail but succeeds
    // prints the record it got. The dump also pins the order of the members and the absence of
    // empty optional ones.
    EXPECT_EQ(check ? update_check_json(*check).dump() : check.error(), with_origin(c.want, origin)) << c.why;
    EXPECT_EQ(server.requests().size(), c.requests) << c.why;
  }
}

TEST(OfferedVersion, OnlyVersionsThatCompareAsWritten) {
  // "1.2.3-rc.1+" has 11 bytes, and 245 more make 256, the greatest length accepted. The row that
  // appends one more "b" has 257 and is refused.
  const std::string longest = "1.2.3-rc.1+" + std::string(245, 'b');
  // 4294967295 is 2^32 - 1, the largest number 32 bits hold, so the row one above it is refused; a
  // numeric pre-release identifier has to fit as well. Leading zeros are refused in "01.2.3" but
  // allowed in build metadata, as in "007".
  const struct {
    std::string version;
    bool ok;
  } cases[] = {
      {"0.4.0", true},
      {"10.20.30", true},
      {"4294967295.0.0", true},
      {"0.4.0-rc.1", true},
      {"0.4.0-beta-2.x", true},
      {"99999999999.1", false},
      {"4294967296.0.0", false},
      {"0.4.0-rc.99999999999", false},
      {"1.0", false},
      {"1", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-", false},
      // Build metadata: one "+", then dot-separated non-empty identifiers of
      // letters, digits and "-", after a version that stands on its own.
      {"0.5.0+build.7", true},
      {"0.5.0-rc.1+b", true},
      {"1.2.3+build-2.007.X", true},
      {longest, true},
      {longest + "b", false},
      {"1.2.3+", false},
      {"1.2.3+.b", false},
      {"1.2.3+b.", false},
      {"1.2.3+b..c", false},
      {"1.2.3+b+c", false},
      {"1.2.3+b_c", false},
      {"1.2.3+b c", false},
      {"1.2.3+b/c", false},
      {"1.2.3+caf\xC3\xA9", false},
      {"1.2.3-+b", false},
      {"1.2+b", false},
      {"01.2.3+b", false},
      {"1.2.3-rc.99999999999+b", false},
      {"+b", false},
      {"1.2.3+b ", false},
      {"0.4.0 +b", false},
      {"0.4.0\n+b", false},
      {"0.4.0\t+b", false},
      {"0.4.0\xC2\xA0+b", false},
      {"0.4.0-rc.1 +b", false},
      {"V1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.x.3", false},
      {"", false},
  };
  // The rows with a blank just before "+b" guard the split at the "+": trimming the part in front
  // of it would turn "0.4.0 +b" into an acceptable version.
  for (const auto& c : cases) EXPECT_EQ(is_offered_version(c.version), c.ok) << c.version;
}

TEST(FetchManifest, VersionPathAndTheRefusalsBeforeAnyRequest) {
  ReleaseServer server;
  // Every path gets the same manifest, so a row depends only on how the path is built. For
  // "V1.2.3" the manifest names another version than the one asked for, which is why the path rows
  // do not look at the fetch's result.
  server.set_handler(
      [](const test::HttpRequest&) { return ReleaseAnswer{.body = R"({"version":"1.2.3","platforms":{}})"}; });
  const UpdateEndpoint endpoint{server.origin(), "localhost"};
  auto client = build_update_http_client("localhost", 5);
  ASSERT_TRUE(client.ok());
  const struct {
    const char* version;
    const char* path;  // requested, or the error text when none is
  } cases[] = {
      {"1.2.3", "/v1.2.3/manifest.json"},       {"v1.2.3", "/v1.2.3/manifest.json"},
      {"vv1.2.3", "/v1.2.3/manifest.json"},     {"V1.2.3", "/vV1.2.3/manifest.json"},
      {"1.2.3/../x", "Untrusted manifest URL"}, {"1.2.3%zz", "Untrusted manifest URL"},
  };
  for (const auto& c : cases) {
    // The server and its request log are shared by all rows, so each row measures from its own
    // start.
    const std::size_t before = server.requests().size();
    const auto manifest = fetch_manifest(*client, c.version, endpoint);
    // The leading "/" tells a path from an error text.
    if (std::string(c.path).starts_with("/")) {
      // Has to stop the test on failure, because back() on an empty list is undefined.
      ASSERT_EQ(server.requests().size(), before + 1) << c.version;
      EXPECT_EQ(server.requests().back().path, c.path) << c.version;
    } else {
      // An unchanged count shows that the refusal came before anything was sent. "1.2.3/../x"
      // would climb out of the version's folder, and "%zz" is no valid percent escape.
      EXPECT_EQ(server.requests().size(), before) << c.version;
      ASSERT_FALSE(manifest.ok()) << c.version;
      EXPECT_EQ(manifest.error(), c.path) << c.version;
    }
  }
}

TEST(PackageFormat, DistributionIdsDecideInOrderBeforeAnyProbe) {
  const struct {
    const char* os_release;
    const char* format;
  } cases[] = {
      {"ID=ubuntu\n", "deb"},
      {"ID=\"Fedora\"\n", "rpm"},
      {"ID='rocky'\n", "rpm"},
      {"ID=neon\nID_LIKE=\"ubuntu debian\"\n", "deb"},
      {"ID=ubuntu\nID_LIKE=fedora\n", "deb"},
      {"ID=nobara\nID_LIKE=\"  \u2003fedora\"\n", "rpm"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_package_format(c.os_release), c.format) << c.os_release;
}

TEST(FindExecutable, RegularFilesLinksFollowedEmptyEntryIsTheWorkingFolder) {
  test::Sandbox sb;
  const fs::path a = sb.root() / "a";
  const fs::path b = sb.root() / "b";
  const fs::path cwd = sb.root() / "cwd";
  // A folder with the wanted name, in the first PATH entry, must not count as a program.
  fs::create_directories(a / "qz-dir-probe");
  fs::create_directories(b);
  fs::create_directories(cwd);
  test::write_text(b / "real", "");
  fs::create_symlink(b / "real", a / "qz-link-probe");
  fs::create_symlink(b / "missing", a / "qz-broken-probe");
  test::write_text(cwd / "qz-cwd-probe", "");
  // Gives three entries: a, an empty one and b. "real" lies only in b, so finding it shows that
  // the search goes on past the empty entry.
  sb.set_env("PATH", a.string() + "::" + b.string());
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // between are EXPECT, not ASSERT, so that a failing one cannot skip that step.
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  EXPECT_FALSE(find_executable("qz-dir-probe"));
  EXPECT_TRUE(find_executable("qz-link-probe"));
  EXPECT_FALSE(find_executable("qz-broken-probe"));
  EXPECT_TRUE(find_executable("qz-cwd-probe"));
  EXPECT_TRUE(find_executable("real"));
  EXPECT_TRUE(find_executable("sh")) << "the fixed folders come after PATH";
  // The working directory still holds the probe file, but PATH has no empty entry now, so the file
  // must no longer be found.
  sb.set_env("PATH", a.string());
  EXPECT_FALSE(find_executable("qz-cwd-probe"));
  fs::current_path(previous);
}

}  // namespace
}  // namespace qz
