// The window shell's JSON key-value settings store: one JSON object in a file
// under the application's own data folder (`settings.json` for the
// application; pages may name other store files inside that folder).
//
// Changes are kept in memory and written to the file by the store itself 100
// ms after the last change, so a burst of changes costs one write; `save`
// writes at once. Every write replaces the whole file atomically, so a crash
// or kill -9 leaves the old content or the new one. A file that exists but
// does not hold a JSON object, or nests deeper than any setting does (more
// than 512 levels), is never overwritten: opening it fails with a text that
// names it, and the application goes on with its defaults. The last 64 KiB
// below the file's 16 MiB bound are kept for the application's own
// settings: no change a page makes grows the file into them, so the
// window's size and position always fit. The store logs nothing; a write
// that fails in the background goes to the `report` callback.
//
// Every member may be called from any thread; the store serialises its own
// access and owns one writer thread, which its destructor joins after writing
// what is still unsaved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace qz::shell {

// The name the application opens its own store by.
inline constexpr const char* SETTINGS_STORE_NAME = "settings.json";

// The most a store file may hold; a larger one is refused when opened.
inline constexpr std::size_t STORE_MAX_BYTES = 16u << 20;
// The last bytes below STORE_MAX_BYTES, which only the application's own
// settings (set_own) may fill.
inline constexpr std::size_t STORE_RESERVE_BYTES = 64u << 10;

struct StoreOptions {
  // Quiet time after the last change before the store writes its file.
  std::chrono::milliseconds save_delay{100};
  // The clock the quiet time is measured on; steady_clock when empty. Tests
  // pass a clock they move by hand (see SettingsStore::wake_for_testing).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Told every failed background write, on the writer thread.
  std::function<void(const std::string&)> report;
  // Told after every write of the file, on the writing thread (tests count writes).
  std::function<void()> on_written;
};

class SettingsStore {
 public:
  // Loads the file: a missing file gives an empty store (the file is created
  // at the first save); an unreadable file, one that is not a regular file,
  // one larger than 16 MiB (judged by its size before anything is read), or
  // one that does not hold a JSON object or nests too deeply, fails with a
  // text naming it and is left as it is. Temporary files that killed writers left in its folder are
  // removed.
  static Result<std::shared_ptr<SettingsStore>> open(const std::filesystem::path& file, StoreOptions options = {});

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;
  ~SettingsStore();

  // A page's change. Refuses, leaving the store as it was, a value nested so
  // deeply that the file would pass 512 levels, or one that would grow the
  // file past STORE_MAX_BYTES - STORE_RESERVE_BYTES. A change that does not
  // grow the file is taken, so that a page can always make room.
  Status set(const std::string& key, nlohmann::json value);
  // The application's own settings: every member of `entries` (a JSON
  // object) is set, or none is. They may fill the reserve, up to
  // STORE_MAX_BYTES; otherwise refused as `set` is.
  Status set_own(const nlohmann::json& entries);
  std::optional<nlohmann::json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  // True when the key was there.
  bool remove(const std::string& key);
  // Removes every key, defaults included.
  void clear();
  // Keys the store lacks take their value from `defaults` (a JSON object);
  // what the file holds wins. All or none, refused as a page's `set` is.
  // Nothing is written for it: the defaults reach the file with the next
  // change.
  Status fill_missing(const nlohmann::json& defaults);
  // Replaces the whole content with `defaults` (a JSON object), as a change;
  // refused as a page's `set` is.
  Status reset_to(const nlohmann::json& defaults);
  std::vector<std::string> keys() const;
  nlohmann::json entries() const;  // a copy of the whole object
  std::size_t length() const;

  // Writes the file now (also when nothing changed). The system's error text
  // on failure; content that a later open would refuse (too deep, too large)
  // is not written, and the file keeps what it held.
  Status save();
  // Replaces the memory with the file's content; a corrupt file fails as in
  // `open` and leaves the memory as it was.
  Status reload();

  const std::filesystem::path& file() const { return file_; }

  // Makes the writer look at the clock again; tests call it after moving the
  // clock they passed in.
  void wake_for_testing();

 private:
  SettingsStore(std::filesystem::path file, nlohmann::json data, StoreOptions options);
  std::chrono::steady_clock::time_point now() const;
  void changed();  // with mu_ held
  void writer_loop();
  Status write_snapshot();

  const std::filesystem::path file_;
  const StoreOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  nlohmann::json data_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_change_{};
  // Held across snapshot and write, so that writes reach the file in the
  // order their snapshots were taken.
  std::mutex write_mu_;
  std::thread writer_;
};

// Resolves a store name that a page passes to a file inside `folder`:
// relative, without "." or ".." parts, and not reaching outside the folder
// through a link. Fails with "Not allowed to use store path {name}".
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& folder, std::string_view name);

// The stores of one folder, each opened once and shared by every caller that
// names it (the application's own and those the pages name). Any thread.
class StoreFolder {
 public:
  explicit StoreFolder(std::filesystem::path folder, StoreOptions options = {});
  // Resolves the name (resolve_store_path), creates the folders on the way
  // (0700) and opens the store, or returns the one already open.
  Result<std::shared_ptr<SettingsStore>> open(std::string_view name);

 private:
  const std::filesystem::path folder_;
  const StoreOptions options_;
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<SettingsStore>> open_;
};

}  // namespace qz::shell
