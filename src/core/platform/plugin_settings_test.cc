/*
 * Holds the compiled constants to the files that must agree with them. The tests read the desktop
 * entry, the icons and CMakeLists.txt under QZ_SOURCE_DIR at run time, so a change to a scheme, an
 * icon or the package's name, description or version has to be made on both sides. The icon tests
 * take the bytes from read_file and decode the PNG header with big_endian, after checking that the
 * file is long enough.
 */
#include "core/platform/plugin_settings.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/app_icons.h"
#include "core/util/web_url.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which then fails the caller's own checks.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PluginSettings, OnlyTheDeepLinkServiceIsConfigured) {
  // Compared as text, so the order of keys and schemes counts too.
  EXPECT_EQ(plugin_settings().dump(), R"({"deep-link":{"desktop":{"schemes":["qzhub","qzhub-dev"]},"mobile":[]}})");
}

// The desktop entry is what makes the system route both schemes to the
// program; it must claim exactly the schemes the program handles.
TEST(PluginSettings, DesktopEntryRegistersTheDeepLinkSchemes) {
  const std::string entry = read_file(fs::path(QZ_SOURCE_DIR) / "packaging/quorvel-hub.desktop");
  ASSERT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
  // The newlines at both ends pin the whole line, so an extra, missing or reordered scheme fails.
  // The two schemes give "MimeType=x-scheme-handler/qzhub;x-scheme-handler/qzhub-dev;".
  std::string want = "\nMimeType=";
  for (std::string_view s : DEEP_LINK_SCHEMES) want += "x-scheme-handler/" + std::string(s) + ";";
  EXPECT_NE(entry.find(want + "\n"), std::string::npos) << entry;
  // The link reaches the program as its argument.
  EXPECT_NE(entry.find("\nExec=quorvel-hub %u\n"), std::string::npos) << entry;
}

// Most significant byte first, as PNG stores its numbers: 00 00 01 00 gives 256. The caller must
// make sure that at + 3 is inside the string. The step through unsigned char keeps bytes from 0x80
// up from being sign-extended over the higher bits.
std::uint32_t big_endian(const std::string& b, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

TEST(PluginSettings, PackageIconsAreRgbaPngsOfTheirSizes) {
  // Matched by index with the first five icons; "128x128@2x" is the 256 pixel one.
  const std::vector<std::uint32_t> sizes = {32, 64, 128, 256, 512};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string png = read_file(fs::path(QZ_SOURCE_DIR) / "packaging" / BUNDLE_SECTION.icons[i]);
    // The 8 byte signature plus the 25 byte IHDR chunk make 33, so the reads below, up to offset
    // 25, stay in range.
    ASSERT_GE(png.size(), 33u) << BUNDLE_SECTION.icons[i];
    // The length 16 is given because the literal holds zero bytes, which would otherwise end it
    // early.
    EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16)) << BUNDLE_SECTION.icons[i];
    EXPECT_EQ(big_endian(png, 16), sizes[i]) << BUNDLE_SECTION.icons[i];
    EXPECT_EQ(big_endian(png, 20), sizes[i]) << BUNDLE_SECTION.icons[i];
    EXPECT_EQ(png[24], 8) << "bit depth of " << BUNDLE_SECTION.icons[i];
    EXPECT_EQ(png[25], 6) << "colour type (RGBA) of " << BUNDLE_SECTION.icons[i];
  }
  EXPECT_EQ(BUNDLE_SECTION.icons[5], "icons/icon.icns");
  EXPECT_EQ(BUNDLE_SECTION.icons[6], "icons/icon.ico");
}

// The window's default icon is the package's first icon and the tray's
// built-in image its 64 x 64 one, byte for byte as the package holds them.
TEST(PluginSettings, TheExecutableCarriesThePackagesIconsForTheWindowAndTheTray) {
  const struct {
    const char* why;
    std::string_view carried;
    std::string_view file;
    std::uint32_t size;
  } cases[] = {
      {"window icon", default_window_icon_png(), BUNDLE_SECTION.icons[0], 32},
      {"tray image", embedded_tray_icon_png(), "icons/64x64.png", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string png = read_file(fs::path(QZ_SOURCE_DIR) / "packaging" / c.file);
    ASSERT_GE(png.size(), 33u);
    EXPECT_TRUE(std::string_view(png) == c.carried) << "the executable carries " << c.carried.size() << " bytes";
    EXPECT_EQ(big_endian(png, 16), c.size);
    EXPECT_EQ(big_endian(png, 20), c.size);
  }
}

// Menus and launchers show the desktop entry's name and comment: they must
// say what the application's package information says.
TEST(PluginSettings, TheDesktopEntryRepeatsThePackageInformation) {
  const std::string entry = read_file(fs::path(QZ_SOURCE_DIR) / "packaging/quorvel-hub.desktop");
  EXPECT_NE(entry.find("\nName=" + std::string(PACKAGE_INFO.name) + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nComment=" + std::string(PACKAGE_INFO.description) + "\n"), std::string::npos) << entry;
  // The version is RELEASE_VERSION without its first character, so this fails only when that
  // character is not "v".
  EXPECT_EQ("v" + std::string(PACKAGE_INFO.version), RELEASE_VERSION);
  const std::string project = read_file(fs::path(QZ_SOURCE_DIR) / "CMakeLists.txt");
  // The blank after the version keeps a longer one from matching, as 1.2 would match 1.2.3.
  EXPECT_NE(project.find("project(quorvel_hub VERSION " + std::string(PACKAGE_INFO.version) + " "), std::string::npos);
}

TEST(PluginSettings, DevelopmentServerIsALoopbackAddress) {
  const std::optional<WebUrl> url = parse_web_url(BUILD_SECTION.dev_server_url);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin(), "http://localhost:5005");
  EXPECT_EQ(url->path, "/");
  EXPECT_FALSE(BUILD_SECTION.start_page_sources.find("://") != std::string_view::npos);
}

}  // namespace
}  // namespace qz
