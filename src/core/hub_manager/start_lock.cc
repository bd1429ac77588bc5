#include "core/hub_manager/start_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/lock_file.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

// Far above any record of ours: a longer file is no record.
constexpr std::size_t kRecordBytes = 64;

// When the system says process `pid` began, as text that stays the same for
// the process's life and differs for a later process given the same id;
// none when there is no such process or it cannot be read.
std::optional<std::string> process_start_time(pid_t pid) {
#if defined(__linux__)
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const UniqueFd owned(fd);
  // The line is short, but the command name in it is the process's own
  // choice: bounded, and read after the last ')' that ends it.
  char buf[1024];
  ssize_t n = -1;
  do {
    n = ::read(owned.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buf, static_cast<std::size_t>(n));
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // Fields after the name, from the third (the state) on; the start time
  // is the 22nd.
  int field = 3;
  for (std::string_view word : split(line.substr(name_end + 1), ' ')) {
    if (word.empty()) continue;
    if (field++ != 22) continue;
    if (word.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::string(word);
  }
  return std::nullopt;
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const timeval began = info.kp_proc.p_starttime;
  return fmt::format("{}.{:06}", static_cast<long long>(began.tv_sec), static_cast<long long>(began.tv_usec));
#else
  (void)pid;
  return std::nullopt;
#endif
}

// The holder of the exclusive lock is an operation of ours: the file holds
// a record whose process runs and began when the record says. Whoever else
// holds it (another user's process that opened the file while earlier
// versions left it open to all, or any program of the user's) writes no
// record through a lock it only reads; a record left by a holder that was
// killed names a process that is gone, or one that began later under the
// same id; a record of earlier versions (the id alone) proves nothing.
bool records_live_holder(int fd) {
  char buf[kRecordBytes];
  ssize_t n = -1;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 1 || n == static_cast<ssize_t>(sizeof buf) || buf[n - 1] != '\n') return false;
  const std::string_view record(buf, static_cast<std::size_t>(n - 1));
  const std::size_t space = record.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view id = record.substr(0, space);
  const std::string_view began = record.substr(space + 1);
  if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (began.empty() || began.find_first_of(" \n") != std::string_view::npos) return false;
  long long pid = 0;
  for (char c : id) pid = pid * 10 + (c - '0');
  // Signal 0 only asks: an error (no such process, or another user's)
  // means no holder of ours.
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  return process_start_time(static_cast<pid_t>(pid)) == began;
}

std::optional<timespec> modification_time(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Sets the file's modification time to `when`, its access time untouched.
void set_modification_time(int fd, const timespec& when) {
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, when};
  (void)::futimens(fd, times);
}

}  // namespace

std::string start_lock_record(pid_t pid) {
  const std::optional<std::string> began = process_start_time(pid);
  return began ? fmt::format("{} {}\n", pid, *began) : fmt::format("{}\n", pid);
}

StartLock::StartLock(const fs::path& data_dir) {
  const fs::path path = data_dir / START_LOCK_FILE;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // A file made now tells of no start: its time is set to none (the epoch)
  // unless a start stamps it.
  const bool existed = fs::exists(path, ec);
  auto opened = open_lock_file(path);
  if (!opened) {
    error_ = fmt::format("Cannot open the start lock {}: {}", display_path(path), opened.error());
    return;
  }
  fd_ = std::move(*opened);
  const auto tries = std::max<long long>(1, waits().start_lock_wait.count());
  for (long long attempt = 0; attempt < tries; ++attempt) {
    const Result<LockTry> locked = try_lock_exclusive(fd_.get());
    if (locked && *locked == LockTry::held) {
      outcome_ = Outcome::held;
      kept_time_ = existed ? modification_time(fd_.get()) : timespec{.tv_sec = 0, .tv_nsec = 0};
      (void)!::ftruncate(fd_.get(), 0);
      (void)write_all_fd(fd_.get(), start_lock_record(::getpid()));
      // The record's write moved the time; a start stamps its own later.
      if (kept_time_) set_modification_time(fd_.get(), *kept_time_);
      return;
    }
    const Result<LockTry> shared = locked ? try_lock_shared(fd_.get()) : locked;
    if (!shared) {
      error_ = fmt::format("Cannot lock the start lock {}: {}", display_path(path), shared.error());
      return;
    }
    if (*shared == LockTry::held) {
      unlock(fd_.get());
    } else if (records_live_holder(fd_.get())) {
      outcome_ = Outcome::busy;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  outcome_ = Outcome::refused;
  error_ = fmt::format("Cannot start the Hub: another program holds the start lock {}.", display_path(path));
}

void StartLock::stamp_start() {
  if (outcome_ != Outcome::held) return;
  (void)::futimens(fd_.get(), nullptr);
  kept_time_ = modification_time(fd_.get());
}

StartLock::~StartLock() {
  // Emptied while still held: no later look takes a record for a holder.
  if (outcome_ != Outcome::held) return;
  (void)!::ftruncate(fd_.get(), 0);
  if (kept_time_) set_modification_time(fd_.get(), *kept_time_);
}

bool start_lock_held_by_ours(const fs::path& data_dir) {
  const fs::path path = data_dir / START_LOCK_FILE;
  std::error_code ec;
  // No lock file: nothing ever held it, and nothing holds it now.
  if (!fs::exists(path, ec)) return false;
  Result<UniqueFd> opened = open_lock_file(path);
  if (!opened) return false;
  const Result<LockTry> shared = try_lock_shared(opened->get());
  // An exclusive holder counts only when it is one of ours: any other
  // program could hold the file for ever.
  return shared && *shared == LockTry::busy && records_live_holder(opened->get());
}

}  // namespace qz
