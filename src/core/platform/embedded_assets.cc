/*
 * Answers the window's requests for its own pages from a table of Brotli-compressed assets.
 * serve_embedded_asset reduces the URL to a path, tries a short list of keys and decompresses the
 * first that works; in an HTML document it then fills in the nonces and builds a policy that names
 * the same ones. The content type comes from the finished bytes first and from the path's ending
 * second. The tables, the security settings and the nonce source are passed in, and no function
 * here keeps changing state between requests.
 */
#include "core/platform/embedded_assets.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include <brotli/decode.h>
#include <openssl/rand.h>

#include "core/platform/build_settings.h"
#include "core/util/text.h"

namespace qz {
namespace {

// A binary search, so the entries must be sorted by key in ascending byte order; otherwise assets
// that are present would seem missing. lower_bound gives the first key not less than the wanted
// one, hence the test for equality.
const AssetEntry* find_entry(const StartPageAssets& assets, std::string_view key) {
  auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != assets.entries.end() && it->key == key ? &*it : nullptr;
}

// The whole stream, or nothing when it is corrupt, cut short or followed by
// stray bytes.
std::optional<std::string> decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  // The compressed size is just a starting capacity; the string grows as chunks arrive.
  out.reserve(data.size());
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  BrotliDecoderResult result;
  // Each pass offers an empty 16 KiB chunk, while the decoder itself advances next_in and
  // avail_in, so the input continues where it stopped. The distance next_out moved is the number
  // of bytes to append.
  do {
    std::array<uint8_t, 16384> chunk;
    size_t avail_out = chunk.size();
    uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), static_cast<size_t>(next_out - chunk.data()));
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // All input is offered from the first call, so a request for more input means the stream was cut
  // short; it ends the loop and fails here. Input left over after success is the stray-bytes case.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digits inside the text, so a final "%4" stays as written. Output is not
    // scanned again: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path the request names, as the lookup and the content type see it:
// query and fragment cut, origin removed (a foreign address names nothing),
// one final "/" dropped, percent-decoded, one leading "/" dropped; the root
// is "index.html".
std::string request_path_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path = url.starts_with(ASSET_ORIGIN) ? url.substr(ASSET_ORIGIN.size()) : std::string_view();
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  // Reached for the bare origin, with or without its "/", and for a foreign address, whose path
  // was set to empty above.
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

// Lookups use keys with a leading "/". A path that still has one after request_path_of, as "//a"
// does, gets no second.
std::string key_of(std::string text) { return text.starts_with('/') ? text : "/" + text; }

// Every occurrence of the placeholder becomes a fresh number; the sources
// for the policy are returned in the same order.
std::vector<std::string> replace_nonces(std::string& document, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::string> sources;
  // The search resumes behind the inserted number, and each occurrence draws its own. A number 42
  // gives the source 'nonce-42'. The placeholder must not be empty, since an empty one is found at
  // every position and the loop would not end.
  for (size_t at = document.find(placeholder); at != std::string::npos; at = document.find(placeholder, at)) {
    const std::string number = std::to_string(nonce());
    document.replace(at, placeholder.size(), number);
    at += number.size();
    sources.push_back("'nonce-" + number + "'");
  }
  return sources;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // The form with both end iterators makes texts of different length unequal instead of reading
  // past the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// HTML text as browsers sniff it: after leading white space, one of these
// tags (any letter case) closed by a space or ">".
bool looks_like_html(std::string_view bytes) {
  static constexpr std::string_view tags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t' || bytes.front() == '\n' ||
                            bytes.front() == '\r' || bytes.front() == '\f')) {
    bytes.remove_prefix(1);
  }
  for (std::string_view tag : tags) {
    // The strict size test makes the index tag.size() valid. The character after the tag is what
    // keeps "<A" from claiming "<ARTICLE>".
    if (bytes.size() > tag.size() && ascii_iequal(bytes.substr(0, tag.size()), tag) &&
        (bytes[tag.size()] == ' ' || bytes[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

// Is the executable a Windows one: "MZ" and, where its header points, "PE\0\0"
// (two letters alone would claim text that happens to start with them).
bool looks_like_pe(std::string_view b) {
  // The header's offset field takes up bytes 60 to 63, so anything shorter cannot be read. It is
  // little-endian: 80 00 00 00 gives 128.
  if (b.size() < 64 || !b.starts_with("MZ")) return false;
  const auto at = static_cast<size_t>(static_cast<unsigned char>(b[60])) |
                  static_cast<size_t>(static_cast<unsigned char>(b[61])) << 8 |
                  static_cast<size_t>(static_cast<unsigned char>(b[62])) << 16 |
                  static_cast<size_t>(static_cast<unsigned char>(b[63])) << 24;
  // The bound comes first because substr throws when the position lies beyond the end. The
  // explicit length 4 keeps the two zero bytes in the comparison.
  return at < b.size() && b.substr(at, 4) == std::string_view("PE\0\0", 4);
}

// The type the bytes announce, in a fixed order; nothing when none does.
std::optional<std::string_view> type_by_signature(std::string_view b) {
  using namespace std::string_view_literals;
  // False when the bytes end before the signature does, so short input needs no check in the tests
  // below. The sv suffix keeps zero bytes inside a signature.
  const auto at = [&](size_t offset, std::string_view sig) {
    return b.size() >= offset + sig.size() && b.substr(offset, sig.size()) == sig;
  };
  // The literal is split because "E" is a hex digit and would be taken into the escape; the "7" of
  // the xz signature further down has the same problem.
  if (at(0,
         "\x7F"
         "ELF"sv))
    return "application/x-executable";
  if (looks_like_pe(b)) return "application/vnd.microsoft.portable-executable";
  if (at(0, "\xFE\xED\xFA\xCE"sv) || at(0, "\xFE\xED\xFA\xCF"sv) || at(0, "\xCE\xFA\xED\xFE"sv) ||
      at(0, "\xCF\xFA\xED\xFE"sv)) {
    return "application/x-mach-binary";
  }
  // Must come before the plain ZIP test, which has the same first four bytes. Offset 30 is where a
  // ZIP's first entry name starts, followed directly by its stored content.
  if (at(0, "PK\x03\x04"sv) && at(30, "mimetypeapplication/epub+zip"sv)) return "application/epub+zip";
  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (at(0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return "image/gif";
  // WebP and WAVE share the RIFF start and are told apart by the four letters at offset 8.
  if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return "image/webp";
  if (at(0, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  // The first four bytes hold the size of the leading box and vary, so the match starts at offset
  // 4.
  if (at(4, "ftyp"sv)) return "video/mp4";
  if (at(0, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (at(0, "ID3"sv)) return "audio/mpeg";
  if (at(0, "OggS"sv)) return "audio/ogg";
  if (at(0, "RIFF"sv) && at(8, "WAVE"sv)) return "audio/x-wav";
  if (at(0, "fLaC"sv)) return "audio/x-flac";
  // WOFF2 is announced with the WOFF type.
  if (at(0, "wOFF"sv) || at(0, "wOF2"sv)) return "application/font-woff";
  if (at(0, "\x00\x01\x00\x00\x00"sv) || at(0, "OTTO"sv)) return "application/font-sfnt";
  if (at(0, "%PDF-"sv)) return "application/pdf";
  if (at(0, "PK\x03\x04"sv)) return "application/zip";
  if (at(0, "\x1F\x8B"sv)) return "application/gzip";
  if (at(0, "7z\xBC\xAF\x27\x1C"sv)) return "application/x-7z-compressed";
  if (at(0,
         "\xFD"
         "7zXZ\x00"sv))
    return "application/x-xz";
  if (looks_like_html(b)) return "text/html";
  if (at(0, "<?xml"sv)) return "text/xml";
  if (at(0, "#!/"sv)) return "text/x-shellscript";
  return std::nullopt;
}

std::string_view type_by_ending(std::string_view path) {
  const size_t dot = path.rfind('.');
  // Without a dot the whole path is looked up as the ending. The comparison is exact, so "a.JS" is
  // not found and falls to the default.
  const std::string_view ending = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& [e, type] : table) {
    if (e == ending) return type;
  }
  // Web views take an unknown type as a document: an ending the table does
  // not name ("png", "woff2") is only reached when the signature said nothing.
  return "text/html";
}

}  // namespace

// A missing key and data that fails to decompress both give nothing; the caller goes on to its
// next candidate in either case.
std::optional<std::string> get_asset(const StartPageAssets& assets, std::string_view key) {
  const AssetEntry* entry = find_entry(assets, key);
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->data);
}

namespace {

// The hash sources that apply to the document under `key`: all page-script
// sources, then that document's own.
std::vector<HashSource> hashes_for(const StartPageAssets& assets, std::string_view key) {
  std::vector<HashSource> out(assets.page_script_hashes.begin(), assets.page_script_hashes.end());
  for (const DocumentHashes& doc : assets.document_hashes) {
    if (doc.key == key) out.insert(out.end(), doc.hashes.begin(), doc.hashes.end());
  }
  return out;
}

}  // namespace

std::optional<std::string> AssetResponse::header(std::string_view name) const {
  // The first match in insertion order wins when a name occurs twice.
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

// Fills all 64 bits from OpenSSL's generator. A failure throws, so the initial 0 is not handed out
// as a nonce.
std::uint64_t random_nonce() {
  std::uint64_t n = 0;
  // A nonce that could be guessed would admit an injected script.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
    throw std::runtime_error("the system's random generator failed");
  }
  return n;
}

std::string_view asset_content_type(std::string_view request_path, std::string_view bytes) {
  // An SVG may open with "<?xml" or a comment, which the signatures would report as XML or HTML,
  // so its ending decides alone.
  if (!request_path.ends_with(".svg")) {
    if (std::optional<std::string_view> t = type_by_signature(bytes); t && *t != "text/plain") return *t;
  }
  return type_by_ending(request_path);
}

AssetResponse serve_embedded_asset(const StartPageAssets& assets, const SecuritySettings& security,
                                   std::string_view request_url, const NonceSource& nonce) {
  const std::string request_path = request_path_of(request_url);
  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", ASSET_ORIGIN);

  std::optional<std::string> bytes;
  std::string served_key;
  // For "docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and the start page. An
  // unknown path therefore gets the start page, and the error below needs "/index.html" itself to
  // fail.
  for (std::string candidate : {key_of(request_path), key_of(request_path + ".html"),
                                key_of(request_path + "/index.html"), std::string("/index.html")}) {
    if ((bytes = get_asset(assets, candidate))) {
      served_key = std::move(candidate);
      break;
    }
  }
  if (!bytes) {
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = "asset not found: " + request_path;
    return response;
  }

  std::optional<std::string> policy;
  // Decided by the key that was found, not by the request, so "/docs" answered from "/docs.html"
  // still gets its nonces and policy.
  if (served_key.ends_with(".html")) {
    *bytes = utf8_lossy(*bytes);
    // Scripts and styles are collected apart because policy_header takes them as separate lists.
    // The placeholders are replaced even when no policy is set.
    const std::vector<std::string> script_nonces = replace_nonces(*bytes, SCRIPT_NONCE_PLACEHOLDER, nonce);
    const std::vector<std::string> style_nonces = replace_nonces(*bytes, STYLE_NONCE_PLACEHOLDER, nonce);
    if (security.content_security_policy) {
      // When modification is refused the configured text goes out as it stands, without the nonces
      // just written into the document or any hashes.
      policy = security.policy_modification_refused ? std::string(*security.content_security_policy)
                                                    : policy_header(*security.content_security_policy, script_nonces,
                                                                    style_nonces, hashes_for(assets, served_key));
    }
  }
  // Must read the bytes before they are moved into the body at the end.
  response.headers.emplace_back("Content-Type", asset_content_type(request_path, *bytes));
  if (policy) response.headers.emplace_back("Content-Security-Policy", std::move(*policy));
  if (security.extra_response_headers) {
    // Appended, not replaced: a repeated name appears twice, and AssetResponse::header still
    // returns the earlier value.
    for (const auto& [name, value] : *security.extra_response_headers) response.headers.emplace_back(name, value);
  }
  response.body = std::move(*bytes);
  return response;
}

}  // namespace qz
