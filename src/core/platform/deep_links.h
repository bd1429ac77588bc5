// Deep links: "qzhub://" (release) and "qzhub-dev://" (development) links
// that reach the application as command-line arguments, of the first launch
// or of a later one that the single instance hands over. Three kinds are
// recognised: a pairing link with a six-character code, a Portal sign-in
// result with a token or an error, and an app-install request. Anything
// else is dropped without a word, so every argument may be offered here.
//
// A recognised link brings the main window forward, leaves its value in the
// application's pending slot of its kind (a newer link replaces an older
// value; only the page's "consume" command empties a slot) and tells the page
// with an event whose payload is JSON from the JSON writer. The window and
// the event emitter come in as callbacks, so nothing here needs a display.
//
// No part of a link is percent-decoded and keys are compared exactly.
// Nothing here logs. Every function may be called from any thread; the slots
// lock their own mutex only while a value is replaced or taken.
//
// parse_deep_link, query_param and deep_link_event are this module's own steps,
// declared here only so that its tests reach them alone.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qz {

inline constexpr std::string_view DEFAULT_STORE_ID = "qz-marketplace";

inline constexpr std::string_view DEEP_LINK_PAIR_EVENT = "deep-link-pair";
inline constexpr std::string_view DEEP_LINK_AUTH_EVENT = "deep-link-auth";
inline constexpr std::string_view DEEP_LINK_INSTALL_EVENT = "deep-link-install";

// A pairing code: six characters of 0-9 and A-Z.
struct PairingCode {
  std::string code;
  bool operator==(const PairingCode&) const = default;
};

// A Portal sign-in result; at least one member is present.
struct PortalAuth {
  std::optional<std::string> token{};
  std::optional<std::string> error{};
  bool operator==(const PortalAuth&) const = default;
};

// A request to install an app of an app store; the slug is never empty.
struct InstallIntent {
  std::string app_slug;
  std::string store_id{DEFAULT_STORE_ID};
  std::optional<std::string> device_id{};
  bool operator==(const InstallIntent&) const = default;
};

using DeepLink = std::variant<PairingCode, PortalAuth, InstallIntent>;

// What the link means, or nothing when it is no valid link of the three
// kinds. The text is trimmed first.
//
// Install links of the forms "qzhub://install?…" and "qzhub-dev://install?…"
// name no key for the slug: the text after "install?" up to its first "/" or
// "?" is the slug, and the same text is also read as the query. So
// "qzhub://install?my-app" asks for "my-app", and "qzhub://install?storeId=s"
// for an app named "storeId=s" of the store "s". The "/" forms are the ones
// the Hub writes.
std::optional<DeepLink> parse_deep_link(std::string_view text);

// The first segment of the query (the pieces between "&") that begins with
// `key` and "=" and whose rest, trimmed, is not empty: that rest.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// Compact JSON, members in this order, absent members left out:
// {"token":…,"error":…} and {"appSlug":…,"storeId":…,"deviceId":…}. Bytes
// that are not UTF-8 become U+FFFD.
std::string serialize_portal_auth(const PortalAuth& auth);
std::string serialize_install_intent(const InstallIntent& intent);

// The page's event for a link: its name and its JSON payload (the pairing
// code as a JSON string, the records as serialized above).
std::pair<std::string, std::string> deep_link_event(const DeepLink& link);

// One pending value behind its mutex.
template <typename T>
class PendingSlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving the slot empty; nothing when it is empty.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

using PendingPairingCode = PendingSlot<std::string>;
using PendingPortalAuth = PendingSlot<PortalAuth>;
using PendingInstallIntent = PendingSlot<InstallIntent>;

struct PendingDeepLinks {
  PendingPairingCode pairing_code;
  PendingPortalAuth portal_auth;
  PendingInstallIntent install_intent;
};

// The application's slots, one set per process, empty at start. The
// desktop application fills them and the page's consume commands empty them.
PendingDeepLinks& pending_deep_links();

// Empties the application's slots (tests).
void reset_pending_deep_links_for_testing();

// What the handler needs of the window shell.
struct DeepLinkShell {
  // Shows, focuses and un-minimises the main window.
  std::function<void()> show_main_window;
  // Sends the event with its JSON payload to every page of the application.
  std::function<void(const std::string& event, const std::string& payload_json)> emit_event;
};

// For a valid link: shows the main window, puts the value into its slot,
// then emits its event. Anything else does nothing. An emitter that throws
// is ignored.
void handle_deep_link(std::string_view text, PendingDeepLinks& pending, const DeepLinkShell& shell);

}  // namespace qz
