#include "shell/services/settings_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/files.h"
#include "core/util/json_depth.h"
#include "core/util/unique_fd.h"

namespace qz::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A settings file is small; a huge one is not ours and is not read whole.
constexpr std::size_t MAX_STORE_BYTES = 16u << 20;

// The file's bytes, judged by what the opened file is before any byte is
// read: a huge file is refused by its size, not read whole first.
Result<std::string> read_store_bytes(const fs::path& file) {
  auto refuse = [&](const std::string& why) {
    return make_error("settings file " + file.string() + " " + why + "; it was left as it is");
  };
  std::string error;
  struct stat st {};
  const UniqueFd fd(open_regular_for_reading(file, &st, &error));
  if (fd.get() < 0) {
    if (errno == ENOENT) return make_error(std::move(error), ErrorKind::not_found);
    if (errno == EISDIR || errno == EINVAL) return refuse("is not a regular file");
    return refuse("cannot be read (" + error + ")");
  }
  if (st.st_size > static_cast<off_t>(MAX_STORE_BYTES)) return refuse("is too large");
  // The file may grow after the look at its size: one byte past the bound
  // is read at most.
  std::optional<std::string> bytes = read_open_file(fd.get(), MAX_STORE_BYTES, &error);
  if (!bytes) return refuse(errno == EFBIG ? std::string("is too large") : "cannot be read (" + error + ")");
  return std::move(*bytes);
}

// The file's object, or a text saying why the file cannot be used. A
// missing file is an empty store.
Result<json> load_object(const fs::path& file) {
  auto bytes = read_store_bytes(file);
  if (!bytes.ok()) {
    if (bytes.kind() == ErrorKind::not_found) return json::object();
    return bytes.error_value();
  }
  if (!json_depth_within_limit(*bytes)) {
    return make_error("settings file " + file.string() + " is nested more than " + std::to_string(MAX_JSON_DEPTH) +
                      " levels deep; it was left as it is");
  }
  json data = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded() || !data.is_object()) {
    return make_error("settings file " + file.string() + " does not hold a JSON object; it was left as it is");
  }
  return data;
}

// Whether no array or object in `value` lies deeper than `limit` (the
// outermost one is depth 1). Walked without recursion, and given up at the
// first level past the bound.
bool nested_within(const json& value, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return false;
    for (const json& child : *node) open.emplace_back(&child, depth + 1);
  }
  return true;
}

// Why the file the store would write could not be read back; none when it
// could.
std::optional<std::string> unreadable_text(const std::string& bytes) {
  if (bytes.size() > MAX_STORE_BYTES) return "would be larger than " + std::to_string(MAX_STORE_BYTES) + " bytes";
  if (!json_depth_within_limit(bytes))
    return "would be nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep";
  return std::nullopt;
}

bool inside(const fs::path& folder, const fs::path& candidate) {
  auto f = folder.begin();
  auto c = candidate.begin();
  for (; f != folder.end(); ++f, ++c) {
    if (f->empty()) continue;  // the trailing empty part of "a/b/"
    if (c == candidate.end() || *f != *c) return false;
  }
  return c != candidate.end();
}

}  // namespace

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const fs::path& file, StoreOptions options) {
  auto data = load_object(file);
  if (!data.ok()) return data.error_value();
  remove_stale_temp_files(file.has_parent_path() ? file.parent_path() : fs::path("."));
  return std::shared_ptr<SettingsStore>(new SettingsStore(file, std::move(*data), std::move(options)));
}

SettingsStore::SettingsStore(fs::path file, json data, StoreOptions options)
    : file_(std::move(file)), options_(std::move(options)), data_(std::move(data)) {
  writer_ = std::thread([this] { writer_loop(); });
}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

std::chrono::steady_clock::time_point SettingsStore::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void SettingsStore::changed() {
  dirty_ = true;
  last_change_ = now();
  wake_.notify_all();
}

Status SettingsStore::set(const std::string& key, json value) {
  // The file holds the value one level down, inside its object.
  if (!nested_within(value, MAX_JSON_DEPTH - 1)) {
    return make_error("the value of " + key + " is nested more than " + std::to_string(MAX_JSON_DEPTH - 1) +
                      " levels deep; it was not stored");
  }
  std::lock_guard lock(mu_);
  // Tried in place and taken back when the file would grow past what a
  // later open reads.
  std::optional<json> before;
  if (auto it = data_.find(key); it != data_.end()) before = std::move(*it);
  data_[key] = std::move(value);
  if (data_.dump(2, ' ', false, json::error_handler_t::replace).size() + 1 > MAX_STORE_BYTES) {
    if (before)
      data_[key] = std::move(*before);
    else
      data_.erase(key);
    return make_error("the value of " + key + " would make settings file " + file_.string() + " larger than " +
                      std::to_string(MAX_STORE_BYTES) + " bytes; it was not stored");
  }
  changed();
  return ok_status();
}

