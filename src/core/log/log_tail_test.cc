#include "core/log/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

std::string numbered_lines(int from, int to, const std::string& end = "\n") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("line {}{}", i, end);
  return out;
}

// `count` lines of `width` bytes each (line break included).
std::string lines_of(int count, std::size_t width, char fill) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(width - 1, fill) + "\n";
  return out;
}

// The result as "<number of lines>: <first line>…<last line>".
std::string summary(const std::string& tail) {
  if (tail.empty()) return "empty";
  const std::size_t lines = static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')) + 1;
  const std::string first = tail.substr(0, tail.find('\n'));
  const std::string last = tail.substr(tail.rfind('\n') + 1);
  auto cut = [](const std::string& s) { return s.size() > 12 ? s.substr(0, 12) + "+" : s; };
  return fmt::format("{}: {} … {}", lines, cut(first), cut(last));
}

TEST(DesktopLogTail, ReadsOnlyTheLastWindowAndKeepsWholeLines) {
  test::Sandbox sb;
  const fs::path log = desktop_log_path(sb.data_dir());
  const std::string mib_head(1'048'576 - DESKTOP_LOG_TAIL_BYTES, 'h');
  const std::string arrow = "\xE2\x86\x92";  // "→", three bytes
  const struct {
    std::string why;
    std::optional<std::string> content;  // none: no file
    std::string expected;
  } rows[] = {
      {"no log", std::nullopt, "empty"},
      {"empty log", "", "empty"},
      {"ten lines", numbered_lines(1, 10), "10: line 1 … line 10"},
      {"300 lines: the last 200", numbered_lines(1, 300), "200: line 101 … line 300"},
      {"a last line without its break", numbered_lines(1, 2) + "partial", "3: line 1 … partial"},
      {"CRLF", numbered_lines(1, 3, "\r\n"), "3: line 1 … line 3"},
      {"empty lines inside count", "a\n\n\nb\n", "4: a … b"},
      {"exactly the window: the first line stays", "first\n" + lines_of(1, DESKTOP_LOG_TAIL_BYTES - 6, 'x'),
       "2: first … xxxxxxxxxxxx+"},
      {"one byte more: the cut first line goes", "first\n" + lines_of(1, DESKTOP_LOG_TAIL_BYTES - 5, 'x'),
       "1: xxxxxxxxxxxx+ … xxxxxxxxxxxx+"},
      {"1 MiB, 150 breaks in the window",
       mib_head + lines_of(150, DESKTOP_LOG_TAIL_BYTES / 150, 'y').substr(0) +
           std::string(DESKTOP_LOG_TAIL_BYTES % 150, 'z'),
       "150: yyyyyyyyyyyy+ … zzzzzzzzzzzz+"},
      {"1 MiB, 1000 lines in the window: the last 200",
       std::string(1'048'576 - 1000 * 262, 'h') + lines_of(1000, 262, 'w'), "200: wwwwwwwwwwww+ … wwwwwwwwwwww+"},
      {"1 MiB without a break: the window is its one line", std::string(1'048'576, 'n'),
       "1: nnnnnnnnnnnn+ … nnnnnnnnnnnn+"},
      // 1 MiB in all; the window begins at the arrow's second byte.
      {"the window starts inside a character",
       std::string(1'048'576 - DESKTOP_LOG_TAIL_BYTES - 1, 'h') + arrow + "cut\n" +
           std::string(DESKTOP_LOG_TAIL_BYTES - 2 - 4 - 14, 'p') + "\n" + arrow + " — done\n",
       "2: pppppppppppp+ … " + arrow + " — done"},
      // A stray byte hides nothing: each invalid sequence is one U+FFFD.
      {"not UTF-8", "ok\n\xFF\xFE\nx\xC3y\n", "3: ok … x\uFFFDy"},
      {"a character cut at the end", "ok\nend \xE2\x86", "2: ok … end \uFFFD"},
  };
  for (const auto& row : rows) {
    fs::remove(log);
    if (row.content) test::write_text(log, *row.content);
    EXPECT_EQ(summary(read_desktop_log_tail(log)), row.expected) << row.why;
  }
}

TEST(DesktopLogTail, EndsWithTheWritersLastEntries) {
  test::Sandbox sb;
  for (int i = 1; i <= 250; ++i) write_log(sb.data_dir(), "hub.start", fmt::format("step {}\nsecond line", i));
  const std::string tail = read_desktop_log_tail(desktop_log_path(sb.data_dir()));
  EXPECT_EQ(tail.substr(tail.rfind('\n') + 1), "    second line");
  EXPECT_NE(tail.find("hub.start: step 250"), std::string::npos);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 199);
}

// The Hub's container can write into the log's folder. A writer that
// appends more every time the reader has read stays ahead of it for as long
// as it writes; the reader answers with the file as it was when opened.
TEST(DesktopLogTail, AWriterAheadOfTheReaderDoesNotHoldIt) {
  test::Sandbox sb;
  const fs::path log = desktop_log_path(sb.data_dir());
  const struct {
    std::string why;
    std::string content;
    std::string expected;
  } rows[] = {
      {"a short log", numbered_lines(1, 300), "200: line 101 … line 300"},
      {"a log larger than the window", std::string(1'048'576, 'h') + "\n" + numbered_lines(1, 300),
       "200: line 101 … line 300"},
  };
  const std::string burst = lines_of(8192, 128, 'g');  // 1 MiB of whole lines
  // So that a reader that follows the writer still ends, after 32 MiB.
  constexpr int kMaxBursts = 32;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    fs::remove(log);
    test::write_text(log, row.content);
    const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    int bursts = 0;
    set_log_tail_read_hook_for_testing([&] {
      if (bursts == kMaxBursts) return;
      ++bursts;
      ASSERT_EQ(::write(writer, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    });
    const std::string tail = read_desktop_log_tail(log);
    set_log_tail_read_hook_for_testing({});
    ::close(writer);
    EXPECT_GE(bursts, 1);  // the file did grow while it was read
    EXPECT_EQ(summary(tail), row.expected);
    EXPECT_EQ(tail.find("ggg"), std::string::npos);
  }
}

}  // namespace
}  // namespace qz
