// Version rules shared across the Hub: the precedence of two version texts,
// the strict test for a release version, the Hub image that belongs to a
// release channel, and the minimum Docker Engine and Compose versions the
// stack needs.
//
// Version texts follow Semantic Versioning 2.0.0 with a few relaxations that
// real inputs need: surrounding white space and any number of leading
// lower-case "v" are ignored ("vv1.2.3" is "1.2.3", "V1.2.3" is not), and
// missing parts count as 0. All functions are pure and never fail; what
// cannot be read yields nothing or is left out.
//
// version_numbers, split_prerelease and is_numeric_identifier are this module's
// own steps, declared here only so that its tests reach them alone.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// The numeric parts of the version core (the text before the first "-" or
// "+"), split at "." and trimmed. Parts that are not unsigned 32-bit decimal
// numbers (ASCII digits, at most one leading "+") are dropped rather than read
// as 0, so "1.x.3" gives {1, 3}.
std::vector<std::uint32_t> version_numbers(std::string_view v);

// The pre-release: after build metadata ("+...") is cut off, the text after
// the first "-", possibly empty; nothing when there is no "-".
std::optional<std::string> split_prerelease(std::string_view v);

// The precedence of `a` against `b`. The numeric parts compare first, a
// missing part counting as 0 ("1.2" equals "1.2.0"). On a tie a version
// without pre-release ranks above one with it; two pre-releases compare
// identifier by identifier: numbers by value, numbers below other
// identifiers, other identifiers by their bytes, a shorter list first. Build
// metadata never counts.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Strictly MAJOR.MINOR.PATCH with an optional pre-release of non-empty
// identifiers (numeric ones without leading zeros, others of ASCII letters,
// digits and "-") and no build metadata.
bool is_release_version(std::string_view v);

// Build metadata (the text after "+"): dot-separated identifiers, each
// non-empty and of ASCII letters, digits and "-" alone; leading zeros are
// allowed, unlike in a pre-release.
bool is_build_metadata(std::string_view s);

// Non-empty ASCII digits, with no leading "0" unless it is the only one.
bool is_numeric_identifier(std::string_view s);

// Exactly "dev", "latest" or "staging".
bool is_channel_name(std::string_view s);

// The Hub image for a release channel: HUB_IMAGE_REPOSITORY + ":" + tag. The
// tag is "staging" for the channel "staging"; for "production" it is the
// given version (trimmed, leading "v" removed) when that is a release
// version, else "latest"; any other channel, or none, gets "dev". Channels
// are matched exactly, so "Production" gets "dev".
std::string image_ref_for_channel(std::optional<std::string_view> channel, std::optional<std::string_view> version);

// The Hub image of this build's channel and version.
std::string default_hub_image();

// A Docker Engine or Compose version as the stack's gates compare it.
struct DockerVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const DockerVersion&, const DockerVersion&) = default;
};

// An older engine only draws a warning; an older Compose stops the start.
inline constexpr DockerVersion MIN_DOCKER_ENGINE{28, 0, 0};
inline constexpr DockerVersion MIN_DOCKER_COMPOSE{2, 33, 0};

// Where a Linux user gets an engine and a Compose plugin the start accepts.
// Distributions often ship older ones (Debian 12's "docker.io" has no
// Compose plugin and its "docker-compose" is Compose v1, which has no
// `docker compose`), so no install command is given: the packages that
// carry Docker's name may be the refused ones. The start page's Linux view,
// the installers' Linux answers and the start's Compose refusals all say it.
inline constexpr std::string_view LINUX_DOCKER_PACKAGES_ADVICE =
    "Where your distribution's own packages are older (as on Debian 12 and current Ubuntu LTS releases), install "
    "Docker Engine and its Compose plugin from Docker's own packages for your distribution, as Docker's install "
    "guide for it describes.";

// Two or three dot-separated groups of decimal digits, found anywhere in the
// text: Docker prints versions inside prose ("Docker Compose version
// v2.33.1-desktop.1").
inline constexpr std::string_view DOCKER_VERSION_PATTERN = R"(([0-9]+)\.([0-9]+)(?:\.([0-9]+))?)";

// The first match of DOCKER_VERSION_PATTERN; a missing third group is 0.
// Nothing when there is no match or a group does not fit 64 bits.
std::optional<DockerVersion> parse_docker_version(std::string_view text);

// The version text, without its leading "v" characters, when it reads as a
// version older than `minimum`; nothing when it is absent, unreadable, or
// not older.
std::optional<std::string> version_below(std::optional<std::string_view> version, const DockerVersion& minimum);

}  // namespace qz