std::optional<json> SettingsStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool SettingsStore::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return data_.contains(key);
}

bool SettingsStore::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  if (data_.erase(key) == 0) return false;
  changed();
  return true;
}

void SettingsStore::clear() {
  std::lock_guard lock(mu_);
  data_ = json::object();
  changed();
}

void SettingsStore::fill_missing(const json& defaults) {
  if (!defaults.is_object()) return;
  std::lock_guard lock(mu_);
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!data_.contains(it.key())) data_[it.key()] = it.value();
}

void SettingsStore::reset_to(const json& defaults) {
  std::lock_guard lock(mu_);
  data_ = defaults.is_object() ? defaults : json::object();
  changed();
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

json SettingsStore::entries() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::size_t SettingsStore::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

Status SettingsStore::save() { return write_snapshot(); }

Status SettingsStore::reload() {
  auto data = load_object(file_);
  if (!data.ok()) return data.error_value();
  std::lock_guard lock(mu_);
  data_ = std::move(*data);
  dirty_ = false;
  return ok_status();
}

void SettingsStore::wake_for_testing() { wake_.notify_all(); }

Status SettingsStore::write_snapshot() {
  std::lock_guard write_lock(write_mu_);
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    bytes = data_.dump(2);
    dirty_ = false;
  }
  bytes += '\n';
  // What a later open would refuse is never written: the file keeps what
  // it held.
  if (std::optional<std::string> why = unreadable_text(bytes))
    return make_error("settings file " + file_.string() + " " + *why + "; it was not written");
  Status status = write_file_atomic(file_, bytes);
  if (options_.on_written) options_.on_written();
  return status;
}

void SettingsStore::writer_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!dirty_) {
      if (stopping_) return;
      wake_.wait(lock);
      continue;
    }
    if (!stopping_) {
      const auto due = last_change_ + options_.save_delay;
      const auto t = now();
      if (t < due) {
        // Waits on the real clock for the time the store's clock says is
        // left; an injected clock is asked again after each wait.
        wake_.wait_for(lock, due - t);
        continue;
      }
    }
    lock.unlock();
    Status status = write_snapshot();
    if (!status.ok() && options_.report) options_.report(status.error());
    lock.lock();
  }
}

Result<fs::path> resolve_store_path(const fs::path& folder, std::string_view name) {
  auto refuse = [&] { return make_error("Not allowed to use store path " + std::string(name)); };
  if (name.empty() || name.find('\0') != std::string_view::npos) return refuse();
  const fs::path relative(name);
  if (relative.is_absolute() || name.back() == '/') return refuse();
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == "..") return refuse();
  }
  // Links inside the folder are followed as the file system would: the path
  // they lead to must still lie inside the folder.
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return refuse();
  const fs::path target = fs::weakly_canonical(folder / relative, ec);
  if (ec || !inside(base, target)) return refuse();
  return folder / relative;
}

StoreFolder::StoreFolder(fs::path folder, StoreOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {}

Result<std::shared_ptr<SettingsStore>> StoreFolder::open(std::string_view name) {
  auto path = resolve_store_path(folder_, name);
  if (!path.ok()) return path.error_value();
  std::lock_guard lock(mu_);
  if (auto it = open_.find(*path); it != open_.end()) return it->second;
  std::error_code ec;
  const bool folder_was_missing = !fs::exists(folder_, ec);
  fs::create_directories(path->parent_path(), ec);
  if (ec) return make_error("cannot create " + path->parent_path().string() + ": " + ec.message());
  // A folder made here is the user's alone: pages may keep tokens in their stores.
  if (folder_was_missing) ::chmod(folder_.c_str(), 0700);
  // The folders were created after the check: ask again, so that a link
  // planted in between is still caught.
  auto again = resolve_store_path(folder_, name);
  if (!again.ok()) return again.error_value();
  auto store = SettingsStore::open(*path, options_);
  if (!store.ok()) return store;
  open_.emplace(*path, *store);
  return store;
}

}  // namespace qz::shell
