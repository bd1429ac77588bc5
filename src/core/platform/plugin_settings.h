// The build, packaging and service sections of the built-in configuration.
//
// Constants only. At run time two values matter: the start page comes from
// a folder (so the window serves it from the executable, never from the
// development server), and the deep-link service claims the two schemes.
// The rest is what packaging reads; the program never acts on it. Pure
// functions: callable from any thread.
//
// plugin_settings is this module's own step, declared here only so that its
// tests reach it alone.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/platform/build_settings.h"

namespace qz {

// The URL schemes the application claims, in this order. The Linux desktop
// entry (packaging/quorvel-hub.desktop) registers the same two.
inline constexpr std::array<std::string_view, 2> DEEP_LINK_SCHEMES = {"qzhub", "qzhub-dev"};

struct BuildSection {
  // A folder, relative to the packaging folder: the start page is compiled
  // into the executable from it. A web address here would make the window
  // load its pages from that address instead.
  std::string_view start_page_sources = "../bootstrap";
  // Parsed when the application context is built; never loaded by the
  // delivered application.
  std::string_view dev_server_url = START_PAGE_DEV_SERVER_URL;
};

struct BundleSection {
  // Relative to the packaging folder, in the package's order: the first is
  // the window's default icon. The macOS and Windows files are named for
  // those packages, which this build does not make.
  std::array<std::string_view, 7> icons = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
                                           "icons/128x128@2x.png", "icons/icon.png",  "icons/icon.icns",
                                           "icons/icon.ico"};
  std::string_view macos_minimum_system_version = "10.13";
  bool macos_hardened_runtime = true;
  struct {
    int width = 660, height = 400;
    int app_x = 180, app_y = 170;
    int applications_link_x = 480, applications_link_y = 170;
  } disk_image;
  std::string_view rpm_release = "1";
  std::uint32_t rpm_epoch = 0;
  std::string_view ios_minimum_system_version = "15.0";
  std::uint32_t android_minimum_sdk = 24;
};

// The package information the application carries. The window answers its
// name and version to pages ("plugin:app|name", "plugin:app|version"); the
// Linux desktop entry (packaging/quorvel-hub.desktop) repeats the name and
// the description for menus and launchers. Nothing on Linux shows the
// authors or the source package's name.
struct PackageInfo {
  std::string_view name;
  std::string_view version;  // Semantic Versioning, without the "v"
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;  // the source package the executable is built from
};
inline constexpr PackageInfo PACKAGE_INFO{
    .name = "Quorvel Hub",
    .version = RELEASE_VERSION.substr(1),
    .authors = "Tarvex",
    .description = "Desktop app for managing and accessing the Tarvex Hub",
    .package_name = "qz-os-hub-desktop",
};

inline constexpr BuildSection BUILD_SECTION{};
inline constexpr BundleSection BUNDLE_SECTION{};

// The window shell's service configuration, by service name: only the
// deep-link service has an entry; every other service runs with its
// built-in behaviour.
nlohmann::ordered_json plugin_settings();

}  // namespace qz
