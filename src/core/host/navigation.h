// The navigation rule of the application's windows: a page may move to the
// Hub (a "hub" host name of the local network, or the loopback address on
// the Hub API's port) or within its own origin; every other web address
// opens in the user's browser instead of replacing the Hub in the window.
// Addresses in other schemes (the window's own pages, blank pages, mail
// links) are the window shell's business and always pass. The shell serves
// its pages, assets and bridge under its own scheme only: no web address is
// the shell's, so a name under "localhost" over http(s) is some local
// process's server and gets no pass of its own (it would reach every native
// command through the pages' grant), nor the pass of the Hub's names on the
// local network.
//
// The Hub's API port moves when a start finds its port taken. A loopback
// page on a port that is no longer the Hub's is whatever now answers there:
// the window never shows one, and its pages never call a native command.
// Where the window would stay there (a reload, a move inside the old Hub
// page) it goes back to its start page instead, which hands over to the Hub
// where it is now.
//
// Nothing here logs or fails. allow_webview_navigation reads the Hub's
// environment file on every call and hands refused addresses to an opener.
// It may be called from any thread; the shell calls it on its loop's thread
// for each navigation of a web view, before it happens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/web_url.h"

namespace qz {

// Besides the Hub API's port, the loopback port of the development stack,
// allowed only in stack-dev mode: elsewhere it is any local program's.
inline constexpr std::uint16_t EXTRA_LOOPBACK_PORT = 5005;

// The rule with the API port read from the data folder's ".env.dev" (5002
// when missing or invalid). A refused address is given, as written, to
// `open_in_browser`, whose failures are the opener's own. A target that does
// not parse as a URL cannot be loaded: it is refused and opened nowhere.
// A loopback target (http or https on localhost, 127.0.0.1 or [::1]) on a
// port that is neither the API's nor (in stack-dev mode) EXTRA_LOOPBACK_PORT
// is refused even
// within the current page's origin: when the window shows that origin now
// (the old Hub page's reload, or a move inside it), `to_start_page` is
// called instead of the opener (none: only refused).
bool allow_webview_navigation(std::string_view current_url, std::string_view target_url,
                              const std::function<void(const std::string& url)>& open_in_browser,
                              const std::function<void()>& to_start_page = {});

// Whether `url` is a loopback page (http or https on localhost, 127.0.0.1
// or [::1]) on a port that is neither the Hub API's now (read from
// ".env.dev" as above, only for such an address) nor, in stack-dev mode,
// EXTRA_LOOPBACK_PORT: not the Hub, whatever answers there.
bool is_off_hub_loopback_page(std::string_view url);

// The port of a loopback page (http or https on localhost, 127.0.0.1 or
// [::1]; the scheme's default when it names none); none for every other
// address. Reads no file.
std::optional<std::uint16_t> loopback_page_port(std::string_view url);

// The same with the system's opener: `xdg-open <url>`, the address as its one
// argument, started without waiting for it (the window's loop never waits
// for the browser) and reaped by a thread of ours.
bool allow_webview_navigation(std::string_view current_url, std::string_view target_url);

}  // namespace qz
