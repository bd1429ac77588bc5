// Outside addresses handed to the user's browser from the desktop window
// (its navigation rule, the tray's items), and how the window's addresses
// appear in the log. An opening runs off the caller's thread, through the
// window shell; a failure is logged under "desktop.opener". Addresses reach
// the log as scheme, host, port and path only: the rest (user information,
// a query, a fragment) may carry a token. Any thread.
#pragma once

#include <string>

namespace qz {

// `url` as the log shows it: scheme "://" host, ":" port when written, and
// the path; "an address that is not a web address" for one without a host
// (mailto:, tel:, a text that does not parse).
std::string address_for_log(const std::string& url);

// The log's message for an opening of `url` that failed for `reason` (the
// opener's text, which may name the address in full: shown there as
// address_for_log shows it, too). Public for its tests.
std::string failed_opening_message(const std::string& url, const std::string& reason);

// Hands `url` to the browser and returns at once; never waits for the
// browser. A failure is logged.
void open_in_browser(const std::string& url);

}  // namespace qz
