/*
 * Tests the asset tables and the answers served from them against the files on disk they were
 * built from. Most tests pass an address and a fixture table to serve_embedded_asset, then reduce
 * the response to a short text or a header list that a table of cases spells out. Helpers at the
 * top read the source folder, compute a script's hash source and name the file a body came from,
 * so expectations don't rest on the table under test. Tables with missing or damaged streams are
 * built from the fixture's entries to reach the fallback and error answers.
 */
#include "core/platform/embedded_assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/platform/build_settings.h"

namespace qz {

// Made by the build from testdata/start_page, like the real table.
StartPageAssets fixture_start_page_assets();

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, which the byte-for-byte comparisons need. A file that
// can't be opened gives an empty string, because the iterator on its stream is at the end from the
// start.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// key → bytes of every file below the folder, keyed as the table keys them.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    // The path is taken relative to the folder and written with forward slashes:
    // assets/hub-logo.png below it becomes "/assets/hub-logo.png". Folders themselves are skipped,
    // as the table has no entries for them.
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), folder).generic_string()] = read_file(e.path());
  }
  return files;
}

// Hashes the bytes exactly as given and puts the Base64 text between "'sha256-" and "'", the form
// a policy's source list uses. The 32-byte digest encodes to 44 characters plus a closing zero
// byte, which fits the buffer; the returned length leaves that zero out.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)) + "'";
}

// A response in one line: status, which fixture file the body is, the
// content type and the names of the headers in order.
std::string describe(const AssetResponse& r) {
  // Read from disk at the first call and kept for the rest of the run, so the many cases don't
  // walk the folder again.
  static const std::map<std::string, std::string> files = folder_files(QZ_FIXTURE_START_PAGE_DIR);
  // Stands when no fixture file matches, so a failed comparison shows the unexpected body itself.
  std::string body = "body=?" + r.body;
  for (const auto& [key, bytes] : files) {
    // The body is recognised by content alone. If two fixture files held the same bytes, the later
    // key would be reported for both, so the fixture files named in expectations need distinct
    // contents.
    if (bytes == r.body) body = key;
  }
  std::string s = std::to_string(r.status) + " " + body + " " + r.header("Content-Type").value_or("no type") + " [";
  // Names are set apart by one space, with none before the first. With no headers the loop body
  // doesn't run, so front() isn't reached on an empty list.
  for (const auto& [name, value] : r.headers) s += name == r.headers.front().first ? name : " " + name;
  return s + "]";
}

// Starts with a space because it is appended straight after the file's key, giving "200
// /index.html text/html [...]".
constexpr const char* HTML = " text/html [Access-Control-Allow-Origin Content-Type Content-Security-Policy]";

