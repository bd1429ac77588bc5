#include "shell/services/settings_store.h"

#include <sys/stat.h>

#include <array>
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
  if (st.st_size > static_cast<off_t>(STORE_MAX_BYTES)) return refuse("is too large");
  // The file may grow after the look at its size: one byte past the bound
  // is read at most.
  std::optional<std::string> bytes = read_open_file(fd.get(), STORE_MAX_BYTES, &error);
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

// The bytes of `text` as dump writes it, quotes included: valid UTF-8 is
// written as it is, quotes, backslashes and control characters escaped.
std::size_t quoted_bytes(const std::string& text) {
  // The extra bytes each byte costs, looked up rather than tested: a text
  // of megabytes is measured in one plain pass.
  static constexpr std::array<unsigned char, 256> extra = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 5;  // a "\u" escape and four hex digits
    for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[static_cast<unsigned char>(c)] = 1;
    return table;
  }();
  std::size_t bytes = text.size() + 2;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) bytes += extra[data[i]];
  return bytes;
}

// The bytes dump(2) writes for `value` nested `level` deep (the file's
// object is level 0), counted rather than printed: a page's set into a
// store of megabytes prints nothing. `value` lies within MAX_JSON_DEPTH.
std::size_t printed_bytes(const json& value, std::size_t level) {
  const std::size_t indent = 2 * (level + 1);
  // "{\n" or "[\n", ",\n" between members, then "\n", the closing indent
  // and "}" or "]".
  const auto frame = [&] { return 2 + 2 * (value.size() - 1) + 1 + 2 * level + 1; };
  switch (value.type()) {
    case json::value_t::object: {
      if (value.empty()) return 2;
      std::size_t bytes = frame();
      for (auto it = value.begin(); it != value.end(); ++it)
        bytes += indent + quoted_bytes(it.key()) + 2 + printed_bytes(it.value(), level + 1);
      return bytes;
    }
    case json::value_t::array: {
      if (value.empty()) return 2;
      std::size_t bytes = frame();
      for (const json& item : value) bytes += indent + printed_bytes(item, level + 1);
      return bytes;
    }
    case json::value_t::string:
      return quoted_bytes(value.get_ref<const std::string&>());
    default:
      return value.dump().size();
  }
}

// The size of the file that holds `data`, as write_snapshot writes it.
std::size_t file_bytes(const json& data) { return printed_bytes(data, 0) + 1; }

// What a change brings, as its refusal names it ("the value of theme").
struct Subject {
  std::string name;
  bool plural = false;
  std::string not_stored() const { return plural ? "; they were not stored" : "; it was not stored"; }
};

// Refuses what is nested so deeply that the file, with `levels_around`
// levels around it, would pass MAX_JSON_DEPTH.
Status refuse_too_deep(const json& value, std::size_t levels_around, const Subject& what) {
  if (nested_within(value, MAX_JSON_DEPTH - levels_around)) return ok_status();
  return make_error(what.name + (what.plural ? " are" : " is") + " nested more than " +
                    std::to_string(MAX_JSON_DEPTH - levels_around) + " levels deep" + what.not_stored());
}

// The most of the file a page's change may fill.
constexpr std::size_t PAGE_LIMIT_BYTES = STORE_MAX_BYTES - STORE_RESERVE_BYTES;

// Refuses `candidate` in place of `current` when its file would pass
// `limit` bytes and be larger than the current one: a change that grows
// nothing is taken, so that a store already past the limit can shrink.
Status refuse_growth(const json& candidate, const json& current, std::size_t limit, const fs::path& file,
                     const Subject& what) {
  const std::size_t after = file_bytes(candidate);
  // The current content is measured only past the limit: a common change
  // costs one measure.
  if (after <= limit || after <= file_bytes(current)) return ok_status();
  std::string text =
      what.name + " would make settings file " + file.string() + " larger than " + std::to_string(limit) + " bytes";
  if (limit < STORE_MAX_BYTES)
    text +=
        " (its last " + std::to_string(STORE_MAX_BYTES - limit) + " bytes are kept for the application's own settings)";
  return make_error(text + what.not_stored());
}

// Why the file the store would write could not be read back; none when it
// could.
std::optional<std::string> unreadable_text(const std::string& bytes) {
  if (bytes.size() > STORE_MAX_BYTES) return "would be larger than " + std::to_string(STORE_MAX_BYTES) + " bytes";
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
  const Subject what{"the value of " + key};
  // The file holds the value one level down, inside its object.
  if (Status deep = refuse_too_deep(value, 1, what); !deep) return deep;
  std::lock_guard lock(mu_);
  json candidate = data_;
  candidate[key] = std::move(value);
  if (Status grows = refuse_growth(candidate, data_, PAGE_LIMIT_BYTES, file_, what); !grows) return grows;
  data_ = std::move(candidate);
  changed();
  return ok_status();
}

Status SettingsStore::set_own(const json& entries) {
  if (!entries.is_object()) return ok_status();
  const Subject what{"the application's own settings", true};
  if (Status deep = refuse_too_deep(entries, 0, what); !deep) return deep;
  std::lock_guard lock(mu_);
  json candidate = data_;
  for (auto it = entries.begin(); it != entries.end(); ++it) candidate[it.key()] = it.value();
  if (Status grows = refuse_growth(candidate, data_, STORE_MAX_BYTES, file_, what); !grows) return grows;
  data_ = std::move(candidate);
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

Status SettingsStore::fill_missing(const json& defaults) {
  if (!defaults.is_object() || defaults.empty()) return ok_status();
  const Subject what{"the defaults", true};
  if (Status deep = refuse_too_deep(defaults, 0, what); !deep) return deep;
  std::lock_guard lock(mu_);
  json candidate = data_;
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!candidate.contains(it.key())) candidate[it.key()] = it.value();
  if (Status grows = refuse_growth(candidate, data_, PAGE_LIMIT_BYTES, file_, what); !grows) return grows;
  data_ = std::move(candidate);
  return ok_status();
}

Status SettingsStore::reset_to(const json& defaults) {
  const Subject what{"the defaults", true};
  json candidate = defaults.is_object() ? defaults : json::object();
  if (Status deep = refuse_too_deep(candidate, 0, what); !deep) return deep;
  std::lock_guard lock(mu_);
  if (Status grows = refuse_growth(candidate, data_, PAGE_LIMIT_BYTES, file_, what); !grows) return grows;
  data_ = std::move(candidate);
  changed();
  return ok_status();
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
