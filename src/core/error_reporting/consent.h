// Whether the user allows error monitoring right now. The answer comes from
// the Hub backend's own settings file (state/settings.json in the Hub data
// folder, key "allowErrorMonitoring"), so a change made in the Hub's settings
// takes effect here within about a second, without a restart.
//
// A user who never touched the setting is reported on; an explicit false, or
// a damaged settings file, stops reporting.
//
// read_consent_verdict and consent_settings_path are this module's own steps,
// declared here only so that its tests reach them alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qz {

namespace fs = std::filesystem;

// What the settings file says. Values are fixed: they are what the cache
// stores.
enum class ConsentVerdict : std::uint8_t {
  granted = 0,     // the key is true
  refused = 1,     // the key is false
  unset = 2,       // the file or the key is missing, or the key is null
  unreadable = 3,  // the file cannot be read, is not UTF-8, not JSON, not an
                   // object, or the key is of another type
};

// Reads the settings file now, without the cache.
ConsentVerdict read_consent_verdict(const fs::path& settings_file);

// Fixes CONSENT_SETTINGS_PATH, the settings file error_monitoring_allowed
// reads. Only the first call in a process takes effect (error-reporting
// start-up makes it); returns whether this call did.
bool set_consent_settings_path(const fs::path& settings_file);

// CONSENT_SETTINGS_PATH, when set.
std::optional<fs::path> consent_settings_path();

// True when reporting is allowed now: false while CONSENT_SETTINGS_PATH is
// unset, else what the settings file says, read at most once per
// waits().consent_cache (one second) on the steady_now() clock. Safe to call
// from any thread, also while DESKTOP_LOG_LOCK is held; it takes no other
// lock while holding CONSENT_CACHE.
bool error_monitoring_allowed();

// Forgets CONSENT_SETTINGS_PATH and the cached verdict (tests only; not safe
// while another thread calls error_monitoring_allowed).
void reset_consent_for_testing();

}  // namespace qz
