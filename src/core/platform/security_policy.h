// The security settings of the pages the window serves from the executable,
// and the content security policy header of such a document.
//
// The settings are constants; the header is computed per served document
// from the configured policy and the document's nonce and hash sources. Pure
// functions: no file, no log, no state; callable from any thread.
//
// parse_policy is this module's own step, declared here only so that its tests
// reach it alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz {

// Admits scripts, styles, images and fonts of the page's own origin, the
// bridge's requests, connections to servers on this computer, and images from
// loopback servers and any HTTPS address; nothing else. The only host names
// are the loopback names and the bridge's host.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
    "http://ipc.localhost http://127.0.0.1:* http://localhost:* https://localhost:* ws://127.0.0.1:* ws://localhost:* "
    "wss://localhost:*; img-src 'self' data: blob: http://127.0.0.1:* http://localhost:* https:; font-src 'self' data:";

enum class HashKind { script, style };

// A CSP source such as "'sha256-…'" and the directive family it extends.
struct HashSource {
  HashKind kind;
  std::string_view text;
};

// How page script reaches native commands: straight through the bridge, or
// behind an isolating frame (which this application does not use).
enum class BridgePattern { direct, isolated };

// The security section and the page-facing switches of the application
// section. Everything but the policy is off or empty on purpose: served
// assets carry no headers beyond the asset table's, pages cannot load files
// by path, no script runs before the page's own, and pages see only the
// bridge and the OS information object.
struct SecuritySettings {
  std::optional<std::string_view> content_security_policy = CONTENT_SECURITY_POLICY;
  std::optional<std::string_view> development_policy;
  // Added to every served asset when present.
  std::optional<std::span<const std::pair<std::string_view, std::string_view>>> extra_response_headers;
  std::span<const std::string_view> capabilities;
  // When on, the shell adds no nonce or hash source to any directive.
  bool policy_modification_refused = false;
  bool file_asset_protocol = false;
  std::span<const std::string_view> file_asset_scope;
  BridgePattern bridge = BridgePattern::direct;
  bool freeze_prototype = false;

  // Application section.
  bool tray_icon_from_config = false;
  bool app_folders_overridden = false;
  bool global_page_api = false;
  bool macos_private_api = false;
  bool linux_app_id = false;
};

inline constexpr SecuritySettings SECURITY_SETTINGS{};

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

// The policy text taken apart at ";", each piece trimmed, name up to the
// first space, sources split at spaces. Empty pieces are dropped.
std::vector<PolicyDirective> parse_policy(std::string_view policy);

// The header for one served HTML document: `policy` with `script-src` and
// `style-src` extended by the given nonce sources ("'nonce-…'") and then the
// hash sources of their kind. A directive that gets a source is created when
// missing and holds "'self'" once; the others are written as configured.
// Directives keep the policy's order, joined by "; ".
std::string policy_header(std::string_view policy, std::span<const std::string> script_nonces,
                          std::span<const std::string> style_nonces, std::span<const HashSource> hashes);

}  // namespace qz
