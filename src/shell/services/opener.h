// Opens web and mail addresses with the user's programs through `xdg-open`,
// found on PATH and given the address as its one argument: never a shell, so
// quotes, `$(…)` and spaces in an address reach the program as they are.
// Only addresses in the opener's scope are opened ("mailto:*", "tel:*",
// "http://*", "https://*"; the scheme compared without regard to case, the
// address handed over as written); pages may not open paths.
// `xdg-open` is started by the program's one process runner. Nothing here
// logs. Callable from any thread; a call waits at most a few seconds for
// `xdg-open` and leaves a slower one running (and reaped).
#pragma once

#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz::shell {

// The name the window code gives the services' result without a value.
using ServiceStatus = Status;

// True when the URL matches one of the scope's patterns.
bool url_in_opener_scope(std::string_view url);

// Opens the URL, or fails with "Not allowed to open url {url}" when it is out
// of scope, or with the reason `xdg-open` could not open it.
Status open_url(const std::string& url);

// A page's `open_path` or `reveal_item_in_dir`: always "Not allowed to open
// path {path}", because the scope names no path.
Status refuse_page_path(const std::string& path);

}  // namespace qz::shell
