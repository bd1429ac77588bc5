#include "core/hub_manager/config_hash.h"

#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/hub_manager/markers.h"
#include "core/log/logging.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string compute_config_hash(const fs::path& compose_file, const fs::path& env_file) {
  std::array<unsigned char, 32> digest{};
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  // Each file is read whole before it is fed, so that one that fails half-way
  // contributes nothing rather than a prefix.
  for (const fs::path* file : {&compose_file, &env_file}) {
    if (!ok) break;
    const std::optional<std::string> bytes = read_file_or_none(*file);
    if (bytes && !bytes->empty()) ok = EVP_DigestUpdate(ctx.get(), bytes->data(), bytes->size()) == 1;
  }
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
  // libcrypto fails here only when out of memory; an impossible hash makes
  // the next start count the configuration as changed, the safe side.
  if (!ok) return std::string(64, 'x');
  return hex_digest(digest);
}

void write_config_hash(const fs::path& data_dir, const fs::path& compose_file, const fs::path& env_file) {
  const fs::path path = data_dir / CONFIG_HASH_FILE;
  const Status written = write_file_atomic(path, compute_config_hash(compose_file, env_file), 0644, ".config-hash.");
  if (!written.ok()) {
    write_log(data_dir, "hub.start",
              fmt::format("Failed to persist configuration hash at {}: {}", path.string(), written.error()));
  }
}

bool config_changed_since_last_start(const fs::path& data_dir, const fs::path& compose_file, const fs::path& env_file) {
  const std::optional<std::string> stored = read_file_or_none(data_dir / CONFIG_HASH_FILE);
  return !stored || *stored != compute_config_hash(compose_file, env_file);
}

}  // namespace qz
