// The window follows the Hub when its API port moves. A start that finds
// the port taken moves the API to another one; the window still shows the
// Hub's page at the old port, where another program may answer now. When a
// start of this process has settled, and at every cycle of the health poller
// (a start in another process moves the port too), the window that shows a
// loopback page off the Hub's port goes back to its start page, which hands
// over to the Hub where it is now. The same holds for a page on the API port
// once the Hub's container no longer publishes it: another program may hold
// the port then. The navigation rule does the same for a reload of a page
// off the port (navigation.h), and admission refuses the calls of both.
//
// GTK-free: the window is reached through callbacks. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qz {

struct FollowedWindow {
  // The window's committed top-level address; none before it exists.
  std::function<std::optional<std::string>()> url;
  // Loads the start page in the window, later, on the window's thread.
  std::function<void()> to_start_page;
};

// Sends the window to its start page when it shows a loopback page on a
// port that is no longer the Hub API's, or on the API port while the engine's
// last definite answer showed no running Hub container publishing it where
// the page reaches it, while a program of another user listens there, or
// while the engine gives no answer and the sockets that held the port at its
// last answer hold it no more (disowned_hub_page; the poller's cycle asks
// just before), and logs it under "desktop.window" with the address as the
// log shows addresses, saying which. Whether it sent it.
bool follow_hub_port(const FollowedWindow& window);

}  // namespace qz
