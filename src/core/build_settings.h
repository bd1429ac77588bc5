// Values fixed when the executable is built: version, release channel, names
// and addresses the product leaves to the build. One place, so that nothing
// else spells them.
#pragma once

#include <string_view>

#include "core/build_config.h"

namespace qz {

// This build's version, with its leading "v". The version line, the usage
// text and the release tags all derive from it.
inline constexpr std::string_view RELEASE_VERSION = "v0.3.9";
inline constexpr std::string_view RELEASE_CHANNEL = "production";

inline constexpr std::string_view PROGRAM_NAME = "quorvel-hub";

// Registry host in front of the Hub image repository ("tarvex/qz-hub").
// Test builds point it at a loopback registry.
inline constexpr std::string_view HUB_IMAGE_REGISTRY = QZ_HUB_IMAGE_REGISTRY;
inline constexpr std::string_view HUB_IMAGE_REPOSITORY = QZ_HUB_IMAGE_REGISTRY "/tarvex/qz-hub";

// The command-line documentation page named on the last line of --help.
inline constexpr std::string_view CLI_DOCS_URL = QZ_DOCS_URL;

}  // namespace qz
