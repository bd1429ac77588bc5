#include "core/commands/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <net/if.h>

#include "core/host/env_file.h"
#include "core/platform/paths.h"
#include "core/util/avahi_client_loader.h"

namespace qz {

namespace {

constexpr char kServiceType[] = "_qz-hub._tcp";
constexpr char kDomain[] = "local";
constexpr std::size_t kChannelCapacity = 32;
// How often the browser's thread looks up from its connection to see
// whether the call is over.
constexpr std::chrono::milliseconds kBrowserPoll{100};
// A browse begins within milliseconds of the call. A slower start shortens
// the window rather than lengthening the call; one that has not begun by the
// window plus this allowance is a browse that could not start.
constexpr std::chrono::milliseconds kStartAllowance{400};
// After the window, how long the call waits for its browser to end: it
// notices the stop at its next look up, unless a request to the daemon that
// is not answered holds it.
constexpr std::chrono::milliseconds kWindDown{400};

// Every lookup of a call goes over the one connection of its client, so a
// lookup costs the daemon an object and us no descriptor and no thread. The
// bound keeps a call's share of the daemon's objects (1024 per client by
// default) small whatever the network announces, while leaving enough
// lookups under way that one host that never answers holds up no other.
constexpr std::size_t kLookupSlots = 32;
// Announcements waiting for a lookup: far more than a window can resolve; the
// bound only keeps a flood of announcements from growing memory without end.
constexpr std::size_t kMaxWaiting = 4096;
// A service that has not resolved within kResolveLimit, or a host whose
// address records have not all been listed within kAddressLimit, gives its
// lookup back with what it has.
constexpr std::chrono::milliseconds kResolveLimit{1000};
constexpr std::chrono::milliseconds kAddressLimit{1000};

using Clock = std::chrono::steady_clock;

std::string start_error(std::string_view why) {
  return fmt::format("Multicast DNS browsing could not start ({})", why);
}

// One announcement as the browse reported it: a service on one interface,
// seen over one of the two transports. Each is resolved on its own, so a
// service seen over both, or on several interfaces, is listed once per
// report, as the browse saw it.
struct Announcement {
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
  std::string name;
  std::string type;
  std::string domain;
};

// A host's addresses on one interface, as learnt by one call.
using HostOnInterface = std::pair<std::string, AvahiIfIndex>;

HubAddress hub_address(bool ipv6, const void* bytes, AvahiIfIndex interface) {
  HubAddress address;
  address.ipv6 = ipv6;
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  address.bytes.assign(first, first + (ipv6 ? 16 : 4));
  if (interface > 0) {
    address.interface_index = static_cast<std::uint32_t>(interface);
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(address.interface_index, name) != nullptr) address.interface_name = name;
  }
  return address;
}

void add_unique(std::vector<HubAddress>& addresses, HubAddress address) {
  const auto same = [&](const HubAddress& a) { return a.ipv6 == address.ipv6 && a.bytes == address.bytes; };
  if (std::none_of(addresses.begin(), addresses.end(), same)) addresses.push_back(std::move(address));
}

// One announcement being looked up: first its service (host, port and one
// address), then every A and AAAA record of the host on the interface it was
// seen on, so that a host's addresses of both families are listed. The
// library's callbacks only record what they learn; the browser's loop acts
// on it, outside the callbacks.
struct Lookup {
  enum class Step { resolving, listing_addresses };
  Announcement announcement;
  Step step = Step::resolving;
  AvahiServiceResolver* resolver = nullptr;
  AvahiRecordBrowser* records[2] = {nullptr, nullptr};  // A, AAAA
  bool listed[2] = {false, false};                      // the family has told all it knows
  bool resolved = false;                                // host, port and an address are known
  bool failed = false;                                  // nothing will come
  std::uint16_t port = 0;
  std::string host;
  std::vector<HubAddress> addresses;
  Clock::time_point deadline;  // of the current step
};

// What a call and its browser's thread share. The thread holds it too, so a
// browser that the call has stopped waiting for ends on its own with all it
// holds.
struct Session {
  BrowseChannel channel{kChannelCapacity};
  // Set once the call's window is over: the browser makes no further request
  // to the daemon and ends.
  std::atomic<bool> stopping{false};
  // Set when the call answered while its browser was still running.
  std::atomic<bool> abandoned{false};
  // Nothing once the browse has begun, else the text of what failed.
  std::promise<std::optional<std::string>> started;
  std::promise<void> ended;
};

// Every request of this process to avahi-daemon, whichever call makes it,
// passes here one at a time. avahi's client library waits up to 25 s for
// each answer, so a daemon that stops answering holds one request, and the
// thread of the browser that made it, however many calls come meanwhile:
// their browsers wait here only until their own call is over.
class DaemonGate {
 public:
  // Runs `request` once no other is under way: false, without running it,
  // when `session` is stopped first.
  template <typename Request>
  bool pass(Session& session, Request&& request) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      free_.wait(lock, [&] { return !busy_ || session.stopping; });
      if (session.stopping) return false;
      busy_ = true;
      holder_ = &session;
      since_ = Clock::now();
    }
    request();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
      holder_ = nullptr;
    }
    free_.notify_all();
    return true;
  }

  // How long the request under way has waited, when the call that made it
  // has already answered; nothing otherwise.
  std::optional<Clock::duration> left_behind() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!busy_ || !holder_->abandoned) return std::nullopt;
    return Clock::now() - since_;
  }

  // A session was told to stop: its browser stops waiting here. Taking the
  // lock first means a browser about to wait sees the stop.
  void wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
  // Alive while it holds the gate: its browser's thread holds the session.
  const Session* holder_ = nullptr;
  Clock::time_point since_;
};

