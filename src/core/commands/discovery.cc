#include "core/commands/discovery.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <net/if.h>

#include "core/host/env_file.h"
#include "core/platform/paths.h"
#include "core/util/dns_sd_loader.h"

namespace qz {

namespace {

constexpr char kServiceType[] = "_qz-hub._tcp";
constexpr char kDomain[] = "local.";
constexpr std::size_t kChannelCapacity = 32;
// How often the browser's thread looks up from its sockets to see whether
// the call is over.
constexpr std::chrono::milliseconds kBrowserPoll{100};

// Every open dns_sd request of the library holds a thread, a D-Bus
// connection and four more descriptors, and each announcement needs a
// resolve and then two address queries. So a call works through the
// announcements it saw a few at a time, whatever their number: besides the
// browse, at most 2 * kResolutionSlots requests are ever open.
constexpr std::size_t kResolutionSlots = 4;
// Announcements waiting for a slot: far more than a window can resolve; the
// bound only keeps a flood of announcements from growing memory without end.
constexpr std::size_t kMaxWaiting = 4096;
// A slot is given back when its service has not resolved within
// kResolveLimit, when both address families answered, when the other family
// stays silent for kAddressGrace after the first answer (most hosts have
// addresses of one family on a link), or when the address queries have run
// for kAddressLimit without an answer.
constexpr std::chrono::milliseconds kResolveLimit{1000};
constexpr std::chrono::milliseconds kAddressGrace{150};
constexpr std::chrono::milliseconds kAddressLimit{1000};

using Clock = std::chrono::steady_clock;

std::string browse_error(DNSServiceErrorType code) {
  return fmt::format("Multicast DNS browsing could not start (DNSServiceBrowse failed with dns_sd error {})", code);
}

class Browser;

// One announcement as the browse reported it. The browse reports a service
// once per interface and address family, and this library resolves both
// reports alike: a report that repeats one still waiting only counts
// another copy of its answer, so duplicates stay in the list at no cost.
struct Announcement {
  std::string name;
  std::string type;
  std::string domain;
  std::uint32_t interface_index = 0;
  std::size_t copies = 1;

  bool same_service(const Announcement& other) const {
    return name == other.name && type == other.type && domain == other.domain &&
           interface_index == other.interface_index;
  }
};

// A host's addresses on one interface, as learnt by one call.
using HostOnInterface = std::pair<std::string, std::uint32_t>;

// One announcement being resolved: first its service (host and port), then
// the host's IPv4 and IPv6 addresses on the interface it was seen on. The
// library's callbacks only record what they learn; the browser's loop acts
// on it.
struct Resolution {
  Browser* browser = nullptr;
  Announcement announcement;
  DNSServiceRef resolve = nullptr;
  DNSServiceRef queries[2] = {nullptr, nullptr};  // A, AAAA
  bool answered[2] = {false, false};
  bool resolved = false;  // host and port are known
  bool failed = false;    // nothing more will come
  std::uint16_t port = 0;
  std::string host;
  std::vector<HubAddress> learnt;  // the host's addresses answered so far
  Clock::time_point deadline;      // of the current step
};

// The browser of one call: the browse and the few resolutions under way,
// all served on its own thread until stop().
class Browser {
 public:
  explicit Browser(BrowseChannel& out) : out_(out) {}
  ~Browser() {
    stop();
    for (auto& slot : slots_) {
      if (slot) release(*slot);
    }
    if (browse_ != nullptr) DNSServiceRefDeallocate(browse_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  DNSServiceErrorType browse() {
    return DNSServiceBrowse(&browse_, 0, 0, kServiceType, kDomain, &Browser::on_browse, this);
  }

  void start() {
    thread_ = std::thread([this] { serve(); });
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t kNoSlot = kResolutionSlots;

  // An open request and the slot it serves (kNoSlot: the browse).
  struct Polled {
    DNSServiceRef ref;
    std::size_t slot;
  };

  void serve() {
    while (!stopping_) {
      advance(Clock::now());
      std::vector<Polled> polled;
      if (!browse_broken_) polled.push_back({browse_, kNoSlot});
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]) continue;
        for (DNSServiceRef ref : {slots_[i]->resolve, slots_[i]->queries[0], slots_[i]->queries[1]}) {
          if (ref != nullptr) polled.push_back({ref, i});
        }
      }
      std::vector<pollfd> fds;
      for (const Polled& p : polled) fds.push_back(pollfd{DNSServiceRefSockFD(p.ref), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), poll_timeout_ms(Clock::now())) <= 0) continue;
      for (std::size_t i = 0; i < fds.size() && !stopping_; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (DNSServiceProcessResult(polled[i].ref) == kDNSServiceErr_NoError) continue;
        // A request that cannot be read any more would wake every poll: it
        // is not polled again (a resolution's slot is given back).
        if (polled[i].slot == kNoSlot) {
          browse_broken_ = true;
        } else {
          slots_[polled[i].slot]->failed = true;
        }
      }
    }
  }

