// Build-time generator of the start page table: reads every file below a
// folder, compresses each into one Brotli stream and writes a C++ source that
// defines the StartPageAssets record over them as constant data. The page
// script's SHA-256 hash source is computed here from the same bytes that are
// stored, so the served policy and the served script always agree.
//
//   embed_assets <folder> <output.cc> <function name> [<page script path in folder>]
//
// Fails (status 1, one line on stderr) on an unreadable folder or file, on a
// document with an inline script (the policy would block it), or when the
// output cannot be written; a failed run leaves no partial output.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;  // "/" + path in the folder, "/" between parts
  std::string bytes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

std::vector<File> collect(const fs::path& folder) {
  if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
  std::vector<File> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/";
    key += fs::relative(e.path(), folder).generic_string();
    files.push_back({std::move(key), read_file(e.path())});
  }
  // The lookup is a binary search over keys in byte order.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", the form a content security policy names a script by.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// A script element without a src attribute would be refused by the policy
// at run time; better to stop the build than ship a page that does nothing.
void refuse_inline_scripts(const File& doc) {
  const std::string text = lower(doc.bytes);
  for (size_t at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
    const size_t end = text.find('>', at);
    const std::string tag = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (tag.find(" src=") == std::string::npos && tag.find("\nsrc=") == std::string::npos) {
      throw std::runtime_error(doc.key + " has an inline script, which the content security policy blocks");
    }
  }
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string generate(const std::vector<File>& files, const std::string& function, const std::string& page_script) {
  std::ostringstream o;
  o << "// Generated at build time from the start page folder; do not edit.\n"
    << "#include \"core/platform/embedded_assets.h\"\n\nnamespace qz {\nnamespace {\n\n";
  std::string page_hash;
  std::vector<std::string> documents;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    if (f.key == "/" + page_script) page_hash = hash_source(f.bytes);
    if (f.key.ends_with(".html")) {
      refuse_inline_scripts(f);
      documents.push_back(f.key);
    }
    const std::string z = compress(f.bytes);
    o << "// " << f.key << ": " << f.bytes.size() << " bytes, " << z.size() << " stored\n";
    o << "constexpr unsigned char DATA_" << i << "[] = {";
    for (size_t j = 0; j < z.size(); ++j) {
      o << (j % 24 == 0 ? "\n    " : " ") << static_cast<unsigned>(static_cast<unsigned char>(z[j])) << ",";
    }
    o << "\n};\n\n";
  }
  o << "constexpr AssetEntry ENTRIES[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) o << "    {" << cpp_string(files[i].key) << ", DATA_" << i << "},\n";
  o << "};\n\n";
  if (page_hash.empty()) {
    o << "constexpr std::span<const HashSource> PAGE_SCRIPT_HASHES;\n";
  } else {
    o << "constexpr HashSource PAGE_SCRIPT_HASHES[] = {{HashKind::script, " << cpp_string(page_hash) << "}};\n";
  }
  // No document carries an inline script (refused above), so each list is empty.
  if (documents.empty()) {
    o << "constexpr std::span<const DocumentHashes> DOCUMENT_HASHES;\n";
  } else {
    o << "constexpr DocumentHashes DOCUMENT_HASHES[] = {\n";
    for (const std::string& key : documents) o << "    {" << cpp_string(key) << ", {}},\n";
    o << "};\n";
  }
  o << "\n}  // namespace\n\n"
    << "StartPageAssets " << function << "() { return {ENTRIES, PAGE_SCRIPT_HASHES, DOCUMENT_HASHES}; }\n\n"
    << "}  // namespace qz\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: embed_assets <folder> <output.cc> <function name> [<page script>]\n");
    return 1;
  }
  try {
    const std::vector<File> files = collect(argv[1]);
    if (files.empty()) throw std::runtime_error(std::string(argv[1]) + " holds no file");
    const std::string source = generate(files, argv[3], argc == 5 ? argv[4] : "bootstrap.js");
    const fs::path out = argv[2];
    const fs::path tmp = out.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << source;
      if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_assets: %s\n", e.what());
    return 1;
  }
  return 0;
}
