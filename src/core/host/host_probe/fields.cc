/*
 * Cuts text into words and lines as views into the caller's buffer, which must outlive the result.
 */
#include "core/host/host_probe/fields.h"

#include "core/util/text.h"

namespace qz {

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  for (;;) {
    s = trim_start(s);
    if (s.empty()) return words;
    // A word ends where the rest, trimmed at its start, begins to shrink.
    std::size_t end = 0;
    while (end < s.size()) {
      const std::string_view rest = s.substr(end);
      if (trim_start(rest).size() != rest.size()) break;
      const auto lead = static_cast<unsigned char>(s[end]);
      // The lead byte gives the character's length, so white space is never looked for in the
      // middle of one: 0xE2 is below 0xF0 and steps by 3.
      end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    // A character cut off at the end would carry the step past the text.
    end = std::min(end, s.size());
    words.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace qz
