// Standard-error output that never fails the caller.
#pragma once

#include <string_view>

namespace qz {

// Writes the text and a line feed (unless the text already ends with one) to
// standard error in one write; failures are ignored.
void write_stderr_line(std::string_view text);

}  // namespace qz
