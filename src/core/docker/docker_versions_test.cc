/*
 * Checks the version rules with tables of inputs and wanted results, each run by a loop that
 * prints the failing input. The first tests cover Semantic Versioning texts: precedence, the two
 * steps it is built from, and the strict release test. The next cover the image tag for a channel
 * and version, including the one this build's settings produce. The last cover reading Docker's
 * output and the check against a minimum. Nothing here runs Docker, and no test depends on
 * another.
 */
#include "core/docker/docker_versions.h"

#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/build_settings.h"

namespace qz {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DockerVersion. Inside the unnamed namespace below it would not be found, and a failure would
// print the raw bytes of the struct.
void PrintTo(const DockerVersion& v, std::ostream* os) { *os << v.major << '.' << v.minor << '.' << v.patch; }

namespace {

// Gives orderings a readable form in failure messages. EXPECT_EQ on two const char* compares
// pointers, not characters; that works because both sides come from this function, where an
// ordering always returns the same literal. Do not compare the result with a literal written
// elsewhere.
const char* name(std::strong_ordering o) {
  if (o < 0) return "less";
  if (o > 0) return "greater";
  return "equal";
}

// The rows go from the numeric parts to the pre-release rules and then to odd input. Several sit
// on the 32-bit limit: 4294967295 is still a number, while 4294967296 is dropped from the core, so
// "4294967296.1" is left with {1} and equals "1".
TEST(Versions, CompareOrdersByNumbersThenPrerelease) {
  using std::strong_ordering;
  const struct {
    const char* a;
    const char* b;
    strong_ordering want;
  } cases[] = {
      {"v0.3.10", "0.3.9", strong_ordering::greater},
      {"1.2", "1.2.0", strong_ordering::equal},
      {"1.2.0+build.5", "1.2.0", strong_ordering::equal},
      {"1.x.3", "1.3", strong_ordering::equal},  // a dropped part vanishes
      {"1.0.0-rc.1", "1.0.0", strong_ordering::less},
      {"1.0.0-rc.10", "1.0.0-rc.9", strong_ordering::greater},
      {"1.0.0-alpha", "1.0.0-1", strong_ordering::greater},
      {"1.0.0-alpha", "1.0.0-alpha.1", strong_ordering::less},
      {"1.0.0-Beta", "1.0.0-alpha", strong_ordering::less},  // byte order
      {"1.0.0-alpha", "1.0.0-alphabet", strong_ordering::less},
      {"1.0.0-rc.1", "1.0.0-rc.1", strong_ordering::equal},
      {"1.0.0-rc.01", "1.0.0-rc.1", strong_ordering::equal},  // numeric by value
      {"1.0.0-2.a", "1.0.0-10.a", strong_ordering::less},
      {"1.0.0-rc.4294967296", "1.0.0-rc.5", strong_ordering::greater},  // too big to be numeric
      {"1.0.0-", "1.0.0", strong_ordering::less},                       // an empty pre-release is still one
      {"1.0.0-", "1.0.0-0", strong_ordering::greater},
      {"1.0.0-rc.1+b.2", "1.0.0-rc.1+other", strong_ordering::equal},
      {"1.2.3+x-y", "1.2.3", strong_ordering::equal},  // "-" inside build metadata
      {"1.2.3-a+x-y", "1.2.3-a", strong_ordering::equal},
      {"2.0.0", "10.0.0", strong_ordering::less},
      {"1.10", "1.9.9", strong_ordering::greater},
      {"0.0.1", "", strong_ordering::greater},
      {"", "0", strong_ordering::equal},
      {"  vv1.2.3\n", "1.2.3", strong_ordering::equal},
      {" 1 . 2 . 3 ", "1.2.3", strong_ordering::equal},
      {"V1.2.3", "1.2.3", strong_ordering::greater},  // "V1" is dropped: 2.3 against 1.2.3
      {"4294967295.0", "4294967294.9", strong_ordering::greater},
      {"4294967296.1", "1", strong_ordering::equal},  // too big: dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(compare_versions(c.a, c.b)), name(c.want)) << c.a << " vs " << c.b;
    // Swapping the arguments must reverse the answer, and 0 <=> want does that: less becomes
    // greater and equal stays equal. Each row thus checks both directions and needs no mirrored
    // twin.
    EXPECT_EQ(name(compare_versions(c.b, c.a)), name(0 <=> c.want)) << c.b << " vs " << c.a;
  }
}

// The wanted lists show what is lost as well as what is kept. In "1.-2" the core ends at the "-",
// leaving "1." and so {1}; in "-1.2" it is empty from the start. The part "02" is read by value as
// 2, although is_release_version would refuse it.
TEST(Versions, NumbersKeepOnlyThirtyTwoBitParts) {
  const struct {
    const char* v;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v1.2.3-rc.1+b.7", {1, 2, 3}},
      {"1.x.3", {1, 3}},
      {" 1 . 02 .3", {1, 2, 3}},
      {"4294967295.4294967296.7", {4294967295u, 7}},
      {"1..2", {1, 2}},
      {"1.2+3.4", {1, 2}},
      {"1.-2", {1}},
      {"-1.2", {}},
      {"", {}},
      {"V1.2", {2}},
      {"1.\u0663", {1}},  // only ASCII digits count
  };
  for (const auto& c : cases) EXPECT_EQ(version_numbers(c.v), c.want) << c.v;
}

// An empty string and nullopt are different results here: "1.2.3-" has a pre-release that is
// empty, "1.2.3" has none. compare_versions relies on this to rank the first below the second.
// Only the first "-" splits, so "a-b" stays whole.
TEST(Versions, PrereleaseIsTextAfterFirstDashBeforeBuildMetadata) {
  const struct {
    const char* v;
    std::optional<std::string> want;
  } cases[] = {
      {"1.2.3", std::nullopt},     {"1.2.3-rc.1", "rc.1"}, {"v1.2.3-a-b+c-d", "a-b"}, {"1.2.3-", ""},
      {"1.2.3+b-1", std::nullopt}, {" 1.2.3-rc \t", "rc"}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_prerelease(c.v), c.want) << c.v;
}

// The accepted rows include white space beyond ASCII, which trimming removes at the ends, whereas
// the space inside "1. 2.3" is refused. The pairs "1.2.3-0a" and "1.2.3-00" show that the
// leading-zero rule binds identifiers made of digits alone. "1.2.3--" passes because "-" is itself
// a valid identifier.
TEST(Versions, ReleaseVersionIsStrictMajorMinorPatch) {
  const struct {
    const char* v;
    bool want;
  } cases[] = {
      {"v1.2.3", true},
      {" 1.2.3 ", true},
      {"vv1.2.3", true},
      {"\u00a01.2.3\u3000", true},
      {"1.2.3-rc.1", true},
      {"1.2.3-x-y.7", true},
      {"0.0.0", true},
      {"1.2.3-0", true},
      {"1.2.3-0a", true},
      {"1.2.3--", true},
      {"10.20.30-RC.1", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-rc.01", false},
      {"1.2.3-00", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3-rc.", false},
      {"1.2.3+b", false},
      {"1.2.3-rc+b", false},
      {"V1.2.3", false},
      {"1.2.x", false},
      {"1..3", false},
      {"+1.2.3", false},
      {"1.2.3-rc_1", false},
      {"1.2.3-\u00e9", false},
      {"1. 2.3", false},
      {"", false},
      {"v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_release_version(c.v), c.want) << c.v;
}

// Twenty nines exceed 64 bits and still pass, because the check looks at characters and never
// converts them.
TEST(Versions, NumericIdentifierIsDigitsWithoutLeadingZero) {
  const struct {
    const char* s;
    bool want;
  } cases[] = {
      {"0", true},   {"7", true},   {"10", true},  {"99999999999999999999", true},
      {"01", false}, {"00", false}, {"", false},   {"+1", false},
      {"1a", false}, {" 1", false}, {"-1", false}, {"\u0663", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_numeric_identifier(c.s), c.want) << c.s;
}

TEST(DockerImage, ChannelNamesAreExactLowerCase) {
  for (const char* s : {"dev", "latest", "staging"}) EXPECT_TRUE(is_channel_name(s)) << s;
  // "production" belongs here because it is a channel that image_ref_for_channel knows but not a
  // tag it gives.
  for (const char* s : {"production", "Dev", "LATEST", " staging", "staging\n", "", "nightly"}) {
    EXPECT_FALSE(is_channel_name(s)) << s;
  }
}

// The version matters for "production" alone; the other rows pass one to show it is ignored. "
// production" gets "dev" because this function does not trim the channel, and the channel "latest"
// gets "dev" too.
TEST(DockerImage, TagFollowsChannelAndVersion) {
  const std::string repo(HUB_IMAGE_REPOSITORY);
  const std::optional<std::string_view> none;
  const struct {
    std::optional<std::string_view> channel, version;
    const char* tag;
  } cases[] = {
      {"production", "v0.3.9", "0.3.9"},
      {"production", " vv1.2.3-rc.1 ", "1.2.3-rc.1"},
      {"production", "1.2.3", "1.2.3"},
      {"production", "nightly", "latest"},
      {"production", "1.2", "latest"},
      {"production", "1.2.3+b", "latest"},
      {"production", "", "latest"},
      {"production", none, "latest"},
      {"staging", "v0.3.9", "staging"},
      {"staging", none, "staging"},
      {"Production", "v0.3.9", "dev"},
      {" production", "v0.3.9", "dev"},
      {"dev", "v0.3.9", "dev"},
      {"latest", "v0.3.9", "dev"},
      {"", "v0.3.9", "dev"},
      {none, "v0.3.9", "dev"},
      {none, none, "dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_ref_for_channel(c.channel, c.version), repo + ":" + c.tag)
        << c.channel.value_or("<none>") << " / " << c.version.value_or("<none>");
  }
}

TEST(DockerImage, DefaultIsThisBuildsReleaseTag) {
  // This holds only while the build settings name the production channel and version 0.3.9, so a
  // change to either needs a new value here.
  EXPECT_EQ(default_hub_image(), std::string(HUB_IMAGE_REPOSITORY) + ":0.3.9");
}

TEST(DockerVersionParse, TakesFirstTwoOrThreeNumberGroups) {
  // The largest 64-bit value, 2^64 - 1. The rows ending in 616 are one higher and must give
  // nothing in each of the three positions.
  constexpr std::uint64_t kMax = 18446744073709551615u;
  const struct {
    std::string text;
    std::optional<DockerVersion> want;
  } cases[] = {
      {"Docker Compose version v2.33.1-desktop.1", DockerVersion{2, 33, 1}},
      {"28.0", DockerVersion{28, 0, 0}},
      {"28.3.2\n", DockerVersion{28, 3, 2}},
      {"Docker version 27.5.1, build 9f9e405", DockerVersion{27, 5, 1}},
      {"1.2.3.4", DockerVersion{1, 2, 3}},
      {"1..2.3", DockerVersion{2, 3, 0}},
      {"v2.33.", DockerVersion{2, 33, 0}},
      {"x9.8y", DockerVersion{9, 8, 0}},
      {"007.010.0", DockerVersion{7, 10, 0}},
      {"18446744073709551615.18446744073709551615.18446744073709551615", DockerVersion{kMax, kMax, kMax}},
      {"18446744073709551616.0", std::nullopt},
      {"1.18446744073709551616", std::nullopt},
      {"1.2.18446744073709551616", std::nullopt},
      {"version 7", std::nullopt},
      {"1. 2", std::nullopt},
      {"\u0662.\u0663", std::nullopt},  // only ASCII digits count
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_docker_version(c.text), c.want) << c.text;
}

// A scan that went back over the text at each position would not finish
// these within the test's time limit.
TEST(DockerVersionParse, HugeInputIsQuick) {
  // The match takes all 10485760 digits as the major number, which cannot fit 64 bits, so the
  // answer is nothing.
  EXPECT_EQ(parse_docker_version(std::string(10u << 20, '1') + ".2"), std::nullopt);
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(parse_docker_version(std::string(10u << 20, '.') + "3.4"), (DockerVersion{3, 4, 0}));
}

TEST(DockerVersionGate, ReportsOnlyOlderReadableVersions) {
  const std::optional<std::string_view> none;
  const struct {
    std::optional<std::string_view> version;
    DockerVersion minimum;
    std::optional<std::string> want;
  } cases[] = {
      {"v2.32.9", MIN_DOCKER_COMPOSE, "2.32.9"},
      {"vv2.0", MIN_DOCKER_COMPOSE, "2.0"},
      {"2.33.0", MIN_DOCKER_COMPOSE, std::nullopt},
      {"2.33", MIN_DOCKER_COMPOSE, std::nullopt},
      {"2.40", MIN_DOCKER_COMPOSE, std::nullopt},
      {"10.0.0", MIN_DOCKER_COMPOSE, std::nullopt},
      {"1.99.99", MIN_DOCKER_COMPOSE, "1.99.99"},
      {"Docker Compose version v2.29.1", MIN_DOCKER_COMPOSE, "Docker Compose version v2.29.1"},
      {"no digits here", MIN_DOCKER_COMPOSE, std::nullopt},
      {"", MIN_DOCKER_COMPOSE, std::nullopt},
      {none, MIN_DOCKER_COMPOSE, std::nullopt},
      {"27.5.1", MIN_DOCKER_ENGINE, "27.5.1"},
      {"27.99999999999", MIN_DOCKER_ENGINE, "27.99999999999"},
      {"28.0.0-rc.1", MIN_DOCKER_ENGINE, std::nullopt},
      {"28.0.0", MIN_DOCKER_ENGINE, std::nullopt},
      {"18446744073709551616.0", MIN_DOCKER_ENGINE, std::nullopt},
      {"2.33.0", DockerVersion{2, 33, 1}, "2.33.0"},
      {"2.33.1", DockerVersion{2, 33, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_below(c.version, c.minimum), c.want) << c.version.value_or("<none>");
  }
}

}  // namespace
}  // namespace qz