// A miss also answers 200, so the status can't tell a hit from the fallback; the file key in the
// expected text does. For example, "/bootstrap.css" must yield the style sheet, while
// "/Bootstrap.css" must yield "/index.html".
TEST(EmbeddedAssets, ServesEachAddressFromTheTable) {
  const struct {
    const char* url;
    std::string want;
  } cases[] = {
      {"qzapp://localhost", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/index.html", "200 /index.html" + std::string(HTML)},
      // Query and fragment never reach the lookup, whichever comes first.
      {"qzapp://localhost/bootstrap.css?v=2#top",
       "200 /bootstrap.css text/css [Access-Control-Allow-Origin Content-Type]"},
      {"qzapp://localhost/bootstrap.css#a?b", "200 /bootstrap.css text/css [Access-Control-Allow-Origin Content-Type]"},
      // One final "/" is dropped, two name a folder that does not exist.
      {"qzapp://localhost/bootstrap.css/", "200 /bootstrap.css text/css [Access-Control-Allow-Origin Content-Type]"},
      {"qzapp://localhost/bootstrap.css//", "200 /index.html" + std::string(HTML)},
      // Percent-decoding comes before the lookup.
      {"qzapp://localhost/assets%2Fhub-logo.png",
       "200 /assets/hub-logo.png image/png [Access-Control-Allow-Origin Content-Type]"},
      {"qzapp://localhost/assets%2fhub%2Dlogo.png",
       "200 /assets/hub-logo.png image/png [Access-Control-Allow-Origin Content-Type]"},
      {"qzapp://localhost/bootstrap.js",
       "200 /bootstrap.js text/javascript [Access-Control-Allow-Origin Content-Type]"},
      {"qzapp://localhost/assets/manrope-latin-var.woff2",
       "200 /assets/manrope-latin-var.woff2 application/font-woff [Access-Control-Allow-Origin Content-Type]"},
      {"qzapp://localhost/assets/LICENSE-Manrope.txt",
       "200 /assets/LICENSE-Manrope.txt text/plain [Access-Control-Allow-Origin Content-Type]"},
      // A name without ".html", and a folder holding an index.html.
      {"qzapp://localhost/index", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/docs", "200 /docs/index.html" + std::string(HTML)},
      {"qzapp://localhost/docs/", "200 /docs/index.html" + std::string(HTML)},
      // Anything that names no stored file gets the document, typed by its
      // bytes whatever the address's ending.
      {"qzapp://localhost/assets", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/assets/", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/assets/missing.png", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/Bootstrap.css", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/BOOTSTRAP.CSS", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/%FF%FE", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost/../bootstrap.css", "200 /index.html" + std::string(HTML)},
      // Another origin names nothing of the table.
      {"https://localhost/bootstrap.css", "200 /index.html" + std::string(HTML)},
      {"qzhub://localhost/bootstrap.css", "200 /index.html" + std::string(HTML)},
      {"qzapp://localhost.example/bootstrap.css", "200 /index.html" + std::string(HTML)},
      {"qzapp://127.0.0.1/bootstrap.css", "200 /index.html" + std::string(HTML)},
      {"", "200 /index.html" + std::string(HTML)},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_embedded_asset(fixture_start_page_assets(), SECURITY_SETTINGS, c.url);
    EXPECT_EQ(describe(r), c.want) << c.url;
    // Compared separately because describe gives the names of the headers but, apart from the
    // content type, not their values.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::string(ASSET_ORIGIN)) << c.url;
  }
}

// The fixture table with one entry's stream replaced.
struct AlteredTable {
  // Owns the array that assets.entries views, so the table must outlive each use of assets, and a
  // copy's view would still refer to the original's array.
  std::vector<AssetEntry> entries;
  StartPageAssets assets;

  // Keeps the keys and their order, so lookup by key works as before. The new bytes are viewed,
  // not copied: the caller's buffer must outlive the table. A key that isn't in the table changes
  // nothing.
  AlteredTable(std::string_view key, std::span<const unsigned char> data) {
    const StartPageAssets base = fixture_start_page_assets();
    entries.assign(base.entries.begin(), base.entries.end());
    for (AssetEntry& e : entries) {
      if (e.key == key) e.data = data;
    }
    // Set after the vector is filled, since growing it later could move the entries and leave the
    // view dangling.
    assets = {entries, base.page_script_hashes, base.document_hashes};
  }
};

TEST(EmbeddedAssets, AStreamThatDoesNotDecompressWholeServesTheDocument) {
  std::span<const unsigned char> css;
  for (const AssetEntry& e : fixture_start_page_assets().entries) {
    if (e.key == "/bootstrap.css") css = e.data;
  }
  // Stops the test if the fixture has no style sheet or a tiny one; otherwise the size minus 2
  // used for the shortened stream could wrap around.
  ASSERT_GT(css.size(), 4u);
  std::vector<unsigned char> stray(css.begin(), css.end());
  // A complete stream followed by one extra byte must be refused as well, so decoding has to end
  // exactly at the end of the data.
  stray.push_back(0);
  const std::vector<unsigned char> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
  const struct {
    const char* why;
    std::span<const unsigned char> data;
  } cases[] = {
      {"not Brotli at all", garbage},
      {"cut short", css.first(css.size() - 2)},
      {"stray byte after the end", stray},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    AlteredTable table("/bootstrap.css", c.data);
    EXPECT_EQ(get_asset(table.assets, "/bootstrap.css"), std::nullopt) << c.why;
    // The damage is confined to the style sheet, so the start page still decompresses and is
    // served with 200, just as for an unknown name.
    EXPECT_EQ(describe(serve_embedded_asset(table.assets, SECURITY_SETTINGS, "qzapp://localhost/bootstrap.css")),
              "200 /index.html" + std::string(HTML))
        << c.why;
  }
}

TEST(EmbeddedAssets, WithoutADocumentTheAnswerIs500) {
  const StartPageAssets base = fixture_start_page_assets();
  std::vector<AssetEntry> entries;
  for (const AssetEntry& e : base.entries) {
    // Dropping one entry leaves the others in key order, which the table requires.
    if (e.key != "/index.html") entries.push_back(e);
  }
  const StartPageAssets no_index{entries, base.page_script_hashes, base.document_hashes};
  const std::vector<unsigned char> garbage = {1, 2, 3};
  // The key is still present here but its stream can't be decoded, which must count the same as a
  // missing document.
  AlteredTable corrupt_index("/index.html", garbage);

  const struct {
    const char* why;
    const StartPageAssets& assets;
    const char* url;
    const char* body;
  } cases[] = {
      {"no document, root", no_index, "qzapp://localhost/", "asset not found: index.html"},
      {"no document, missing file", no_index, "qzapp://localhost/nothing/here/?q", "asset not found: nothing/here"},
      {"corrupt document", corrupt_index.assets, "qzapp://localhost/Bootstrap.css", "asset not found: Bootstrap.css"},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_embedded_asset(c.assets, SECURITY_SETTINGS, c.url);
    EXPECT_EQ(r.status, 500) << c.why;
    // The message holds the path as looked up, not the full address: "/nothing/here/?q" loses its
    // query, one final slash and the leading slash, leaving "nothing/here". The root is reported
    // as "index.html".
    EXPECT_EQ(r.body, c.body) << c.why;
    const decltype(r.headers) want = {{"Access-Control-Allow-Origin", std::string(ASSET_ORIGIN)},
                                      {"Content-Type", "text/plain"}};
    // Compares the whole list in order, so the plain-text error must carry no policy header.
    EXPECT_EQ(r.headers, want) << c.why;
  }
  // The other files are still served.
  EXPECT_EQ(serve_embedded_asset(no_index, SECURITY_SETTINGS, "qzapp://localhost/bootstrap.css").status, 200);
}

TEST(EmbeddedAssets, TheDocumentsPolicyNamesTheServedPageScript) {
  const StartPageAssets assets = fixture_start_page_assets();
  const AssetResponse script = serve_embedded_asset(assets, SECURITY_SETTINGS, "qzapp://localhost/bootstrap.js");
  ASSERT_EQ(script.body, read_file(fs::path(QZ_FIXTURE_START_PAGE_DIR) / "bootstrap.js"));
  const std::string hash = sha256_source(script.body);
  // The length is 8 for "'sha256-", 44 for the Base64 text and 1 for the closing quote, 53 in all.
  ASSERT_EQ(hash.size(), 53u);

  // Two different documents, because the page script's hash applies to each HTML document and not
  // just to the start page.
  for (const char* url : {"qzapp://localhost/", "qzapp://localhost/docs/"}) {
    const std::optional<std::string> policy =
        serve_embedded_asset(assets, SECURITY_SETTINGS, url).header("Content-Security-Policy");
    ASSERT_TRUE(policy) << url;
    std::vector<PolicyDirective> want = parse_policy(CONTENT_SECURITY_POLICY);
    for (PolicyDirective& d : want) {
      // The expectation begins as the configured policy and changes this one directive, so the
      // others must come through with the same sources in the same order.
      if (d.name == "script-src") d.sources = {"'self'", hash};
    }
    const std::vector<PolicyDirective> got = parse_policy(*policy);
    // Must hold before the loop, which indexes both lists by the same position.
    ASSERT_EQ(got.size(), want.size()) << *policy;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name) << *policy;
      EXPECT_EQ(got[i].sources, want[i].sources) << *policy;
    }
    // Nonce sources stand for replaced placeholders, so a page served without any must not gain
    // one.
    EXPECT_EQ(policy->find("'nonce-"), std::string::npos) << *policy;
  }
}

