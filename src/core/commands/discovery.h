// Hub discovery on the local network: Hubs announce themselves by multicast
// DNS as "_qz-hub._tcp" in "local."; a call listens for a fixed window,
// turns every resolved address into one Hub URL and answers the list, or the
// local Hub API ("http://localhost:<API_PORT of .env.dev>") when nothing was
// found. Every call runs its own browser and keeps nothing afterwards; no log
// is written.
//
// The browser is one client of the local avahi-daemon (avahi's client
// library over the system D-Bus: one connection for the browse and every
// lookup). It runs on a thread of its own and hands its events through a
// bounded channel that the gathering reads with a time limit. What one call
// holds is bounded whatever the network announces. On macOS the same browser
// would be served by the system's dns_sd calls; only the Linux one is built.
//
// The daemon may stop answering (avahi's library then waits 25 s for each
// request): a call still answers within its window plus under a second, and
// its browser, held by the request, is left to end on its own. The
// process's requests to the daemon go one at a time, so at most one browser
// is ever held so; a call that finds one left behind answers at once.
//
// BrowseChannel and gather_hub_urls are public for its tests alone; no other
// file of the program calls them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "core/util/timing.h"

namespace qz {

// One resolved address of a Hub.
struct HubAddress {
  bool ipv6 = false;
  // The address as bytes in network order: 4 for IPv4, 16 for IPv6.
  std::vector<std::uint8_t> bytes;
  // The interface the address was seen on (0: none known) and its name.
  std::uint32_t interface_index = 0;
  std::string interface_name;
};

struct BrowseEvent {
  enum class Kind { search_started, service_found, service_resolved, service_removed, search_stopped };
  Kind kind = Kind::service_found;
  std::uint16_t port = 0;             // service_resolved only
  std::vector<HubAddress> addresses;  // service_resolved only
};

// "http://192.0.2.10:5002", "http://[2001:db8::10]:5002"; a link-local IPv6
// address seen on a known interface carries its name: "http://[fe80::1%en0]:5002".
std::string hub_url(const HubAddress& address, std::uint16_t port);

// A bounded queue of browse events between the browser's thread and the
// gathering. Sends block while it is full and fail once the receiving side
// closed it; receives wait up to a limit.
class BrowseChannel {
 public:
  explicit BrowseChannel(std::size_t capacity) : capacity_(capacity) {}

  // False (the event dropped) when the channel was closed, also while blocked.
  bool send(BrowseEvent event);
  // The next event; nothing when `limit` passed first.
  std::optional<BrowseEvent> receive_for(std::chrono::milliseconds limit);
  // The receiving side is done: queued events are dropped, senders released.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BrowseEvent> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The gathering: until `deadline` (on steady_now()), takes events from
// `receive` (asked for at most the remaining time) and appends the Hub URLs
// of every resolved service in order, duplicates kept. Removals remove
// nothing. `receive` giving nothing ends the gathering early only when the
// time is up.
std::vector<std::string> gather_hub_urls(
    const std::function<std::optional<BrowseEvent>(std::chrono::milliseconds)>& receive, SteadyTime deadline);

// One discovery: browses for waits().discovery_window; the URLs found, or
// the fallback entry alone. Fails with "Multicast DNS browsing could not
// start ({why})" when browsing cannot start or is refused, {why} naming the
// call that failed and avahi's reason ("avahi_client_new failed: Daemon not
// running"), when the daemon has not let the browse begin by the end of the
// window ("avahi-daemon did not answer within 3400 ms"), or at once while a
// request of an earlier call is still unanswered ("avahi-daemon has not
// answered a request of an earlier search for 12 s"). Blocks for the window
// and at most 0.8 s more, whatever the daemon does; a daemon that stops
// answering during the window leaves the answer with the Hubs found until
// then. However many Hubs announce themselves, a call holds one thread of
// its own and three descriptors (its connection to the daemon and its event
// loop's wake-up pipe); every announcement is looked up as soon as it
// comes, a bounded number at a time.
Result<std::vector<std::string>> discover_hub_urls();

// Tests only: `observer` sees each event a browser passes on, on the
// browser's thread, before the gathering can take it; empty for none.
void set_browse_observer_for_testing(std::function<void(const BrowseEvent&)> observer);

}  // namespace qz