// Never destroyed: a browser left behind may still use it while the process
// ends.
DaemonGate& daemon_gate() {
  static DaemonGate* gate = new DaemonGate;
  return *gate;
}

std::mutex observer_mutex;
std::function<void(const BrowseEvent&)>& browse_observer() {
  static auto* observer = new std::function<void(const BrowseEvent&)>;
  return *observer;
}

// The browser of one call: one client of the avahi daemon (one D-Bus
// connection), its browse and the lookups under way, made and served on the
// browser's own thread until the call stops it. Every request to the daemon
// goes through the gate; once the call has stopped it, none is made, and the
// browser only frees what it holds.
class Browser {
 public:
  Browser(const AvahiClientApi& api, Session& session) : api_(api), session_(session) {}
  ~Browser() {
    // Frees the browse and every lookup with it, without a request for
    // each: the connection is closed first.
    if (client_ != nullptr) api_.client_free(client_);
    if (poll_ != nullptr) api_.simple_poll_free(poll_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Connects to the daemon and starts the browse: the text of what failed,
  // or nothing.
  std::optional<std::string> begin() {
    poll_ = api_.simple_poll_new();
    if (poll_ == nullptr) return start_error("no event loop for the browser");
    int err = 0;
    const bool asked = request(
        [&] { client_ = api_.client_new(api_.simple_poll_get(poll_), AvahiClientFlags{}, nullptr, nullptr, &err); });
    // Stopped before connecting: the call no longer reads the outcome.
    if (!asked) return start_error("stopped");
    if (client_ == nullptr) return start_error(fmt::format("avahi_client_new failed: {}", api_.strerror(err)));
    AvahiServiceBrowser* browse = nullptr;
    if (!request([&] {
          browse = api_.service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType, kDomain,
                                            AvahiLookupFlags{}, &Browser::on_browse, this);
        })) {
      return start_error("stopped");
    }
    if (browse == nullptr) {
      return start_error(
          fmt::format("avahi_service_browser_new failed: {}", api_.strerror(api_.client_errno(client_))));
    }
    return std::nullopt;
  }

  void serve() {
    while (!session_.stopping) {
      const Clock::time_point now = Clock::now();
      advance(now);
      // A lookup dropped after a request that was not made may still have
      // its object in the library: no callback may run any more.
      if (session_.stopping) break;
      if (api_.simple_poll_iterate(poll_, poll_timeout_ms(now)) < 0) break;
    }
  }

 private:
  // One request to the daemon, through the gate: false when the call was
  // over first and it was not made.
  template <typename Request>
  bool request(Request&& r) {
    return daemon_gate().pass(session_, std::forward<Request>(r));
  }

  // Moves every lookup on, gives back the finished ones and starts waiting
  // announcements in the free slots, oldest first.
  void advance(Clock::time_point now) {
    for (auto& slot : slots_) {
      if (slot && finished(*slot, now)) {
        pass_on(*slot);
        release(*slot);
        slot.reset();
      }
    }
    for (auto& slot : slots_) {
      while (!slot && !waiting_.empty() && !session_.stopping) {
        auto next = std::make_unique<Lookup>();
        next->announcement = std::move(waiting_.front());
        waiting_.pop_front();
        // One the daemon refuses is dropped; the next one may be taken.
        if (begin_resolve(*next, now)) slot = std::move(next);
      }
    }
  }

  // Whether the lookup is done with, after starting its address listing once
  // its service has resolved.
  bool finished(Lookup& l, Clock::time_point now) {
    if (l.failed) return true;
    if (l.step == Lookup::Step::resolving) {
      if (!l.resolved) return now >= l.deadline;
      // A resolver stays open to report changes, which this call does not
      // wait for.
      free_resolver(l);
      // Many Hubs share a host (one computer, several announcements): its
      // addresses are listed once per interface and call.
      const auto known = known_.find(HostOnInterface{l.host, l.announcement.interface});
      if (known != known_.end()) {
        for (const HubAddress& address : known->second) add_unique(l.addresses, address);
        return true;
      }
      l.step = Lookup::Step::listing_addresses;
      return !begin_address_listing(l, now);
    }
    if (l.listed[0] && l.listed[1]) {
      known_.emplace(HostOnInterface{l.host, l.announcement.interface}, l.addresses);
      return true;
    }
    return now >= l.deadline;
  }

  bool begin_resolve(Lookup& l, Clock::time_point now) {
    const Announcement& a = l.announcement;
    l.deadline = now + kResolveLimit;
    // The address may be of either family: the transport's own, or an IPv6
    // one that daemons also publish over IPv4.
    request([&] {
      l.resolver =
          api_.service_resolver_new(client_, a.interface, a.protocol, a.name.c_str(), a.type.c_str(), a.domain.c_str(),
                                    AVAHI_PROTO_UNSPEC, AvahiLookupFlags{}, &Browser::on_resolve, &l);
    });
    return l.resolver != nullptr;
  }

  // The resolver gave one address; the host's other addresses, of both
  // families, are its A and AAAA records on the interface. The daemon lists
  // what its cache holds, which by now includes the records that came with
  // the service's answer, and says when that list is complete.
  bool begin_address_listing(Lookup& l, Clock::time_point now) {
    l.deadline = now + kAddressLimit;
    const std::uint16_t types[2] = {AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA};
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      request([&] {
        l.records[i] =
            api_.record_browser_new(client_, l.announcement.interface, AVAHI_PROTO_UNSPEC, l.host.c_str(),
                                    AVAHI_DNS_CLASS_IN, types[i], AvahiLookupFlags{}, &Browser::on_record, &l);
      });
      if (l.records[i] != nullptr) {
        any = true;
      } else {
        l.listed[i] = true;  // nothing to wait for
      }
    }
    return any;
  }

