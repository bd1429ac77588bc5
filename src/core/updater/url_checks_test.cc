/*
 * Pins the text helpers' results, mostly with tables of inputs and expected outputs. Each table is
 * walked with EXPECT_EQ, so a failing row does not stop the ones after it, and the row's input is
 * printed to show which one failed. The tests share only the constant endpoint and can run in any
 * order.
 */
#include "core/updater/url_checks.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qz {
namespace {

// The host is written in lower case because host_matches lowers the URL's host alone before
// comparing.
const UpdateEndpoint RELEASES{"https://releases.example.com", "releases.example.com"};

TEST(UrlWithinBase, OnlyHttpsUrlsOnTheReleaseHostWithoutParentSteps) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://releases.example.com/v1/Hub.dmg", true},
      {"HTTPS://RELEASES.Example.COM/v1/Hub.dmg", true},
      {"http://releases.example.com/v1/Hub.dmg", false},
      {"ftp://releases.example.com/v1/Hub.dmg", false},
      {"releases.example.com/v1/Hub.dmg", false},
      {"https://releases.example.com:8443/x", true},
      {"https://user:pw@releases.example.com/x", true},
      {"https://releases.example.com@evil.example/x", false},
      {"https://evil.example#@releases.example.com/x", false},
      {"https://sub.releases.example.com/x", false},
      {"https://releases.example.com.evil/x", false},
      {"https://xreleases.example.com/x", false},
      {"https://releases.example.com", true},
      {"https://releases.example.com/", true},
      {"https://releases.example.com?x=1", true},
      {"https://", false},
      {"https://:443/x", false},
      {"https://releases.example.com/../x", false},
      {"https://releases.example.com/a/../x", false},
      {"https://releases.example.com/a/..", false},
      {"https://releases.example.com/a/%2e%2E/x", false},
      {"https://releases.example.com/a/%252e%252e/x", false},
      {"https://releases.example.com/a/%25252e%25252e/x", false},
      // A fourth layer is not looked through.
      {"https://releases.example.com/a/%2525252e%2525252e/x", true},
      {"https://releases.example.com/a/..%2Fb/x", false},
      {"https://releases.example.com/./.../x", true},
      {"https://releases.example.com/a%zz/x", false},
      {"https://releases.example.com/a%/x", false},
      {"https://releases.example.com/a/x?q=%zz", true},
      {"https://releases.example.com/a/x?q=/../", true},
      {"https://releases.example.com/a/%2541/x", true},
      // %25 decodes to a "%" that the next pass finds malformed.
      {"https://releases.example.com/a/%25zz/x", false},
      {"https://releases.example.com?q=/../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_within_base(RELEASES, c.url), c.ok) << c.url;
}

// The whole decoded name is compared, so "..." and ".dmg" pass, and "%252E" is refused after two
// passes turn it into ".". A dot segment earlier in the path does not count. The "?next=/." row
// needs the query cut off before the last slash is sought; otherwise the segment would be "." and
// the URL refused.
TEST(InstallerUrlNamesAFile, ADotSegmentNamesTheFolderItselfAndIsRefused) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://releases.example.com/v1/Hub.dmg", true},
      {"https://releases.example.com/v1/.", false},
      {"https://releases.example.com/v1/..", false},
      {"https://releases.example.com/v1/%2e", false},
      {"https://releases.example.com/v1/%2E%2e", false},
      {"https://releases.example.com/v1/%252E", false},
      {"https://releases.example.com/v1/.?x=1", false},
      {"https://releases.example.com/v1/.#frag", false},
      {"https://releases.example.com/v1/...", true},
      {"https://releases.example.com/v1/.dmg", true},
      {"https://releases.example.com/v1/./Hub.dmg", true},
      {"https://releases.example.com/v1/Hub.dmg?next=/.", true},
      // A path ending in "/" keeps its fallback name.
      {"https://releases.example.com/v1/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_url_names_a_file(c.url), c.ok) << c.url;
}

TEST(PercentDecode, UpToThreePassesEachByteOneCharacter) {
  const struct {
    const char* in;
    // An empty optional stands for a malformed escape, which keeps it apart from the empty string
    // that empty input gives.
    std::optional<std::string> out;
  } cases[] = {
      {"Hub%20Setup+1.4.0.dmg", "Hub Setup 1.4.0.dmg"},
      {"a%252Fb", "a/b"},
      {"%2525252F", "%2F"},
      {"100%25.dmg", std::nullopt},
      {"caf%C3%A9", "caf\xC3\x83\xC2\x83\xC3\x82\xC2\x83\xC3\x83\xC2\x82\xC3\x82\xC2\xA9"},
      {"%4", std::nullopt},
      {"%", std::nullopt},
      {"plain", "plain"},
      {"", ""},
  };
  // In "100%25.dmg" the first pass yields "100%.dmg", whose "%.d" fails the second. The two
  // escapes of "caf%C3%A9" become 4 bytes, then 8, then 16, since each pass widens every byte from
  // 0x80 up.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Trimming comes first, so a prefix behind spaces is still found. The no-break space and the em
// space in the fourth row check that trimming reaches beyond ASCII.
TEST(NormalizeSha256, TrimsDropsLowerCasePrefixesAndLowersAscii) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  sha256:ABCDEF \n", "abcdef"},
      {"SHA256:ABCDEF", "sha256:abcdef"},
      {"sha256:sha256:ab", "ab"},
      {"\u00a0ab\u2003", "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_sha256(c.in), c.out) << c.in;
}

TEST(StripPrefixIgnoreAsciiCase, WholeCharactersOnly) {
  EXPECT_EQ(strip_prefix_ignore_ascii_case("HTTPS://x", "https://"), std::optional<std::string_view>("x"));
  // Four characters against eight: the length check refuses this before any are compared.
  EXPECT_EQ(strip_prefix_ignore_ascii_case("http", "https://"), std::nullopt);
  // Text and prefix are both eight characters long here, so the length check passes and the last
  // comparison, "x" against "/", refuses.
  EXPECT_EQ(strip_prefix_ignore_ascii_case("https:/x", "https://"), std::nullopt);
  // The byte after the prefix continues a character the cut would split.
  EXPECT_EQ(strip_prefix_ignore_ascii_case("ab\x80", "ab"), std::nullopt);
}

TEST(OsReleaseValue, FirstMatchingLineTrimmedUnquotedLowered) {
  const struct {
    const char* text;
    const char* key;
    // An empty value stands for a missing key as well as for a value that held nothing but quotes;
    // the function does not tell the two apart.
    const char* value;
  } cases[] = {
      {"ID=\"Ubuntu\"\n", "ID", "ubuntu"},
      {"ID='fedora'", "ID", "fedora"},
      {"  ID  =  debian  \r\nID=arch\n", "ID", "debian"},
      {"id=debian", "ID", ""},
      {"ID_LIKE=\"ubuntu debian\"", "ID", ""},
      {"PRETTY=a=b", "PRETTY", "a=b"},
      {"#ID=x\nID=y", "ID", "y"},
      {"ID=\"'\"", "ID", ""},
      {"ID=a\\b", "ID", "a\\b"},
      {"", "ID", ""},
  };
  // Keys are compared whole and with letter case, so "id", "ID_LIKE" and "#ID" do not answer for
  // "ID". Trimming the line also takes off the "\r" before a line break, and a backslash in a
  // value stays as written.
  for (const auto& c : cases) EXPECT_EQ(os_release_value(c.text, c.key), c.value) << c.text;
}

}  // namespace
}  // namespace qz
