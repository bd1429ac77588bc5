// Values fixed when the executable is built: version, release channel, names
// and addresses the product leaves to the build. One place, so that nothing
// else spells them.
#pragma once

#include <string_view>

#include "core/platform/build_config.h"

namespace qz {

// This build's version, with its leading "v". The version line, the usage
// text and the release tags all derive from it.
inline constexpr std::string_view RELEASE_VERSION = "v0.3.9";
inline constexpr std::string_view RELEASE_CHANNEL = "production";

inline constexpr std::string_view PROGRAM_NAME = "quorvel-hub";

// The name under which the Hub's containers reach the host computer: the
// compose file maps it to Docker's host gateway, and the inference runners'
// endpoints hand it to the containers.
inline constexpr std::string_view HOST_GATEWAY_NAME = "host.docker.internal";

// Registry host in front of the Hub image repository ("tarvex/qz-hub").
// Test builds point it at a loopback registry.
inline constexpr std::string_view HUB_IMAGE_REGISTRY = QZ_HUB_IMAGE_REGISTRY;
inline constexpr std::string_view HUB_IMAGE_REPOSITORY = QZ_HUB_IMAGE_REGISTRY "/tarvex/qz-hub";

// The command-line documentation page named on the last line of --help.
inline constexpr std::string_view CLI_DOCS_URL = QZ_DOCS_URL;

// Where error reports go when neither the stack's environment file nor the
// process environment names a DSN. Empty in builds that report nothing by
// default.
inline constexpr std::string_view ERROR_REPORTING_DSN = QZ_ERROR_REPORTING_DSN;

// Reported releases read "<prefix>@<version>".
inline constexpr std::string_view ERROR_REPORTING_RELEASE_PREFIX = QZ_ERROR_REPORTING_RELEASE_PREFIX;

// Hosts of the production and development Portal, which error reports tell
// apart from any other Portal the Hub was pointed at.
inline constexpr std::string_view PORTAL_HOST_PRODUCTION = QZ_PORTAL_HOST_PRODUCTION;
inline constexpr std::string_view PORTAL_HOST_DEVELOPMENT = QZ_PORTAL_HOST_DEVELOPMENT;

// The Portal the Hub talks to unless the user's override file names another
// (an https origin, no trailing slash), and the origin the refusal of an
// override that is not a URL quotes as an example.
inline constexpr std::string_view PORTAL_URL = QZ_PORTAL_URL;
inline constexpr std::string_view PORTAL_URL_EXAMPLE = QZ_PORTAL_URL_EXAMPLE;

// Names whose pages may call the window's native commands: the maker's
// company domain and its hosted-services domain (both over https only, with
// their subdomains), and the Hub's two-label name on the local network (any
// scheme, with the names under it).
inline constexpr std::string_view MAKER_COMPANY_DOMAIN = QZ_MAKER_COMPANY_DOMAIN;
inline constexpr std::string_view MAKER_SERVICES_DOMAIN = QZ_MAKER_SERVICES_DOMAIN;
inline constexpr std::string_view HUB_LAN_NAME = QZ_HUB_LAN_NAME;

// The desktop release server the updater reads latest.json, the manifests
// and the installers from: a host, optionally with ":port", always over
// https. Test builds point it at the loopback fixture. No environment
// variable can move it: an update installs what this server names.
inline constexpr std::string_view RELEASE_SERVER = QZ_RELEASE_SERVER;

// A PEM file of trust anchors the updater accepts besides the system store
// (test builds: the fixture's own authority); empty for the system store alone.
inline constexpr std::string_view RELEASE_CA_BUNDLE = QZ_RELEASE_CA_BUNDLE;

// The web page listing the desktop releases, without a trailing "/";
// "/tag/v<version>" appended addresses one release.
inline constexpr std::string_view RELEASES_PAGE_URL = QZ_RELEASES_PAGE_URL;

// The 16 ASCII characters in front of the Hub's nonce in the message the
// desktop sign-in proof signs; the Hub holds the same text.
inline constexpr std::string_view SIGN_IN_WAIT_TAG = QZ_SIGN_IN_WAIT_TAG;
static_assert(SIGN_IN_WAIT_TAG.size() == 16);

// The application's identifier: the name of its own folder in the user's
// configuration folder.
inline constexpr std::string_view APP_IDENTIFIER = "zorvane.app.hub";

// The window's own pages come from the executable under this scheme with the
// host "localhost"; it is not one of the deep-link schemes, so a link opened
// from outside can never address the start page.
inline constexpr std::string_view ASSET_SCHEME = "qzapp";
inline constexpr std::string_view ASSET_ORIGIN = "qzapp://localhost";

// Where the start page is served from while it is being developed; the
// delivered application never loads it.
inline constexpr std::string_view START_PAGE_DEV_SERVER_URL = "http://localhost:5005/";

// Download addresses of the host installers, written into their bash
// scripts between double quotes (the build refuses `"`, `\`, `$` and the
// backquote in them). Test builds point them at the loopback HTTPS fixture.
inline constexpr std::string_view DOCKER_DESKTOP_DMG_URL = QZ_DOCKER_DESKTOP_DMG_URL;
inline constexpr std::string_view COLIMA_DOWNLOAD_URL = QZ_COLIMA_DOWNLOAD_URL;
inline constexpr std::string_view LIMA_LATEST_API_URL = QZ_LIMA_LATEST_API_URL;
inline constexpr std::string_view LIMA_DOWNLOAD_URL = QZ_LIMA_DOWNLOAD_URL;
inline constexpr std::string_view DOCKER_STATIC_URL = QZ_DOCKER_STATIC_URL;
// The Ollama application's macOS archive, a zip file holding Ollama.app.
inline constexpr std::string_view OLLAMA_ARCHIVE_URL = QZ_OLLAMA_ARCHIVE_URL;

}  // namespace qz
