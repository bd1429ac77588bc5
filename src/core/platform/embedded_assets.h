// The start page compiled into the executable, and the one way the window
// answers a request on its asset scheme from it.
//
// The table is made from the repository's `bootstrap` folder when the
// executable is built: one Brotli stream per file, under "/" + the file's
// path in that folder, with the page script's SHA-256 hash source beside it.
// It is constant data of the executable: reading the record costs nothing at
// start-up, and a stream is decompressed only when a request asks for it,
// into a buffer of that request's own. Nothing here reads a file, logs,
// allocates outside the call that asks, or keeps state, so every function may
// be called from any thread at once.
//
// get_asset is this module's own step, declared here only so that its tests
// reach it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/security_policy.h"

namespace qz {

// One stored file: its request key ("/bootstrap.css") and its bytes as one
// complete Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> data;
};

// The hash sources of one HTML document's own inline scripts and styles.
struct DocumentHashes {
  std::string_view key;
  std::span<const HashSource> hashes;
};

// What the window shell is handed: refers only to static data, so copying
// it copies three views.
struct StartPageAssets {
  std::span<const AssetEntry> entries;  // sorted by key, byte order
  // Apply to every HTML document: the page script's "'sha256-…'" source.
  std::span<const HashSource> page_script_hashes;
  std::span<const DocumentHashes> document_hashes;  // sorted by key
};

// The table built from `bootstrap/` into this executable.
StartPageAssets builtin_start_page_assets();

// The entry's decompressed bytes for an exact, case-sensitive key; nothing
// when there is no such entry or its stream does not decompress whole.
std::optional<std::string> get_asset(const StartPageAssets& assets, std::string_view key);

struct AssetResponse {
  int status = 200;
  // In this order: Access-Control-Allow-Origin, Content-Type, and for an
  // HTML document Content-Security-Policy. WebKit takes the content type from
  // this same set, so it is never set apart from the policy.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Written in a served HTML document where a script or style element needs a
// nonce: each occurrence becomes a fresh number, and the directive gets its
// "'nonce-<number>'" source.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__QZ_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__QZ_STYLE_NONCE__";

// The source of the numbers that replace nonce placeholders; tests pass a
// fixed one.
using NonceSource = std::function<std::uint64_t()>;

// A random number from the system's generator.
std::uint64_t random_nonce();

// The answer to one request of the main window on the asset scheme, given
// its full address ("qzapp://localhost/index.html?x#y"). A request that names
// no stored file (another letter case, a folder, a foreign address) gets the
// start page document; only a table without "/index.html" answers 500.
// Never fails otherwise, except that a document with nonce placeholders
// throws when the nonce source does (the system's generator failing).
AssetResponse serve_embedded_asset(const StartPageAssets& assets, const SecuritySettings& security,
                                   std::string_view request_url, const NonceSource& nonce = random_nonce);

// The content type of a response: from the bytes' signature (unless the
// path ends in ".svg"), else from the path's ending. Public for its tests.
std::string_view asset_content_type(std::string_view request_path, std::string_view bytes);

}  // namespace qz
