#include "core/updater/listener_token.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTokenFile = "update-listener.token";
constexpr std::string_view kLegacyTempPrefix = ".update-listener.token.";
// No real token file comes near this; a larger one is not read whole.
constexpr std::size_t kMaxTokenFileBytes = 1 << 20;

std::uint32_t random_u32() {
  std::array<unsigned char, 4> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("the system's secure random source failed");
  }
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Uniform over the 62 characters: the top six bits index the alphabet, and
// the two indexes past its end are drawn again instead of folded back.
char random_alnum() {
  for (;;) {
    const std::uint32_t index = random_u32() >> 26;
    if (index < kAlphabet.size()) return kAlphabet[index];
  }
}

std::string random_alnum_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += random_alnum();
  return s;
}

// Earlier versions named their temporaries ".update-listener.token." and six
// letters or digits and took no lock; none writes them any more, so any left
// is a writer's that was killed, and may hold a token.
bool is_unlocked_token_temporary(std::string_view name) {
  if (!name.starts_with(kLegacyTempPrefix) || name.size() != kLegacyTempPrefix.size() + 6) return false;
  for (const char c : name.substr(kLegacyTempPrefix.size())) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Removes the temporaries that killed token writers left in `folder`: ours
// only when their writer no longer holds them, the unlocked kind always.
void remove_stale_token_temporaries(const fs::path& folder) {
  remove_stale_temp_files(folder);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_unlocked_token_temporary(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

bool is_private_to_user(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0077) == 0 && st.st_uid == ::geteuid();
}

// Equal-length tokens are compared over their whole length, so the time
// taken says nothing about where they differ.
bool same_token(std::string_view candidate, std::string_view stored) {
  if (candidate.size() != stored.size()) return false;
  return CRYPTO_memcmp(candidate.data(), stored.data(), stored.size()) == 0;
}

std::optional<std::string_view> after_header(std::string_view line, std::string_view spelled_a,
                                             std::string_view spelled_b) {
  if (line.starts_with(spelled_a)) return line.substr(spelled_a.size());
  if (line.starts_with(spelled_b)) return line.substr(spelled_b.size());
  return std::nullopt;
}

// The first token a header line of the head carries, if any.
std::optional<std::string_view> first_token_candidate(std::string_view request_text) {
  std::size_t start = 0;
  while (start <= request_text.size()) {
    const std::size_t end = std::min(request_text.find('\n', start), request_text.size());
    const std::string_view line = trim(request_text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) break;
    if (auto rest = after_header(line, "Authorization:", "authorization:")) {
      const std::string_view value = trim(*rest);
      if (value.starts_with("Bearer ") || value.starts_with("bearer ")) return trim(value.substr(7));
      continue;
    }
    if (auto rest = after_header(line, "X-Quorvel-Hub-Update-Token:", "x-quorvel-hub-update-token:")) {
      return trim(*rest);
    }
  }
  return std::nullopt;
}

}  // namespace

fs::path update_listener_token_path(const fs::path& data_dir) { return data_dir / "state" / kTokenFile; }

fs::path legacy_update_listener_token_path(const fs::path& data_dir) { return data_dir / kTokenFile; }

std::string generate_listener_token() { return random_alnum_text(LISTENER_TOKEN_LENGTH); }

Status write_update_listener_token(const fs::path& target, std::string_view token) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return make_error("update listener token path has no folder");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return make_error(fmt::format("Failed to create state dir: {}", errno_text(ec.value())));
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return make_error(fmt::format("Failed to write update listener token: {}", errno_text(ec.value())));
  remove_stale_token_temporaries(absolute);
  // The token is written to a file without a name, which gets one only for
  // the rename: a writer killed before it leaves nothing, and one killed in
  // between leaves a locked temporary that the next write removes.
  Status written = write_file_atomic(absolute / target.filename(), fmt::format("{}\n", token), 0600);
  if (!written) return with_context("Failed to write update listener token", written.error_value());
  return ok_status();
}

Result<std::string> read_update_listener_token(const fs::path& data_dir) {
  const auto failed = [](int err) {
    return make_error(fmt::format("Failed to read update listener token: {}", errno_text(err)));
  };
  const fs::path path = update_listener_token_path(data_dir);
  // Non-blocking, so that a FIFO put at the path cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!is_private_to_user(st)) return make_error("update listener token is not private to this user");
  std::string bytes;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
    if (bytes.size() > kMaxTokenFileBytes) return failed(EFBIG);
  }
  if (!is_valid_utf8(bytes)) return failed(EILSEQ);
  return std::string(trim(bytes));
}

Status verify_update_token(std::string_view request_text, const fs::path& data_dir) {
  Result<std::string> stored = read_update_listener_token(data_dir);
  if (!stored) return stored.error_value();
  if (stored->empty()) return make_error("update listener token is empty");
  const std::optional<std::string_view> candidate = first_token_candidate(request_text);
  if (!candidate) return make_error("missing update listener token");
  if (!same_token(*candidate, *stored)) return make_error("invalid update listener token");
  return ok_status();
}

}  // namespace qz