TEST(EmbeddedAssets, NoncePlaceholdersBecomeFreshNumbersNamedByThePolicy) {
  // The source increments before it returns, so the numbers handed out are 42, 43, 44 and so on,
  // in the order they are asked for.
  std::uint64_t next = 41;
  const AssetResponse r = serve_embedded_asset(fixture_start_page_assets(), SECURITY_SETTINGS,
                                               "qzapp://localhost/nonce", [&] { return ++next; });
  ASSERT_EQ(r.status, 200);
  // Both placeholders begin with this prefix, so one search shows that neither kind is left in the
  // body.
  EXPECT_EQ(r.body.find("__QZ_"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<script nonce=\"42\" src"), std::string::npos) << r.body;
  // A second script gets its own number: values are drawn per occurrence, not once per document.
  // The style placeholder then takes 44, after both scripts.
  EXPECT_NE(r.body.find("<script nonce=\"43\" src"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<link nonce=\"44\" rel"), std::string::npos) << r.body;
  const std::string hash = sha256_source(read_file(fs::path(QZ_FIXTURE_START_PAGE_DIR) / "bootstrap.js"));
  for (const PolicyDirective& d : parse_policy(*r.header("Content-Security-Policy"))) {
    if (d.name == "script-src") {
      // The order counts: the configured source first, then the nonces as drawn, then the page
      // script's hash.
      EXPECT_EQ(d.sources, (std::vector<std::string>{"'self'", "'nonce-42'", "'nonce-43'", hash}));
    }
    if (d.name == "style-src") {
      // The nonce is added after the configured sources, which stay in place.
      EXPECT_EQ(d.sources, (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-44'"}));
    }
  }
}

TEST(EmbeddedAssets, SecuritySwitchesDecideTheHeaders) {
  static constexpr std::pair<std::string_view, std::string_view> extra[] = {{"X-Frame-Options", "DENY"}};
  SecuritySettings no_policy;
  no_policy.content_security_policy.reset();
  SecuritySettings frozen;
  // With this switch the policy must go out exactly as configured, so not even the page script's
  // hash is added to it.
  frozen.policy_modification_refused = true;
  SecuritySettings extra_headers;
  extra_headers.extra_response_headers = extra;
  const struct {
    const char* why;
    const SecuritySettings& security;
    const char* url;
    std::string want;
  } cases[] = {
      {"no policy", no_policy, "qzapp://localhost/", "Access-Control-Allow-Origin Content-Type"},
      {"policy as configured", frozen, "qzapp://localhost/",
       "Access-Control-Allow-Origin Content-Type Content-Security-Policy: " + std::string(CONTENT_SECURITY_POLICY)},
      {"extra header on a document", extra_headers, "qzapp://localhost/",
       "Access-Control-Allow-Origin Content-Type Content-Security-Policy X-Frame-Options: DENY"},
      {"extra header on a style sheet", extra_headers, "qzapp://localhost/bootstrap.css",
       "Access-Control-Allow-Origin Content-Type X-Frame-Options: DENY"},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_embedded_asset(fixture_start_page_assets(), c.security, c.url);
    std::string got;
    for (const auto& [name, value] : r.headers) got += (got.empty() ? "" : " ") + name;
    // The value is appended after the joined names, so it reads as belonging to the last header.
    // That works here because the policy comes last in this row, as the extra header does in the
    // rows that set one.
    if (c.security.policy_modification_refused) got += ": " + r.header("Content-Security-Policy").value_or("");
    // Asked for in lower case although it is stored as "X-Frame-Options", which also exercises the
    // case-insensitive lookup.
    if (c.security.extra_response_headers) got += ": " + r.header("x-frame-options").value_or("");
    EXPECT_EQ(got, c.want) << c.why;
  }
}

// Both tables hold exactly the files of the folder they were made from, and
// the page-script hash is that of the stored script.
TEST(EmbeddedAssets, TablesHoldTheirFolderByteForByte) {
  const struct {
    const char* name;
    StartPageAssets assets;
    const char* folder;
  } tables[] = {
      {"fixture", fixture_start_page_assets(), QZ_FIXTURE_START_PAGE_DIR},
      {"built-in", builtin_start_page_assets(), QZ_BOOTSTRAP_DIR},
  };
  for (const auto& t : tables) {
    const std::map<std::string, std::string> files = folder_files(t.folder);
    std::map<std::string, std::string> stored;
    for (const AssetEntry& e : t.assets.entries) {
      std::optional<std::string> bytes = get_asset(t.assets, e.key);
      ASSERT_TRUE(bytes) << t.name << " " << e.key;
      stored[std::string(e.key)] = *bytes;
    }
    // Comparing whole maps catches a file missing from the table, an entry with no file behind it
    // and any differing byte.
    EXPECT_EQ(stored, files) << t.name;

    std::vector<std::string> page_hashes;
    for (const HashSource& h : t.assets.page_script_hashes) {
      EXPECT_EQ(h.kind, HashKind::script) << t.name;
      page_hashes.emplace_back(h.text);
    }
    const auto script = files.find("/bootstrap.js");
    // A folder without "/bootstrap.js" must give an empty list; otherwise exactly one hash is
    // expected, computed here from the file on disk.
    EXPECT_EQ(page_hashes, script == files.end() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{sha256_source(script->second)})
        << t.name;

    std::vector<std::string> documents;
    for (const DocumentHashes& d : t.assets.document_hashes) {
      documents.emplace_back(d.key);
      // Each document is listed even though it has no inline hashes of its own, so an empty list
      // is the expected value.
      EXPECT_TRUE(d.hashes.empty()) << t.name << " " << d.key;
    }
    std::vector<std::string> html;
    for (const auto& [key, bytes] : files) {
      // The map yields keys in byte order, so this list is sorted the way document_hashes must be,
      // and the comparison below checks that order too.
      if (key.ends_with(".html")) html.push_back(key);
    }
    EXPECT_EQ(documents, html) << t.name;
  }
  // The folder comparison would also pass for a folder without a start page, so its presence in
  // the real table is checked on its own.
  EXPECT_TRUE(get_asset(builtin_start_page_assets(), "/index.html"));
}

TEST(EmbeddedAssets, ContentTypeFromSignatureThenEnding) {
  // The eight bytes of the PNG signature followed by filler, enough to be recognised without a
  // real image.
  const std::string png = "\x89PNG\r\n\x1A\n....";
  // The rows pair a path with bytes that may contradict it. PNG bytes win over ".bin", but ".svg"
  // wins over PNG bytes, and "a.png" holding plain words falls back to text/html. The icon's bytes
  // are given with a length because a plain literal would end at its first zero.
  const struct {
    const char* path;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"assets/logo.png", png, "image/png"},
      {"logo.bin", png, "image/png"},
      // An SVG is text: its ending decides even when the bytes look like HTML.
      {"a.svg", "<svg></svg>", "image/svg+xml"},
      {"a.svg", png, "image/svg+xml"},
      {"notes.txt", "  \n<!DOCTYPE html><p>", "text/html"},
      {"notes.txt", "<p>", "text/html"},
      {"notes.txt", "<pre>", "text/plain"},  // a tag must end at a space or ">"
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mjs", "export {}", "text/javascript"},
      {"a.styl", "", "text/css"},
      {"a.ico", std::string("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
      {"a.js", "MZ is how this comment starts, not an executable header", "text/javascript"},
      {"a.css", "#!/bin/sh\n", "text/x-shellscript"},
      {"f.woff", "wOFF....", "application/font-woff"},
      // Unknown or missing endings, and a dot in a folder name only.
      {"a.png", "not an image", "text/html"},
      {"README", "plain words", "text/html"},
      {"v1.2/notes", "plain words", "text/html"},
      {"a.JS", "x", "text/html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_content_type(c.path, c.bytes), c.want) << c.path << " " << c.bytes;
  }
}

}  // namespace
}  // namespace qz
