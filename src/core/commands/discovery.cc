#include "core/commands/discovery.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <memory>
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
constexpr int kBrowserPollMs = 100;

std::string browse_error(DNSServiceErrorType code) {
  return fmt::format("Multicast DNS browsing could not start (dns_sd error {})", code);
}

// The browser of one call: owns every dns_sd request it made, all served on
// its own thread until stop().
class Browser {
 public:
  explicit Browser(BrowseChannel& out) : out_(out) {}
  ~Browser() {
    stop();
    for (DNSServiceRef ref : refs_) DNSServiceRefDeallocate(ref);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  DNSServiceErrorType browse() {
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType err = DNSServiceBrowse(&ref, 0, 0, kServiceType, kDomain, &Browser::on_browse, this);
    if (err != kDNSServiceErr_NoError) return err;
    refs_.push_back(ref);
    return err;
  }

  void start() {
    thread_ = std::thread([this] { serve(); });
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // A resolve's answer context: the port travels to the address queries.
  struct Resolved {
    Browser* browser;
    std::uint16_t port;
  };

  void serve() {
    while (!stopping_) {
      std::vector<pollfd> fds;
      for (DNSServiceRef ref : refs_) fds.push_back(pollfd{DNSServiceRefSockFD(ref), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), kBrowserPollMs) <= 0) continue;
      // Callbacks may add requests; only those polled are served now.
      const std::vector<DNSServiceRef> polled = refs_;
      for (std::size_t i = 0; i < fds.size() && !stopping_; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) DNSServiceProcessResult(polled[i]);
      }
    }
  }

  static void DNSSD_API on_browse(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index,
                                  DNSServiceErrorType err, const char* name, const char* type, const char* domain,
                                  void* context) {
    auto* self = static_cast<Browser*>(context);
    if (err != kDNSServiceErr_NoError) return;
    if ((flags & kDNSServiceFlagsAdd) == 0) {
      self->out_.send(BrowseEvent{BrowseEvent::Kind::service_removed, 0, {}});
      return;
    }
    self->out_.send(BrowseEvent{BrowseEvent::Kind::service_found, 0, {}});
    DNSServiceRef ref = nullptr;
    if (DNSServiceResolve(&ref, 0, interface_index, name, type, domain, &Browser::on_resolve, self) ==
        kDNSServiceErr_NoError) {
      self->refs_.push_back(ref);
    }
  }

  static void DNSSD_API on_resolve(DNSServiceRef, DNSServiceFlags, std::uint32_t interface_index,
                                   DNSServiceErrorType err, const char*, const char* host, std::uint16_t port_be,
                                   std::uint16_t, const unsigned char*, void* context) {
    auto* self = static_cast<Browser*>(context);
    if (err != kDNSServiceErr_NoError) return;
    // The library has no address lookup: the host's A and AAAA records are
    // asked for on the interface the service was resolved on.
    self->resolved_.push_back(std::make_unique<Resolved>(Resolved{self, ntohs(port_be)}));
    for (std::uint16_t type : {kDNSServiceType_A, kDNSServiceType_AAAA}) {
      DNSServiceRef ref = nullptr;
      if (DNSServiceQueryRecord(&ref, 0, interface_index, host, type, kDNSServiceClass_IN, &Browser::on_address,
                                self->resolved_.back().get()) == kDNSServiceErr_NoError) {
        self->refs_.push_back(ref);
      }
    }
  }

  static void DNSSD_API on_address(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index,
                                   DNSServiceErrorType err, const char*, std::uint16_t type, std::uint16_t,
                                   std::uint16_t length, const void* data, std::uint32_t, void* context) {
    auto* resolved = static_cast<Resolved*>(context);
    if (err != kDNSServiceErr_NoError || (flags & kDNSServiceFlagsAdd) == 0) return;
    const bool ipv6 = type == kDNSServiceType_AAAA;
    if (length != (ipv6 ? 16 : 4)) return;
    HubAddress address;
    address.ipv6 = ipv6;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    address.bytes.assign(bytes, bytes + length);
    address.interface_index = interface_index;
    char name[IF_NAMESIZE] = {};
    if (interface_index != 0 && ::if_indextoname(interface_index, name) != nullptr) address.interface_name = name;
    BrowseEvent event{BrowseEvent::Kind::service_resolved, resolved->port, {}};
    event.addresses.push_back(std::move(address));
    resolved->browser->out_.send(std::move(event));
  }

  BrowseChannel& out_;
  std::vector<DNSServiceRef> refs_;  // the browse first; touched only by the serving thread once started
  std::vector<std::unique_ptr<Resolved>> resolved_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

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

std::string local_hub_url() { return fmt::format("http://localhost:{}", read_api_port(default_env_path())); }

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
    browser.start();
    const SteadyTime deadline = steady_now() + waits().discovery_window;
    urls = gather_hub_urls([&](std::chrono::milliseconds limit) { return channel.receive_for(limit); }, deadline);
    // Closing first releases a browser thread blocked on a full channel.
    channel.close();
  }
  if (urls.empty()) urls.push_back(local_hub_url());
  return urls;
}

}  // namespace qz