  // One service-resolved event with the addresses the lookup found.
  void pass_on(const Lookup& l) {
    if (!l.resolved) return;
    send(BrowseEvent{BrowseEvent::Kind::service_resolved, l.port, l.addresses});
  }

  // What a request that was not made leaves is freed with the client.
  void free_resolver(Lookup& l) {
    if (l.resolver != nullptr && request([&] { api_.service_resolver_free(l.resolver); })) l.resolver = nullptr;
  }

  void release(Lookup& l) {
    free_resolver(l);
    for (AvahiRecordBrowser*& records : l.records) {
      if (records != nullptr && request([&] { api_.record_browser_free(records); })) records = nullptr;
    }
  }

  void send(BrowseEvent event) {
    {
      std::lock_guard<std::mutex> lock(observer_mutex);
      if (browse_observer()) browse_observer()(event);
    }
    session_.channel.send(std::move(event));
  }

  // Until the next lookup's time is up, at most kBrowserPoll.
  int poll_timeout_ms(Clock::time_point now) const {
    Clock::duration wait = kBrowserPoll;
    for (const auto& slot : slots_) {
      if (slot) wait = std::min(wait, slot->deadline - now);
    }
    return static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
    auto* self = static_cast<Browser*>(context);
    if (event == AVAHI_BROWSER_REMOVE) {
      self->send(BrowseEvent{BrowseEvent::Kind::service_removed, 0, {}});
      return;
    }
    if (event != AVAHI_BROWSER_NEW || name == nullptr || type == nullptr || domain == nullptr) return;
    self->send(BrowseEvent{BrowseEvent::Kind::service_found, 0, {}});
    if (self->waiting_.size() < kMaxWaiting)
      self->waiting_.push_back(Announcement{interface, protocol, name, type, domain});
  }
  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char* host, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* context) {
    auto* l = static_cast<Lookup*>(context);
    if (l->resolved) return;
    if (event != AVAHI_RESOLVER_FOUND || host == nullptr || address == nullptr) {
      l->failed = true;
      return;
    }
    l->resolved = true;
    l->host = host;
    l->port = port;
    if (address->proto == AVAHI_PROTO_INET) {
      l->addresses.push_back(hub_address(false, &address->data.ipv4.address, interface));
    } else if (address->proto == AVAHI_PROTO_INET6) {
      l->addresses.push_back(hub_address(true, address->data.ipv6.address, interface));
    }
  }

  static void on_record(AvahiRecordBrowser* records, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event,
                        const char*, std::uint16_t, std::uint16_t type, const void* data, std::size_t size,
                        AvahiLookupResultFlags, void* context) {
    auto* l = static_cast<Lookup*>(context);
    const int family = records == l->records[0] ? 0 : 1;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        const bool ipv6 = type == AVAHI_DNS_TYPE_AAAA;
        if (data != nullptr && size == (ipv6 ? 16u : 4u)) add_unique(l->addresses, hub_address(ipv6, data, interface));
        break;
      }
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_FAILURE:
        l->listed[family] = true;
        break;
      case AVAHI_BROWSER_REMOVE:
        break;
    }
  }

  const AvahiClientApi& api_;
  Session& session_;
  AvahiSimplePoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::deque<Announcement> waiting_;
  std::array<std::unique_ptr<Lookup>, kLookupSlots> slots_;
  std::map<HostOnInterface, std::vector<HubAddress>> known_;
};

