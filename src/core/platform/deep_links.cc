/*
 * Turns link text into a typed value, an event and a waiting slot entry. parse_deep_link trims the
 * text and hands it to one parser chosen by prefix; the parsers cut string views from the caller's
 * text and copy what they keep. handle_deep_link then renders the event, stores the value in the
 * slot of its kind and emits last, so a page that answers the event by consuming the slot finds it
 * filled. JSON goes through json_text, which replaces invalid UTF-8 instead of throwing.
 */
#include "core/platform/deep_links.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/text.h"

namespace qz {
namespace {

constexpr std::string_view kPairPrefix = "qzhub://pair";
constexpr std::string_view kPairPathPrefix = "qzhub://pair/";
constexpr std::array<std::string_view, 2> kAuthPrefixes = {"qzhub://auth", "qzhub-dev://auth"};
constexpr std::array<std::string_view, 4> kInstallPrefixes = {"qzhub://install/", "qzhub-dev://install/",
                                                              "qzhub://install?", "qzhub-dev://install?"};

// The text between the first "?" and the next one (or the end).
std::optional<std::string_view> query_of(std::string_view s) {
  // A "?" at the very end gives an empty query, which differs from having no query at all.
  const std::size_t start = s.find('?');
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = s.find('?', start + 1);
  return s.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

// Yields at least one piece: an empty query gives one empty view, and "a&&b" gives "a", "" and
// "b". The views point into the query's text, which must outlive them.
std::vector<std::string_view> segments(std::string_view query) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    out.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) return out;
    start = amp + 1;
  }
}

// The characters outside ASCII whose upper case is all ASCII letters; every
// other non-ASCII character stays non-ASCII in upper case.
std::optional<std::string_view> ascii_upper_of(char32_t c) {
  switch (c) {
    case 0x00DF:
      return "SS";
    case 0x0131:
      return "I";
    case 0x017F:
      return "S";
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
    case 0xFB06:
      return "ST";
    default:
      return std::nullopt;
  }
}

// The candidate trimmed and in upper case, when that is exactly six ASCII
// letters and digits. Upper-casing is Unicode's, so a few non-ASCII letters
// become ASCII ones (the dotless i becomes "I").
std::optional<std::string> pairing_code(std::string_view candidate) {
  // The loop below reads continuation bytes without a bounds check, so it depends on this
  // conversion leaving well-formed UTF-8.
  const std::string text = utf8_lossy(trim(candidate));
  std::string upper;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      upper += (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 'a' + 'A') : static_cast<char>(byte);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length and, masked, the top bits. The dotless i is C4 B1:
    // length 2, C4 & 1F = 4, then 4 << 6 | 31 = 0x131, which maps to "I".
    const std::size_t len = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t c = byte & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    const std::optional<std::string_view> mapped = ascii_upper_of(c);
    if (!mapped) return std::nullopt;
    upper += *mapped;
  }
  // The length is taken after mapping, since one character may become several: "ab12" followed by
  // U+00DF gives "AB12SS" and passes.
  if (upper.size() != 6) return std::nullopt;
  for (const char ch : upper) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'))) return std::nullopt;
  }
  return upper;
}

std::optional<DeepLink> parse_pairing(std::string_view s) {
  if (const std::optional<std::string_view> query = query_of(s)) {
    for (const std::string_view segment : segments(*query)) {
      if (!segment.starts_with("code=")) continue;
      if (std::optional<std::string> code = pairing_code(segment.substr(5))) return PairingCode{std::move(*code)};
    }
  }
  if (s.size() > kPairPrefix.size() && s.starts_with(kPairPathPrefix)) {
    std::string_view rest = s.substr(kPairPathPrefix.size());
    // Without a "?" find returns npos and the whole rest is kept. All of it must be the code, so
    // "ab12cd/" fails with seven characters.
    rest = rest.substr(0, rest.find('?'));
    if (std::optional<std::string> code = pairing_code(rest)) return PairingCode{std::move(*code)};
  }
  return std::nullopt;
}

std::optional<DeepLink> parse_auth(std::string_view s) {
  const std::optional<std::string_view> query = query_of(s);
  if (!query) return std::nullopt;
  PortalAuth auth;
  // The last non-empty occurrence of each key wins.
  for (const std::string_view segment : segments(*query)) {
    std::optional<std::string>* member = segment.starts_with("token=")   ? &auth.token
                                         : segment.starts_with("error=") ? &auth.error
                                                                         : nullptr;
    if (member == nullptr) continue;
    // Both "token=" and "error=" are six characters long, so one offset serves both; a key of
    // another length would need its own.
    const std::string_view candidate = trim(segment.substr(6));
    if (!candidate.empty()) *member = std::string(candidate);
  }
  if (!auth.token && !auth.error) return std::nullopt;
  return auth;
}

