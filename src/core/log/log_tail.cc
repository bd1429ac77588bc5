#include "core/log/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/text.h"
#include "core/util/unique_fd.h"

namespace qz {
namespace {

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

std::mutex read_hook_mutex;
std::function<void()>& read_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

std::string read_desktop_log_tail(const fs::path& log_file) {
  // The log's folder is writable from inside the Hub container, so what
  // stands at the name is not trusted: a link is not followed (the page
  // would read any file the user can), and O_NONBLOCK keeps a FIFO without
  // a writer from holding a task worker for ever; anything but a regular
  // file is refused before a byte is read.
  const UniqueFd file(::open(log_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return {};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return {};
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t start = size > DESKTOP_LOG_TAIL_BYTES ? size - DESKTOP_LOG_TAIL_BYTES : 0;
  std::function<void()> after_read;
  {
    std::lock_guard<std::mutex> lock(read_hook_mutex);
    after_read = read_hook();
  }
  // Only up to the size seen above: the Hub's container can write into the
  // log's folder, and a writer that appends faster than we read must not
  // hold this task worker or grow the text without end. What is appended
  // meanwhile shows in the next call.
  std::string bytes(static_cast<size_t>(size - start), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got =
        ::pread(file.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(start + filled));
    if (got < 0) return {};
    if (got == 0) break;  // truncated meanwhile
    filled += static_cast<size_t>(got);
    if (after_read) after_read();
  }
  bytes.resize(filled);
  std::string_view text(bytes);
  if (start > 0) {
    // The window may begin inside a character that started before it.
    size_t skip = 0;
    while (skip < text.size() && is_continuation(static_cast<unsigned char>(text[skip]))) ++skip;
    text.remove_prefix(skip);
  }
  // One stray byte from any writer must not hide the whole log from the
  // user who needs it: decoded lossily, every whole line still shows.
  std::string decoded;
  if (!is_valid_utf8(text)) {
    decoded = utf8_lossy(text);
    text = decoded;
  }

  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  size_t first = 0;
  if (start > 0 && lines.size() >= 2) first = 1;  // the window's first line is cut
  if (lines.size() - first > DESKTOP_LOG_TAIL_LINES) first = lines.size() - DESKTOP_LOG_TAIL_LINES;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

void set_log_tail_read_hook_for_testing(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(read_hook_mutex);
  read_hook() = std::move(hook);
}

}  // namespace qz
