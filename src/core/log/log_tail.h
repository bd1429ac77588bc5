// The newest lines of the desktop log, for the page: a reader beside the
// writer (logging.h) that reads only the file's last 256 KiB, however large
// it is. Takes no lock: the writer may append or rotate meanwhile, and the
// reader sees the file it opened up to the size it had then, so a writer
// that never stops cannot hold it. Logs nothing; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qz {

namespace fs = std::filesystem;

// The tail window: the last this many bytes of the log.
inline constexpr std::uint64_t DESKTOP_LOG_TAIL_BYTES = 262'144;
// At most this many lines are handed out.
inline constexpr std::size_t DESKTOP_LOG_TAIL_LINES = 200;

// The last DESKTOP_LOG_TAIL_LINES lines of the file's tail window, joined
// with "\n" (no "\n" after the last; "\r\n" read as a line break). A window
// that starts inside the file drops its first, incomplete line when it holds
// at least two. Bytes that are not UTF-8 become U+FFFD, one per maximal
// invalid sequence. Never fails and never waits: a missing, empty or
// unreadable file, a symbolic link and anything that is not a regular file
// (a FIFO, a device, a folder) give the empty text.
std::string read_desktop_log_tail(const fs::path& log_file);

// Runs `hook` after each read of the log's bytes (tests only: a writer that
// appends whenever the reader has read, always ahead of it). An empty
// function removes it.
void set_log_tail_read_hook_for_testing(std::function<void()> hook);

}  // namespace qz