  // Moves every slot on, gives back the finished ones and fills free slots
  // from the waiting announcements, oldest first.
  void advance(Clock::time_point now) {
    for (auto& slot : slots_) {
      if (slot && finished(*slot, now)) {
        // Many Hubs share a host (one computer, several announcements): its
        // addresses are asked for once per interface and call.
        if (!slot->learnt.empty())
          known_.emplace(HostOnInterface{slot->host, slot->announcement.interface_index}, std::move(slot->learnt));
        release(*slot);
        slot.reset();
      }
    }
    for (auto& slot : slots_) {
      while (!slot && !waiting_.empty()) {
        auto next = std::make_unique<Resolution>();
        next->browser = this;
        next->announcement = std::move(waiting_.front());
        waiting_.pop_front();
        // One that cannot even be asked is dropped; the next one may be.
        if (begin_resolve(*next, now)) slot = std::move(next);
      }
    }
  }

  // Whether the slot is done with, after starting its address queries once
  // its service has resolved.
  bool finished(Resolution& r, Clock::time_point now) {
    if (r.failed) return true;
    if (r.resolve != nullptr) {
      if (!r.resolved) return now >= r.deadline;
      DNSServiceRefDeallocate(r.resolve);
      r.resolve = nullptr;
      const auto known = known_.find(HostOnInterface{r.host, r.announcement.interface_index});
      if (known == known_.end()) return !begin_address_queries(r, now);
      for (const HubAddress& address : known->second) pass_on(r, address);
      return true;
    }
    if (r.answered[0] && r.answered[1]) return true;
    return now >= r.deadline;
  }

  static bool begin_resolve(Resolution& r, Clock::time_point now) {
    const Announcement& a = r.announcement;
    r.deadline = now + kResolveLimit;
    if (DNSServiceResolve(&r.resolve, 0, a.interface_index, a.name.c_str(), a.type.c_str(), a.domain.c_str(),
                          &Browser::on_resolve, &r) == kDNSServiceErr_NoError) {
      return true;
    }
    r.resolve = nullptr;
    return false;
  }

  // The library has no address lookup: the host's A and AAAA records are
  // asked for on the interface the service was resolved on.
  static bool begin_address_queries(Resolution& r, Clock::time_point now) {
    r.deadline = now + kAddressLimit;
    const std::uint16_t types[2] = {kDNSServiceType_A, kDNSServiceType_AAAA};
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (DNSServiceQueryRecord(&r.queries[i], 0, r.announcement.interface_index, r.host.c_str(), types[i],
                                kDNSServiceClass_IN, &Browser::on_address, &r) == kDNSServiceErr_NoError) {
        any = true;
      } else {
        r.queries[i] = nullptr;
        r.answered[i] = true;  // nothing to wait for
      }
    }
    return any;
  }

  // One service-resolved event per address and copy of the announcement.
  void pass_on(const Resolution& r, const HubAddress& address) {
    for (std::size_t i = 0; i < r.announcement.copies; ++i) {
      BrowseEvent event{BrowseEvent::Kind::service_resolved, r.port, {address}};
      out_.send(std::move(event));
    }
  }

  static void release(Resolution& r) {
    for (DNSServiceRef* ref : {&r.resolve, &r.queries[0], &r.queries[1]}) {
      if (*ref != nullptr) DNSServiceRefDeallocate(*ref);
      *ref = nullptr;
    }
  }

  // Until the next slot's time is up, at most kBrowserPoll.
  int poll_timeout_ms(Clock::time_point now) const {
    Clock::duration wait = kBrowserPoll;
    for (const auto& slot : slots_) {
      if (slot) wait = std::min(wait, slot->deadline - now);
    }
    return static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }

