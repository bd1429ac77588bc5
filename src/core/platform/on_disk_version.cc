#include "core/platform/on_disk_version.h"

#include <mutex>
#include <utility>

#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

struct CachedVersion {
  FileStamp stamp;
  std::optional<std::string> version;
};

std::mutex cache_mutex;
std::optional<CachedVersion> cache;

std::string_view without_leading_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// The last word of the line, words being separated by Unicode white space.
std::string_view last_word(std::string_view line) {
  line = trim_end(line);
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const std::size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? byte : byte & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < line.size(); ++k) c = (c << 6) | (line[i + k] & 0x3F);
    i += len;
    if (is_unicode_white_space(c)) start = i;
  }
  return line.substr(start);
}

std::optional<std::string> probe_version(const fs::path& program) {
  // A replacement that never answers must not hold the caller for ever:
  // the time limit kills it (and anything it started) and reaps it.
  Result<ProcessOutput> run =
      run_process(program.string(), {"--version"}, ProcessOptions{.time_limit = waits().on_disk_version_limit});
  if (!run.ok() || !run->success()) return std::nullopt;
  return version_from_output(run->stdout_bytes);
}

OnDiskVersionState state(std::string_view expected, std::optional<std::string> on_disk, bool differs) {
  return OnDiskVersionState{std::string(without_leading_v(expected)), std::move(on_disk), differs};
}

}  // namespace

std::optional<std::string> version_from_output(const std::string& out) {
  if (!is_valid_utf8(out)) return std::nullopt;
  std::string_view line = std::string_view(out).substr(0, out.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view word = without_leading_v(last_word(line));
  if (word.empty() || word.front() < '0' || word.front() > '9' || word.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(word);
}

OnDiskVersionState on_disk_version_state_of(const std::optional<StartedBinary>& started, std::string_view expected) {
  if (!started) return state(expected, std::nullopt, false);
  // A file whose metadata cannot be read now (deleted, say) counts as
  // unchanged: there is nothing newer to run.
  const std::optional<FileStamp> now = file_stamp(started->path);
  if (!now || (started->stamp && *now == *started->stamp)) return state(expected, std::nullopt, false);

  // Taken again: the answer is cached under the stamp of the file that ran.
  const std::optional<FileStamp> stamp = file_stamp(started->path);
  if (!stamp) return state(expected, std::nullopt, true);

  std::optional<std::optional<std::string>> known;
  {
    std::lock_guard lock(cache_mutex);
    if (cache && cache->stamp == *stamp) known = cache->version;
  }
  if (!known) {
    known = probe_version(started->path);
    std::lock_guard lock(cache_mutex);
    cache = CachedVersion{*stamp, *known};
  }
  const std::optional<std::string>& version = *known;
  const bool differs = !version || *version != without_leading_v(expected);
  return state(expected, version, differs);
}

OnDiskVersionState on_disk_version_state(std::string_view expected) {
  return on_disk_version_state_of(started_binary(), expected);
}

void reset_on_disk_version_cache_for_testing() {
  std::lock_guard lock(cache_mutex);
  cache.reset();
}

}  // namespace qz