// The browser's thread: begins the browse, says how that went, and serves it
// until the call stops it.
void run_browser(const AvahiClientApi& api, const std::shared_ptr<Session>& session) {
  {
    Browser browser(api, *session);
    std::optional<std::string> failed = browser.begin();
    const bool browsing = !failed;
    session->started.set_value(std::move(failed));
    if (browsing) browser.serve();
  }
  session->ended.set_value();
}

// Ends the call's part: stops the browser and waits a moment for it to end.
// A browser held by a request to the daemon is left to end on its own once
// that request returns; the gate keeps every other request waiting meanwhile.
void wind_down(Session& session, std::future<void>& ended) {
  session.stopping = true;
  // Closing releases a browser blocked on a full channel.
  session.channel.close();
  daemon_gate().wake();
  if (ended.wait_for(kWindDown) != std::future_status::ready) session.abandoned = true;
}

// The fallback entry: "http://localhost:{}" with the API port of .env.dev
// in the Hub data folder (5002 when it gives none).
std::string local_hub_url() { return fmt::format("http://localhost:{}", read_api_port(default_env_path())); }

}  // namespace

std::string hub_url(const HubAddress& address, std::uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!address.ipv6) {
    if (address.bytes.size() != 4) return {};
    ::inet_ntop(AF_INET, address.bytes.data(), text, sizeof text);
    return fmt::format("http://{}:{}", text, port);
  }
  if (address.bytes.size() != 16) return {};
  ::inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  // fe80::/10: the address means something only together with its interface.
  const bool link_local = address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
  if (link_local && address.interface_index != 0 && !address.interface_name.empty()) {
    return fmt::format("http://[{}%{}]:{}", text, address.interface_name, port);
  }
  return fmt::format("http://[{}]:{}", text, port);
}