  static void DNSSD_API on_browse(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index,
                                  DNSServiceErrorType err, const char* name, const char* type, const char* domain,
                                  void* context) {
    auto* self = static_cast<Browser*>(context);
    if (err != kDNSServiceErr_NoError || name == nullptr || type == nullptr || domain == nullptr) return;
    if ((flags & kDNSServiceFlagsAdd) == 0) {
      self->out_.send(BrowseEvent{BrowseEvent::Kind::service_removed, 0, {}});
      return;
    }
    self->out_.send(BrowseEvent{BrowseEvent::Kind::service_found, 0, {}});
    Announcement found{name, type, domain, interface_index};
    for (Announcement& waiting : self->waiting_) {
      if (waiting.same_service(found)) {
        ++waiting.copies;
        return;
      }
    }
    if (self->waiting_.size() < kMaxWaiting) self->waiting_.push_back(std::move(found));
  }

  static void DNSSD_API on_resolve(DNSServiceRef, DNSServiceFlags, std::uint32_t, DNSServiceErrorType err, const char*,
                                   const char* host, std::uint16_t port_be, std::uint16_t, const unsigned char*,
                                   void* context) {
    auto* r = static_cast<Resolution*>(context);
    if (r->resolved) return;
    if (err != kDNSServiceErr_NoError || host == nullptr) {
      r->failed = true;
      return;
    }
    r->resolved = true;
    r->host = host;
    r->port = ntohs(port_be);
  }

  static void DNSSD_API on_address(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index,
                                   DNSServiceErrorType err, const char*, std::uint16_t type, std::uint16_t,
                                   std::uint16_t length, const void* data, std::uint32_t, void* context) {
    auto* r = static_cast<Resolution*>(context);
    if (err != kDNSServiceErr_NoError || (flags & kDNSServiceFlagsAdd) == 0) return;
    const bool ipv6 = type == kDNSServiceType_AAAA;
    if (length != (ipv6 ? 16 : 4) || data == nullptr) return;
    // The first answer of the two queries: the other family gets a short
    // grace, not the whole limit.
    if (!r->answered[0] && !r->answered[1]) r->deadline = std::min(r->deadline, Clock::now() + kAddressGrace);
    r->answered[ipv6 ? 1 : 0] = true;
    HubAddress address;
    address.ipv6 = ipv6;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    address.bytes.assign(bytes, bytes + length);
    address.interface_index = interface_index;
    char name[IF_NAMESIZE] = {};
    if (interface_index != 0 && ::if_indextoname(interface_index, name) != nullptr) address.interface_name = name;
    r->browser->pass_on(*r, address);
    r->learnt.push_back(std::move(address));
  }

  BrowseChannel& out_;
  DNSServiceRef browse_ = nullptr;
  bool browse_broken_ = false;
  // Touched only by the serving thread once it started.
  std::deque<Announcement> waiting_;
  std::array<std::unique_ptr<Resolution>, kResolutionSlots> slots_;
  std::map<HostOnInterface, std::vector<HubAddress>> known_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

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
  // Keeps the library from printing its warning about the emulated API on
  // every first use in the process.
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("AVAHI_COMPAT_NOWARN", "1", 1); });

  // A missing library is a browse that cannot start, told with its reason.
  if (std::optional<std::string> why = dns_sd_unavailable())
    return make_error(fmt::format("Multicast DNS browsing could not start ({})", *why));

  BrowseChannel channel(kChannelCapacity);
  std::vector<std::string> urls;
  {
    Browser browser(channel);
    if (const DNSServiceErrorType err = browser.browse(); err != kDNSServiceErr_NoError)
      return make_error(browse_error(err));
    try {
      browser.start();
    } catch (const std::system_error& e) {
      return make_error(
          fmt::format("Multicast DNS browsing could not start (no thread for the browser: {})", e.code().message()));
    }
    const SteadyTime deadline = steady_now() + waits().discovery_window;
    urls = gather_hub_urls([&](std::chrono::milliseconds limit) { return channel.receive_for(limit); }, deadline);
    // Closing first releases a browser thread blocked on a full channel.
    channel.close();
  }
  if (urls.empty()) urls.push_back(local_hub_url());
  return urls;
}

}  // namespace qz
