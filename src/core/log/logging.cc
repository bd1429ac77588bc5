#include "core/log/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "core/platform/paths.h"
#include "core/util/append_file.h"
#include "core/util/files.h"
#include "core/util/stderr.h"
#include "core/util/text.h"

namespace qz {

std::mutex DESKTOP_LOG_LOCK;

namespace {

constexpr std::string_view kIndent = "    ";

std::atomic<LogCaptureHook> capture_hook{nullptr};

// The log files this process appends to, each kept open; under
// DESKTOP_LOG_LOCK. See append_log_entry.
AppendFiles& desktop_logs() {
  static AppendFiles* files = new AppendFiles;  // never destroyed: threads may log while the process ends
  return *files;
}
std::atomic<FailureLogPointer> failure_log_pointer{FailureLogPointer::tray};

// "%Y-%m-%d %H:%M:%S" of the local time now. The text only changes once a
// second or when TZ changes, so each thread keeps its last one: the lookup of
// the zone rules and strftime are then skipped for most entries of a busy log.
std::string_view local_time_stamp() {
  struct Cache {
    std::time_t second = -1;
    bool has_tz = false;
    std::string tz;
    char text[64] = {};
    std::size_t len = 0;
  };
  thread_local Cache cache;

  const std::time_t now = std::time(nullptr);
  const char* tz = std::getenv("TZ");
  const bool same_tz = (tz != nullptr) == cache.has_tz && (tz == nullptr || cache.tz == tz);
  if (now == cache.second && same_tz && cache.len > 0) return {cache.text, cache.len};

  // localtime_r is not required to look at TZ again; tzset makes it do so.
  ::tzset();
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) local = {};
  cache.len = std::strftime(cache.text, sizeof cache.text, "%Y-%m-%d %H:%M:%S", &local);
  cache.second = now;
  cache.has_tz = tz != nullptr;
  if (tz != nullptr) {
    cache.tz = tz;
  } else {
    cache.tz.clear();
  }
  return {cache.text, cache.len};
}

// Appends the entry text for one message to `out`.
void append_entry(std::string& out, std::string_view stamp, std::string_view target, std::string_view message) {
  out += '[';
  out += stamp;
  out += "] ";
  out += target;
  std::string_view rest = trim(message);
  if (rest.empty()) {
    out += '\n';
    return;
  }
  out += ": ";
  bool first = true;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    if (!first) out += kIndent;
    out += trim_end(piece);
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

// Creates the folder and its missing parents. Returns 0 or an errno value.
int make_dirs(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return err;
    if (const int e = make_dirs(parent); e != 0) return e;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  // Another process may have created it in the meantime.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// The entry goes to standard error after the reason, so that it is never lost
// without a trace.
void fall_back(const std::string& reason, std::string_view entry) {
  write_stderr_line(reason);
  write_stderr_line(entry);
}

void rotate(const fs::path& log_file) {
  const std::string base = log_file.native();
  const fs::path one = base + ".1";
  const fs::path two = base + ".2";
  const fs::path three = base + ".3";
  remove_file_logged(three);
  rename_file_logged(two, three);
  rename_file_logged(one, two);
  rename_file_logged(log_file, one);
}

// Holds one entry's text. Each thread reuses its buffer so that a busy log
// does not allocate per entry; an unusually long message does not keep its
// memory for the life of the thread.
class EntryBuffer {
 public:
  EntryBuffer() : text_(buffer()) { text_.clear(); }
  ~EntryBuffer() {
    if (text_.capacity() > kKeepBytes) std::string().swap(text_);
  }
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;
  std::string& text() { return text_; }

 private:
  static constexpr std::size_t kKeepBytes = 64 * 1024;
  static std::string& buffer() {
    thread_local std::string b;
    return b;
  }
  std::string& text_;
};

}  // namespace

void remove_file_logged(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  write_stderr_line(fmt::format("[log-rotate] failed to remove {}: {}", display_path(path), errno_text(errno)));
}

void rename_file_logged(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  int err = errno;
  if (err == ENOENT) return;
  // POSIX rename replaces a file in the way, so "exists" means a folder that
  // is not empty.
  if (err == EEXIST || err == ENOTEMPTY) {
    remove_file_logged(to);
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    err = errno;
    if (err == ENOENT) return;
  }
  write_stderr_line(
      fmt::format("[log-rotate] failed to rename {} -> {}: {}", display_path(from), display_path(to), errno_text(err)));
}

void set_log_capture_hook(LogCaptureHook hook) { capture_hook.store(hook, std::memory_order_release); }

Result<fs::path> append_log_entry(const fs::path& base, std::string_view target, std::string_view message) {
  fs::path log_file = desktop_log_path(base);
  const fs::path log_dir = log_file.parent_path();

  EntryBuffer buffer;
  std::string& entry = buffer.text();
  append_entry(entry, local_time_stamp(), target, message);

  if (const int err = make_dirs(log_dir); err != 0) {
    fall_back(
        fmt::format("[desktop-log-fallback] create_dir_all({}) failed: {}", display_path(log_dir), errno_text(err)),
        entry);
    return make_error(errno_text(err));
  }

  std::lock_guard<std::mutex> lock(DESKTOP_LOG_LOCK);
  AppendFile& file = desktop_logs().at(log_file, log_file.native() + ".1");

  struct stat st;
  if (::stat(log_file.c_str(), &st) == 0) {
    if (static_cast<std::uint64_t>(st.st_size) >= DESKTOP_LOG_ROTATE_BYTES) {
      rotate(log_file);
      file.rotated_away();
    }
  } else if (errno != ENOENT) {
    write_stderr_line(
        fmt::format("[log-rotate] failed to read metadata for {}: {}", display_path(log_file), errno_text(errno)));
  }

  // The logs folder is writable from inside the Hub container, so what
  // stands at the name is not trusted: the entries go only to a file that
  // is ours, kept open (see AppendFile), never through a link or a second
  // name into another file, and a FIFO without a reader fails at once
  // instead of holding every logging thread.
  std::string open_error;
  const int fd = file.descriptor(&open_error);
  if (fd < 0) {
    fall_back(fmt::format("[desktop-log-fallback] failed to write {}: {}", display_path(log_file), open_error), entry);
    return make_error(open_error);
  }
  if (Status written = write_all_fd(fd, entry); !written.ok()) {
    fall_back(fmt::format("[desktop-log-fallback] failed to append to {}: {}", display_path(log_file), written.error()),
              entry);
    return written.error_value();
  }

  if (const LogCaptureHook hook = capture_hook.load(std::memory_order_acquire)) {
    try {
      hook(target, message, true);
    } catch (...) {
      // Capture is best effort; the entry is already in the file.
    }
  }
  return log_file;
}

// The failure was already reported on standard error with the entry itself.
void write_log(const fs::path& base, std::string_view target, std::string_view message) {
  (void)append_log_entry(base, target, message);
}

void write_default_log(std::string_view target, std::string_view message) {
  write_log(hub_data_dir(), target, message);
}

void set_failure_log_pointer(FailureLogPointer pointer) { failure_log_pointer.store(pointer); }

Error logged_failure(const fs::path& base, std::string_view target, std::string_view text, ErrorKind kind) {
  write_log(base, target, text);
  if (failure_log_pointer.load() == FailureLogPointer::log_file) {
    return make_error(fmt::format("{} Details are in {}.", text, utf8_lossy(desktop_log_path(base).native())), kind);
  }
  return make_error(with_view_logs_hint(text), kind);
}

Error logged_failure(const fs::path& base, std::string_view target, const Error& error) {
  return logged_failure(base, target, error.message, error.kind);
}

}  // namespace qz
