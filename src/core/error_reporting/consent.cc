#include "core/error_reporting/consent.h"

#include <atomic>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr const char* kConsentKey = "allowErrorMonitoring";

// Set once and never changed afterwards, so readers need no lock: a reader
// either sees no path or a complete one.
std::atomic<const fs::path*> CONSENT_SETTINGS_PATH{nullptr};

struct ConsentCache {
  std::optional<SteadyTime> checked_at;  // empty until the first read
  ConsentVerdict verdict = ConsentVerdict::unset;
};

struct GuardedConsentCache {
  std::mutex mutex;
  ConsentCache cache;
};

// Constant-initialised, so usable from any thread at any time, even by code
// that runs during static initialisation.
constinit GuardedConsentCache CONSENT_CACHE;

// True for granted and unset.
bool consent_allows(ConsentVerdict verdict) {
  return verdict == ConsentVerdict::granted || verdict == ConsentVerdict::unset;
}

}  // namespace

ConsentVerdict read_consent_verdict(const fs::path& settings_file) {
  const Result<std::string> read = read_file(settings_file);
  if (!read.ok()) return read.kind() == ErrorKind::not_found ? ConsentVerdict::unset : ConsentVerdict::unreadable;
  if (!is_valid_utf8(*read)) return ConsentVerdict::unreadable;

  const nlohmann::json settings = nlohmann::json::parse(*read, nullptr, /*allow_exceptions=*/false);
  if (settings.is_discarded() || !settings.is_object()) return ConsentVerdict::unreadable;
  const auto it = settings.find(kConsentKey);
  if (it == settings.end() || it->is_null()) return ConsentVerdict::unset;
  if (!it->is_boolean()) return ConsentVerdict::unreadable;
  return it->get<bool>() ? ConsentVerdict::granted : ConsentVerdict::refused;
}

bool set_consent_settings_path(const fs::path& settings_file) {
  if (CONSENT_SETTINGS_PATH.load(std::memory_order_acquire) != nullptr) return false;
  auto* candidate = new fs::path(settings_file);
  const fs::path* expected = nullptr;
  if (!CONSENT_SETTINGS_PATH.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    return false;
  }
  return true;
}

std::optional<fs::path> consent_settings_path() {
  const fs::path* path = CONSENT_SETTINGS_PATH.load(std::memory_order_acquire);
  if (path == nullptr) return std::nullopt;
  return *path;
}

bool error_monitoring_allowed() {
  const fs::path* path = CONSENT_SETTINGS_PATH.load(std::memory_order_acquire);
  if (path == nullptr) return false;

  // Read before locking: the clock has a lock of its own, and nothing else is
  // taken while CONSENT_CACHE is held.
  const SteadyTime now = steady_now();
  std::lock_guard<std::mutex> lock(CONSENT_CACHE.mutex);
  ConsentCache& cache = CONSENT_CACHE.cache;
  // A clock that reads earlier than the last check cannot say how old the
  // verdict is; trust it rather than read the file on every call.
  if (cache.checked_at && (now < *cache.checked_at || now - *cache.checked_at < waits().consent_cache)) {
    return consent_allows(cache.verdict);
  }
  cache.verdict = read_consent_verdict(*path);
  cache.checked_at = now;
  return consent_allows(cache.verdict);
}

void reset_consent_for_testing() {
  delete CONSENT_SETTINGS_PATH.exchange(nullptr, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lock(CONSENT_CACHE.mutex);
  CONSENT_CACHE.cache = ConsentCache{};
}

}  // namespace qz