bool BrowseChannel::send(BrowseEvent event) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return false;
  queue_.push_back(std::move(event));
  changed_.notify_all();
  return true;
}

std::optional<BrowseEvent> BrowseChannel::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); }) || queue_.empty()) {
    return std::nullopt;
  }
  BrowseEvent event = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return event;
}

void BrowseChannel::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  queue_.clear();
  changed_.notify_all();
}

std::vector<std::string> gather_hub_urls(
    const std::function<std::optional<BrowseEvent>(std::chrono::milliseconds)>& receive, SteadyTime deadline) {
  std::vector<std::string> urls;
  for (;;) {
    // The remaining time is taken before every receive, so events still
    // queued when the window ends are left unread.
    const SteadyTime now = steady_now();
    if (now >= deadline) break;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    std::optional<BrowseEvent> event = receive(remaining);
    if (!event || event->kind != BrowseEvent::Kind::service_resolved) continue;
    for (const HubAddress& address : event->addresses) {
      std::string url = hub_url(address, event->port);
      if (!url.empty()) urls.push_back(std::move(url));
    }
  }
  return urls;
}

Result<std::vector<std::string>> discover_hub_urls() {
  // A missing library is a browse that cannot start, told with its reason.
  std::string why;
  const AvahiClientApi* api = avahi_client_api(&why);
  if (api == nullptr) return make_error(start_error(why));
  // This call's requests would wait behind that one.
  if (std::optional<Clock::duration> waited = daemon_gate().left_behind()) {
    return make_error(start_error(fmt::format("avahi-daemon has not answered a request of an earlier search for {} s",
                                              std::chrono::duration_cast<std::chrono::seconds>(*waited).count())));
  }

  auto session = std::make_shared<Session>();
  std::future<std::optional<std::string>> started = session->started.get_future();
  std::future<void> ended = session->ended.get_future();
  const std::chrono::milliseconds start_limit = waits().discovery_window + kStartAllowance;
  const Clock::time_point latest = Clock::now() + start_limit;
  try {
    std::thread(run_browser, std::cref(*api), session).detach();
  } catch (const std::system_error& e) {
    return make_error(start_error(fmt::format("no thread for the browser: {}", e.code().message())));
  }

  std::optional<std::string> failure;
  std::vector<std::string> urls;
  if (started.wait_until(latest) != std::future_status::ready) {
    failure = start_error(fmt::format("avahi-daemon did not answer within {} ms", start_limit.count()));
  } else if (std::optional<std::string> refused = started.get()) {
    failure = std::move(refused);
  } else {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(latest - Clock::now());
    const SteadyTime deadline = steady_now() + std::min(waits().discovery_window, left);
    urls =
        gather_hub_urls([&](std::chrono::milliseconds limit) { return session->channel.receive_for(limit); }, deadline);
  }
  wind_down(*session, ended);
  if (failure) return make_error(std::move(*failure));
  if (urls.empty()) urls.push_back(local_hub_url());
  return urls;
}

void set_browse_observer_for_testing(std::function<void(const BrowseEvent&)> observer) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  browse_observer() = std::move(observer);
}

}  // namespace qz
