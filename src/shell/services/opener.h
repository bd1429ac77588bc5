// Opens web and mail addresses with the user's programs through `xdg-open`,
// found on PATH and given the address as its one argument: never a shell, so
// quotes, `$(…)` and spaces in an address reach the program as they are.
// Only addresses in the opener's scope are opened ("mailto:*", "tel:*",
// "http://*", "https://*"; the scheme compared without regard to case, the
// address handed over as written); pages may not open paths.
//
// An opening never holds its caller: xdg-open is started through the
// program's one way to start openers (core/util/openers.h), and a thread of
// the process runner's waits for it, reaps it and reports how it went.
// Where no desktop takes the address over, xdg-open runs the browser itself
// and stays until the browser closes, so an opening counts as handed over
// once waits().opener_wait has passed with xdg-open still running. The
// openers of the whole program, folders' too, share one bound of
// MAX_RUNNING_OPENERS running at once. Nothing here logs. Callable from any
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/openers.h"
#include "core/util/result.h"

namespace qz::shell {

// The name the window code gives the services' result without a value.
using ServiceStatus = Status;

// True when the URL matches one of the scope's patterns.
bool url_in_opener_scope(std::string_view url);

// What an opening's caller hears, on a thread of the opener's.
struct OpeningReport {
  // Once: when xdg-open ended, or when the opener wait passed with it still
  // running. Nothing when it ended with status 0 or still runs, else the
  // reason: "xdg-open could not open {url} (exit status 4)".
  std::function<void(std::optional<std::string> error)> settled{};
  // Only for an xdg-open still running when `settled` was told that then
  // ended with a failure: the reason, in the same words.
  std::function<void(const std::string& error)> failed_later{};
};

// Starts the opening of `url` and returns as soon as xdg-open runs. Fails
// at once, telling nothing, with "Not allowed to open url {url}" when it is
// out of scope, "cannot run xdg-open to open {url}: {reason}" when it cannot
// be started, or openers_refusal() ("not opened: 64 earlier openings are
// still running") past the bound.
Status start_opening(const std::string& url, OpeningReport report);

// The log's words for an opening of `url` whose xdg-open failed with
// `error` after the page had its answer. The address is shown as scheme,
// host, port and path only (the rest may carry a token), in the error too.
std::string late_opening_failure(const std::string& url, const std::string& error);

// A page's `open_path` or `reveal_item_in_dir`: always "Not allowed to open
// path {path}", because the scope names no path.
Status refuse_page_path(const std::string& path);

}  // namespace qz::shell
