/*
 * Puts text and line feed in one buffer, then writes until nothing is left, resuming after a short
 * write at the first unsent byte.
 */
#include "core/util/stderr.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qz {

void write_stderr_line(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qz
