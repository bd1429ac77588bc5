/*
 * Runs the manifest readers over tables of inputs, each paired with the exact result expected. Raw
 * text goes through the two document readers, a parsed JSON value through the installer-entry
 * parser, and a manifest that was read successfully through the platform selection. The describe
 * overloads flatten a result into one line, so a single string comparison covers every field they
 * print as well as outright rejection. Together the cases fix where faults count: a bad top level
 * rejects the whole document, while a bad platform entry matters only once that entry is parsed or
 * selected.
 */
#include "core/updater/manifest.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qz {
namespace {

// Installer URLs are judged against this endpoint: the cases refuse another host, and also plain
// http on this same host.
const UpdateEndpoint RELEASES{"https://releases.example.com", "releases.example.com"};
constexpr const char* URL = "https://releases.example.com/v1.2.3/Hub.dmg";

// A read manifest in one line: its version and platform keys, or "unreadable".
std::string describe(const std::optional<ManifestJson>& m) {
  if (!m) return "unreadable";
  std::string s = "version=<" + m->version + ">";
  // Each value is dumped as compact JSON, so a malformed entry such as {"dmg":{"url":5}} shows up
  // unchanged. An empty platforms object adds nothing after the version.
  for (const auto& [key, value] : m->platforms.items()) s += " " + key + "=" + value.dump();
  return s;
}

TEST(ManifestDocument, StrictAtTheTopLenientBelowThePlatformKey) {
  // "1.2.3+" is 6 bytes and the run of b adds 250, which gives exactly 256. The cases that append
  // one more b reach 257 and must fail in both the object and the array form.
  const std::string longest = "1.2.3+" + std::string(250, 'b');
  const struct {
    // An owning string, because some bodies are concatenated at run time and a pointer into such a
    // temporary would dangle.
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"version":"1.2.3","platforms":{}})", "version=<1.2.3>"},
      {" \t\r\n{\"version\":\"v1\",\"platforms\":{\"a\":1}} \n", "version=<v1> a=1"},
      {R"({"version":"1","platforms":{},"notes":["x",{"y":null}]})", "version=<1>"},
      {R"({"version":"1","platforms":{"a":1,"a":2}})", "version=<1> a=2"},
      {R"({"version":"1","platforms":{"k":{"dmg":{"url":5}}}})", R"(version=<1> k={"dmg":{"url":5}})"},
      {R"(["1",{"a":1}])", "version=<1> a=1"},
      {R"(["1"])", "unreadable"},
      {R"(["1",{},3])", "unreadable"},
      {R"({"platforms":{}})", "unreadable"},
      {R"({"version":"1"})", "unreadable"},
      {R"({"version":"1","version":"1","platforms":{}})", "unreadable"},
      {R"({"version":"1","platforms":{},"platforms":{}})", "unreadable"},
      {R"({"version":1,"platforms":{}})", "unreadable"},
      {R"({"version":"1","platforms":[]})", "unreadable"},
      {R"({"version":"1","platforms":{}} {})", "unreadable"},
      {R"({"version":"1","platforms":{}}x)", "unreadable"},
      {"\xEF\xBB\xBF{\"version\":\"1\",\"platforms\":{}}", "unreadable"},
      {"", "unreadable"},
      {"\"1\"", "unreadable"},
      // A nested "version" is no second top-level member.
      {R"({"version":"1","platforms":{"k":{"version":2}}})", R"(version=<1> k={"version":2})"},
      // A version no message may quote at any length: 256 bytes at most.
      {R"({"version":")" + longest + R"(","platforms":{}})", "version=<" + longest + ">"},
      {R"({"version":")" + longest + R"(b","platforms":{}})", "unreadable"},
      {R"([")" + longest + R"(b",{}])", "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_manifest_document(c.body)), c.want) << c.body;
}

// The array form here holds exactly one string, where the manifest's holds a version and a
// platforms object. Other members are ignored, and a leading "v" is kept in the result.
TEST(LatestDocument, VersionStringOnce) {
  const struct {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"version":"v0.4.0","notes":[1,2]})", "v0.4.0"},
      {R"( ["0.4.0"] )", "0.4.0"},
      {R"([])", std::nullopt},
      {R"(["0.4.0", 1])", std::nullopt},
      {R"({"version":"1","version":"2"})", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
      {R"({"version":4})", std::nullopt},
      {R"({"version":"1"} x)", std::nullopt},
      {R"("0.4.0")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_latest_document(c.body), c.want) << c.body;
}

// An absent field prints as "-" and a present digest inside angle brackets, so an empty digest,
// "<>", stays distinct from none.
std::string describe(const std::optional<PlatformInstaller>& i) {
  if (!i) return "none";
  std::string s = i->url;
  // The condition tests presence and not the value: a size of 0 prints as "size=0".
  s += " size=" + (i->size ? std::to_string(*i->size) : std::string("-"));
  s += " sha=" + (i->sha256 ? "<" + *i->sha256 + ">" : std::string("-"));
  return s;
}

// A faulty size or digest drops that field alone, while a faulty URL drops the entry. The digest
// is trimmed, loses a lowercase "sha256:" prefix and is then lowercased: " sha256:ABCDEF " gives
// "abcdef", but "SHA256:AB" keeps its prefix as "sha256:ab". Sizes must be unsigned 64-bit
// integers, so 18446744073709551615 passes, one more does not, and 1e3 is refused although its
// value is whole.
TEST(InstallerEntry, UrlOnTheReleaseServerRequiredSizeAndDigestOptional) {
  const std::string u = std::string("\"") + URL + "\"";
  const struct {
    std::string entry;
    std::string want;
  } cases[] = {
      {"{\"url\":" + u + ",\"size\":12,\"sha256\":\" sha256:ABCDEF \"}", std::string(URL) + " size=12 sha=<abcdef>"},
      {"{\"url\":" + u + ",\"sha256\":\"SHA256:AB\"}", std::string(URL) + " size=- sha=<sha256:ab>"},
      {"{\"url\":" + u + ",\"sha256\":\"\"}", std::string(URL) + " size=- sha=<>"},
      {"{\"url\":" + u + ",\"sha256\":7}", std::string(URL) + " size=- sha=-"},
      {"{\"url\":" + u + ",\"size\":0}", std::string(URL) + " size=0 sha=-"},
      {"{\"url\":" + u + ",\"size\":18446744073709551615}", std::string(URL) + " size=18446744073709551615 sha=-"},
      {"{\"url\":" + u + ",\"size\":18446744073709551616}", std::string(URL) + " size=- sha=-"},
      {"{\"url\":" + u + ",\"size\":12.5}", std::string(URL) + " size=- sha=-"},
      {"{\"url\":" + u + ",\"size\":1e3}", std::string(URL) + " size=- sha=-"},
      {"{\"url\":" + u + ",\"size\":-1}", std::string(URL) + " size=- sha=-"},
      {"{\"url\":" + u + ",\"size\":\"12\"}", std::string(URL) + " size=- sha=-"},
      {R"({"url":"http://releases.example.com/Hub.dmg"})", "none"},
      // Named after no file: the download would be the temporary folder itself.
      {R"({"url":"https://releases.example.com/v1/.","size":3,"sha256":"ab"})", "none"},
      {R"({"url":"https://releases.example.com/v1/%2e"})", "none"},
      {R"({"url":"https://elsewhere.example/Hub.dmg"})", "none"},
      {R"({"url":5})", "none"},
      {R"({"size":5})", "none"},
      {R"(["url"])", "none"},
  };
  for (const auto& c : cases) {
    // The parse call throws on malformed text, so each entry must be valid JSON whose fault lies
    // in its content.
    EXPECT_EQ(describe(parse_installer_entry(nlohmann::json::parse(c.entry), RELEASES)), c.want) << c.entry;
  }
}

// The package format matters for Linux alone: macOS takes its dmg even when "rpm" is given. On
// Windows the exe is refused for its http URL, so the msi is chosen. Linux has no such fallback:
// the junk rpm entry gives nothing although a usable deb sits beside it.
TEST(SelectPlatformInstaller, ThisBuildsKeyAndKindWindowsFallsBackToMsi) {
  const auto manifest = read_manifest_document(R"({"version":"1","platforms":{
      "darwin-x86_64":{"dmg":{"url":"https://releases.example.com/a.dmg"},"exe":{"url":"https://releases.example.com/a.exe"}},
      "darwin-aarch64":{"dmg":{"url":"https://releases.example.com/arm.dmg"}},
      "windows-x86_64":{"exe":{"url":"http://releases.example.com/a.exe"},"msi":{"url":"https://releases.example.com/a.msi"}},
      "linux-x86_64":{"deb":{"url":"https://releases.example.com/a.deb"},"rpm":"junk"}}})");
  // Stops the test before the dereferences below, and shows that the junk rpm value does not make
  // the document unreadable.
  ASSERT_TRUE(manifest);
  const struct {
    InstallerTarget target;
    const char* want;
  } cases[] = {
      {{OsFamily::darwin, "rpm"}, "https://releases.example.com/a.dmg"},
      {{OsFamily::windows, ""}, "https://releases.example.com/a.msi"},
      {{OsFamily::linux, "deb"}, "https://releases.example.com/a.deb"},
      {{OsFamily::linux, "rpm"}, "none"},
      {{OsFamily::linux, "appimage"}, "none"},
      {{OsFamily::none, "deb"}, "none"},
  };
  for (const auto& c : cases) {
    const auto found = select_platform_installer(*manifest, RELEASES, c.target);
    EXPECT_EQ(found ? found->url : "none", c.want) << c.target.package_format;
  }
  EXPECT_FALSE(select_platform_installer(*read_manifest_document(R"({"version":"1","platforms":{}})"), RELEASES,
                                         {OsFamily::darwin, ""}));
  // An array under the platform key passes the document reader, and only the selection turns it
  // down.
  EXPECT_FALSE(select_platform_installer(*read_manifest_document(R"({"version":"1","platforms":{"darwin-x86_64":[]}})"),
                                         RELEASES, {OsFamily::darwin, ""}));
}

}  // namespace
}  // namespace qz
