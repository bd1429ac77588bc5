/*
 * Reads versions along two separate paths. The first takes Semantic Versioning texts: they are
 * normalized, then split into numeric parts and pre-release, which compare_versions weighs in that
 * order, while is_release_version judges the text itself and converts nothing. The second takes
 * Docker's own output, finds a version inside it by pattern and compares it as a DockerVersion of
 * 64-bit parts. The image functions use the strict test to decide whether a version may serve as a
 * tag. Apart from the pattern object, built once and then only read, no state is kept.
 */
#include "core/docker/docker_versions.h"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "core/platform/build_settings.h"
#include "core/util/text.h"

namespace qz {
namespace {

// An empty text or one of "v" alone has no other character to start from; substr at npos would
// throw, so it gives an empty view.
std::string_view strip_leading_v(std::string_view s) {
  const std::size_t n = s.find_first_not_of('v');
  return n == std::string_view::npos ? std::string_view() : s.substr(n);
}

// Trimming comes first, since a leading space would hide the "v" from strip_leading_v.
std::string_view normalize(std::string_view v) { return strip_leading_v(trim(v)); }

// An unsigned decimal number of ASCII digits with at most one leading "+",
// nothing when it does not fit T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T value = 0;
  // from_chars takes no sign for unsigned types and reports overflow, so the
  // whole text must be consumed without error.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses "3a", from which from_chars reads 3 without error.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A number too big for 32 bits counts as text here, so "4294967296" ranks above "5" by the rule
// for mixed kinds, not by value.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = parse_unsigned<std::uint32_t>(a);
  const auto nb = parse_unsigned<std::uint32_t>(b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a <=> b;  // bytes as unsigned, a proper prefix first
}

std::strong_ordering compare_prereleases(std::string_view a, std::string_view b) {
  const auto ia = split(a, '.');
  const auto ib = split(b, '.');
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (const auto c = compare_identifiers(ia[i], ib[i]); c != 0) return c;
  }
  return ia.size() <=> ib.size();
}

bool is_prerelease_identifier(std::string_view s) {
  if (s.empty()) return false;
  // Digits alone must pass the leading-zero rule, so "00" is refused, while "0a" goes to the next
  // line and passes.
  if (std::all_of(s.begin(), s.end(), is_ascii_digit)) return is_numeric_identifier(s);
  return std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

const RE2& docker_version_re() {
  // Built on first use; C++ guarantees one construction even under
  // concurrent first calls, and RE2 matching is safe to share.
  static const RE2 re{re2::StringPiece(DOCKER_VERSION_PATTERN)};
  return re;
}

}  // namespace

std::vector<std::uint32_t> version_numbers(std::string_view v) {
  const std::string_view n = normalize(v);
  const std::string_view core = n.substr(0, n.find_first_of("-+"));
  std::vector<std::uint32_t> numbers;
  for (const std::string_view piece : split(core, '.')) {
    // Dropping a part moves later ones forward: "V1.2.3" gives {2, 3} and so ranks above "1.2.3".
    if (const auto value = parse_unsigned<std::uint32_t>(trim(piece))) numbers.push_back(*value);
  }
  return numbers;
}

std::optional<std::string> split_prerelease(std::string_view v) {
  std::string_view n = normalize(v);
  // Build metadata may contain "-", so it goes first; otherwise "1.2.3+x-y" would seem to have the
  // pre-release "y".
  n = n.substr(0, n.find('+'));
  const std::size_t dash = n.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return std::string(n.substr(dash + 1));
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto na = version_numbers(a);
  const auto nb = version_numbers(b);
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    const std::uint32_t x = i < na.size() ? na[i] : 0;
    const std::uint32_t y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x <=> y;
  }
  const auto pa = split_prerelease(a);
  const auto pb = split_prerelease(b);
  if (!pa && !pb) return std::strong_ordering::equal;
  if (!pa) return std::strong_ordering::greater;
  if (!pb) return std::strong_ordering::less;
  return compare_prereleases(*pa, *pb);
}

bool is_release_version(std::string_view v) {
  const std::string_view n = normalize(v);
  if (n.find('+') != std::string_view::npos) return false;
  const std::size_t dash = n.find('-');
  // Parts are not trimmed, so "1. 2.3" fails here although version_numbers reads it.
  const auto core = split(n.substr(0, dash), '.');
  if (core.size() != 3 || !std::all_of(core.begin(), core.end(), is_numeric_identifier)) return false;
  if (dash == std::string_view::npos) return true;
  const auto pre = split(n.substr(dash + 1), '.');
  return std::all_of(pre.begin(), pre.end(), is_prerelease_identifier);
}

bool is_build_metadata(std::string_view s) {
  const auto ids = split(s, '.');
  return std::all_of(ids.begin(), ids.end(), [](std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
  });
}

bool is_numeric_identifier(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit)) return false;
  return s.size() == 1 || s.front() != '0';
}

// These are the fixed tags image_ref_for_channel can give, not the channels it takes: "production"
// is refused here.
bool is_channel_name(std::string_view s) { return s == "dev" || s == "latest" || s == "staging"; }

std::string image_ref_for_channel(std::optional<std::string_view> channel, std::optional<std::string_view> version) {
  std::string_view tag = "dev";
  // An absent channel equals no text, so it falls through to "dev".
  if (channel == "staging") {
    tag = "staging";
  } else if (channel == "production") {
    tag = "latest";
    if (version) {
      const std::string_view v = strip_leading_v(trim(*version));
      if (is_release_version(v)) tag = v;
    }
  }
  std::string ref(HUB_IMAGE_REPOSITORY);
  ref += ':';
  ref += tag;
  return ref;
}

std::string default_hub_image() {
  const std::string_view version = trim(RELEASE_VERSION);
  // The channel is trimmed here because image_ref_for_channel matches it exactly.
  return image_ref_for_channel(trim(RELEASE_CHANNEL),
                               version.empty() ? std::nullopt : std::optional<std::string_view>(version));
}

std::optional<DockerVersion> parse_docker_version(std::string_view text) {
  re2::StringPiece g1, g2, g3;
  // The groups are views into text, and the leftmost match decides: "1..2.3" gives 2.3.0. If a
  // part of that match overflows, no later match is tried.
  if (!RE2::PartialMatch(re2::StringPiece(text), docker_version_re(), &g1, &g2, &g3)) return std::nullopt;
  const auto major = parse_unsigned<std::uint64_t>(std::string_view(g1));
  const auto minor = parse_unsigned<std::uint64_t>(std::string_view(g2));
  // The third group only ever matches digits, so empty means it is absent.
  const auto patch = g3.empty() ? std::optional<std::uint64_t>(0) : parse_unsigned<std::uint64_t>(std::string_view(g3));
  if (!major || !minor || !patch) return std::nullopt;
  return DockerVersion{*major, *minor, *patch};
}

std::optional<std::string> version_below(std::optional<std::string_view> version, const DockerVersion& minimum) {
  if (!version) return std::nullopt;
  const auto parsed = parse_docker_version(*version);
  // Parts compare from major to patch, so 27.99999999999 is below 28.0.0. Suffixes are not seen:
  // "28.0.0-rc.1" counts as 28.0.0 and is not below it.
  if (!parsed || *parsed >= minimum) return std::nullopt;
  // The caller's text is returned, not the parsed numbers, so prose around the version stays.
  return std::string(strip_leading_v(*version));
}

}  // namespace qz