std::optional<DeepLink> parse_install(std::string_view s, std::string_view prefix) {
  const std::string_view rest = s.substr(prefix.size());
  std::string_view path = rest;
  std::optional<std::string_view> query;
  // With a "?" of its own, the rest splits there and the query runs to the end, later "?"
  // included: "notes?storeId=a?deviceId=d" names the store "a?deviceId=d".
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  } else {
    // For an "install?" prefix the first "?" lies inside the prefix, so the query is the same text
    // as the path. For "install/" there is no query here.
    query = query_of(s);
  }
  // Cut at the first "/", so "notes/v2" gives "notes", while a rest that begins with "/" gives an
  // empty slug and is refused.
  const std::string_view slug = trim(path.substr(0, path.find('/')));
  if (slug.empty()) return std::nullopt;
  InstallIntent intent{.app_slug = std::string(slug)};
  if (query) {
    // Without a non-empty storeId the intent keeps DEFAULT_STORE_ID from its member initializer.
    if (std::optional<std::string> store = query_param(*query, "storeId")) intent.store_id = std::move(*store);
    intent.device_id = query_param(*query, "deviceId");
  }
  return intent;
}

std::string json_text(const nlohmann::ordered_json& value) {
  // An indent of -1 gives compact output. The library's default error handler would throw on bytes
  // that are not UTF-8, which link text may contain.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  for (const std::string_view segment : segments(query)) {
    // The length test comes first because it makes the index key.size() valid: a bare "storeId" is
    // skipped there, and "storeIdX=1" fails at the "=".
    if (segment.size() <= key.size() || !segment.starts_with(key) || segment[key.size()] != '=') continue;
    const std::string_view value = trim(segment.substr(key.size() + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  const std::string_view s = trim(text);
  // Pairing links exist only in the release scheme; a pairing link without
  // a valid code is no other kind of link either.
  if (s.starts_with(kPairPrefix)) return parse_pairing(s);
  for (const std::string_view prefix : kAuthPrefixes) {
    if (s.starts_with(prefix)) return parse_auth(s);
  }
  for (const std::string_view prefix : kInstallPrefixes) {
    if (s.starts_with(prefix)) return parse_install(s, prefix);
  }
  return std::nullopt;
}

std::string serialize_portal_auth(const PortalAuth& auth) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these statements is the member order of
  // the payload.
  if (auth.token) json["token"] = *auth.token;
  if (auth.error) json["error"] = *auth.error;
  return json_text(json);
}

std::string serialize_install_intent(const InstallIntent& intent) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["appSlug"] = intent.app_slug;
  json["storeId"] = intent.store_id;
  if (intent.device_id) json["deviceId"] = *intent.device_id;
  return json_text(json);
}

std::pair<std::string, std::string> deep_link_event(const DeepLink& link) {
  if (const auto* pair = std::get_if<PairingCode>(&link)) {
    return {std::string(DEEP_LINK_PAIR_EVENT), json_text(pair->code)};
  }
  if (const auto* auth = std::get_if<PortalAuth>(&link)) {
    return {std::string(DEEP_LINK_AUTH_EVENT), serialize_portal_auth(*auth)};
  }
  // The other two kinds have returned, so std::get cannot throw here. A new DeepLink alternative
  // needs its own branch before this one, and likewise in handle_deep_link.
  return {std::string(DEEP_LINK_INSTALL_EVENT), serialize_install_intent(std::get<InstallIntent>(link))};
}

PendingDeepLinks& pending_deep_links() {
  // Built on the first call; C++ makes that initialisation thread-safe, so callers need no setup.
  static PendingDeepLinks pending;
  return pending;
}

void reset_pending_deep_links_for_testing() {
  PendingDeepLinks& pending = pending_deep_links();
  (void)pending.pairing_code.take();
  (void)pending.portal_auth.take();
  (void)pending.install_intent.take();
}

void handle_deep_link(std::string_view text, PendingDeepLinks& pending, const DeepLinkShell& shell) {
  std::optional<DeepLink> link = parse_deep_link(text);
  if (!link) return;
  if (shell.show_main_window) shell.show_main_window();
  // The payload must be rendered before the branches below move the strings out of the link.
  auto [event, payload] = deep_link_event(*link);
  if (auto* pair = std::get_if<PairingCode>(&*link)) {
    pending.pairing_code.put(std::move(pair->code));
  } else if (auto* auth = std::get_if<PortalAuth>(&*link)) {
    pending.portal_auth.put(std::move(*auth));
  } else {
    pending.install_intent.put(std::move(std::get<InstallIntent>(*link)));
  }
  // The value waits in its slot for a page that missed the event.
  try {
    if (shell.emit_event) shell.emit_event(event, payload);
  } catch (...) {
  }
}

}  // namespace qz
