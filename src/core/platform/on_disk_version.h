// Which version the executable file on disk holds now, compared with the
// version this process was built as. An update may replace the file while the
// process started from it keeps running; the second launch, the update
// listener's refresh and the page's restart state ask here whether that
// happened.
//
// The file is run ("<file> --version") only when its stamp differs from the
// one recorded at start (started_binary) and from the stamp of the last
// answer, which is kept per stamp for the life of the process. Nothing here
// logs or reports an error: whatever goes wrong reads as "version unknown".
// A call may block for up to waits().on_disk_version_limit while the file
// runs, so it belongs on a plain thread or the blocking pool, never on the
// event loop. Callable from any thread; the cache is never held while the
// child runs, so two callers may both run it and the last one stores.
//
// on_disk_version_state_of is this module's own step, declared here only so
// that its tests reach it alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/app_binary.h"

namespace qz {

struct OnDiskVersionState {
  // The version the caller passed, without its leading "v" characters.
  std::string expected;
  // What the file now on disk reported, when it could be read.
  std::optional<std::string> on_disk;
  // The file on disk should count as another version: its version differs
  // byte for byte from `expected`, or the file changed and its version could
  // not be read.
  bool differs = false;

  bool operator==(const OnDiskVersionState&) const = default;
};

// Compares `expected` (callers pass build_version(); leading "v"s are
// ignored) with the file at the path this process was started from.
OnDiskVersionState on_disk_version_state(std::string_view expected);

// The same for a given start record instead of started_binary(); the tests
// use it to stand in for the running executable.
OnDiskVersionState on_disk_version_state_of(const std::optional<StartedBinary>& started, std::string_view expected);

// The version a "--version" run printed: the last word of its first line,
// without leading "v"s, when it begins with a digit and holds a "."; nothing
// otherwise. The updater reads a freshly installed program's answer with it.
std::optional<std::string> version_from_output(const std::string& out);

// Forgets the cached answer (tests).
void reset_on_disk_version_cache_for_testing();

}  // namespace qz
