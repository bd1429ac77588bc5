#include "core/hub_manager/own_hub.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_cli.h"
#include "core/host/env_file.h"
#include "core/host/listening_sockets.h"
#include "core/host/navigation.h"
#include "core/hub_manager/stack_labels.h"
#include "core/platform/paths.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "core/util/web_url.h"

namespace qz {
namespace {

// Each line the id, the ports and the folder labels, read whole: the Hub's
// own container is the one this data folder's stack made, never the one
// another user's data folder made on a shared engine.
const std::string kListingFormat = labelled_listing_format({".ID", ".Ports"});

// The newest definite answer, with its place among the asks (a later ask
// has a greater number), whether this machine's loopback had IPv6 when it
// came, and the listening sockets on the ports it names as the kernel
// listed them then (none: the tables could not be read).
struct KeptAnswer {
  std::uint64_t asked = 0;
  OwnHubPorts ports;
  bool loopback_ipv6 = true;
  std::optional<std::vector<ListeningSocket>> sockets;
};

std::mutex RECORD_LOCK;
// Under RECORD_LOCK:
std::optional<KeptAnswer> RECORD;
std::uint64_t ASKS = 0;         // asks begun
std::uint64_t LAST_FAILED = 0;  // the newest ask that did not answer
std::uint64_t LAST_DONE = 0;    // the newest ask that returned, answered or not
std::optional<bool> LOOPBACK_IPV6_FOR_TESTING;
std::optional<fs::path> SOCKET_TABLES_FOR_TESTING;
std::function<void()> ANSWERED_HOOK;

// Whether "localhost" may land on ::1 here: a loopback without IPv6 (the
// kernel's switch for lo, or no ::1 on any interface) leaves a client
// IPv4 alone.
bool loopback_has_ipv6() {
  {
    std::lock_guard lock(RECORD_LOCK);
    if (LOOPBACK_IPV6_FOR_TESTING) return *LOOPBACK_IPV6_FOR_TESTING;
  }
  std::ifstream disabled("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
  std::string flag;
  if (disabled && std::getline(disabled, flag) && trim(flag) == "1") return false;
  ifaddrs* list = nullptr;
  // Unknown counts as IPv6 present: the stricter rule, both families.
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    found = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  ::freeifaddrs(list);
  return found;
}

// A decimal port of 1 to 65535 as the engine writes one: digits, no leading
// zero.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The host addresses the engine writes for a binding the checks reach, as
// the record keeps them: the wildcards and the loopback of each family.
// "::" is written ":::port", and newer engines put IPv6 in brackets.
std::optional<std::string> kept_binding_address(std::string_view address) {
  if (address == "0.0.0.0" || address == "127.0.0.1") return std::string(address);
  if (address == "::" || address == "[::]") return std::string("::");
  if (address == "::1" || address == "[::1]") return std::string("::1");
  return std::nullopt;
}

// "0.0.0.0:5003->5002/tcp": the address and host port, when the binding is
// the stack's form on an address the checks reach.
std::optional<std::pair<std::string, std::uint16_t>> reachable_binding(std::string_view piece) {
  piece = trim(piece);
  const std::size_t arrow = piece.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view host = piece.substr(0, arrow);
  const std::string_view container = piece.substr(arrow + 2);
  if (!container.ends_with("/tcp") || !parse_port(container.substr(0, container.size() - 4))) return std::nullopt;
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> address = kept_binding_address(host.substr(0, colon));
  const std::optional<std::uint16_t> port = parse_port(host.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return std::pair(*address, *port);
}

// The family and loopback address of an answer's source as reaches() reads
// it: none for an address off the loopback.
struct LoopbackSource {
  bool ipv6 = false;
  bool is_loopback_itself = false;  // 127.0.0.1 or ::1, not another 127.x
};

std::optional<LoopbackSource> loopback_source(std::string_view address) {
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  const std::string lower = ascii_lower(address);
  std::string_view text = lower;
  if (text.starts_with("::ffff:") && text.find('.') != std::string_view::npos) text.remove_prefix(7);
  if (text == "::1" || text == "::") return LoopbackSource{.ipv6 = true, .is_loopback_itself = true};
  // A connection to 0.0.0.0 reaches the loopback's own address.
  if (text == "127.0.0.1" || text == "0.0.0.0") return LoopbackSource{.ipv6 = false, .is_loopback_itself = true};
  if (text.starts_with("127.") && text.find(':') == std::string_view::npos)
    return LoopbackSource{.ipv6 = false, .is_loopback_itself = false};
  return std::nullopt;
}

// The record's answer, else one that holds none. Under RECORD_LOCK.
OwnHubPorts standing_answer() {
  if (!RECORD) return {};
  return RECORD->ports;
}

// Keeps a definite answer unless one asked after it is kept already.
// Under RECORD_LOCK.
void keep(KeptAnswer answer) {
  if (RECORD && RECORD->asked > answer.asked) return;
  RECORD = std::move(answer);
}

// What the kept answer says of `port` at `host`. Under RECORD_LOCK.
RecordedHubPort recorded_locked(std::uint16_t port, std::string_view host) {
  if (!RECORD) return RecordedHubPort::unknown;
  const OwnHubPorts& ports = RECORD->ports;
  if (ports.container_ids.empty()) return RecordedHubPort::not_running;
  // A client may reach "localhost" on either family, where this machine
  // has both.
  const bool reached = host == "localhost"
                           ? ports.reaches("127.0.0.1", port) && (!RECORD->loopback_ipv6 || ports.reaches("::1", port))
                           : ports.reaches(host, port);
  return reached ? RecordedHubPort::published : RecordedHubPort::not_published;
}

// The engine's newest word is that it gives none. Under RECORD_LOCK.
bool engine_silent_locked() { return LAST_FAILED > (RECORD ? RECORD->asked : 0); }

// What the listings asked since `load_began` say, for a document that
// began loading then. Under RECORD_LOCK.
HubListing listing_since_locked(std::uint64_t load_began) {
  if (LAST_DONE <= load_began) return HubListing::pending;
  if (RECORD && RECORD->asked > load_began && !engine_silent_locked()) return HubListing::answered;
  return HubListing::failed;
}

// The kernel's listening sockets now, off RECORD_LOCK; none when its
// tables cannot be read.
std::optional<std::vector<ListeningSocket>> listeners_now() {
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(RECORD_LOCK);
    folder = SOCKET_TABLES_FOR_TESTING;
  }
  return listening_sockets(folder ? *folder : fs::path(PROC_NET));
}

// The address a client that names `address` connects to, as the kernel's
// tables write it: "127.0.0.1" for 0.0.0.0, the IPv4 address of a mapped
// one, "::1" for ::. None off the loopback.
std::optional<std::string> connected_address(std::string_view address) {
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  const std::string text(address);
  in_addr v4{};
  in6_addr v6{};
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (v4.s_addr == htonl(INADDR_ANY)) return "127.0.0.1";
    if ((ntohl(v4.s_addr) >> 24) != 127 || ::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return connected_address(::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? out : "");
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return "::1";
  return std::nullopt;
}

// Whether `socket` takes a connection to `port` at `address` (as
// connected_address writes it): one bound on that address or its family's
// wildcard, and for IPv4 an IPv6 one that may take IPv4 too (the wildcard
// of a socket not limited to IPv6, which the tables do not tell, or the
// mapped address itself).
bool takes(const ListeningSocket& socket, std::uint16_t port, const std::string& address) {
  if (socket.port != port) return false;
  const std::string bound = socket.address_text();
  if (address == "::1") return socket.ipv6 && (bound == "::1" || bound == "::");
  if (!socket.ipv6) return bound == address || bound == "0.0.0.0";
  return bound == "::" || bound == "::ffff:" + address || bound == "::ffff:0.0.0.0";
}

// The sockets (inode and owner) in `sockets` that take a connection to
// `port` at `host`: "localhost" on both families where the loopback has
// IPv6, IPv4 alone where it has none.
std::set<std::pair<std::uint64_t, std::uint32_t>> holders(const std::vector<ListeningSocket>& sockets,
                                                          std::uint16_t port, std::string_view host,
                                                          bool loopback_ipv6) {
  std::vector<std::string> addresses;
  if (host == "localhost") {
    addresses.emplace_back("127.0.0.1");
    if (loopback_ipv6) addresses.emplace_back("::1");
  } else if (std::optional<std::string> address = connected_address(host)) {
    addresses.push_back(std::move(*address));
  }
  std::set<std::pair<std::uint64_t, std::uint32_t>> found;
  for (const ListeningSocket& socket : sockets)
    for (const std::string& address : addresses)
      if (takes(socket, port, address)) found.emplace(socket.inode, socket.uid);
  return found;
}

// What the kernel says of `port` at `host`, from its tables read just
// before (`now`), against the sockets noted with the kept answer. Under
// RECORD_LOCK.
struct KernelWitness {
  PortHolders holders = PortHolders::unknown;
  bool other_user = false;
};
KernelWitness kernel_witness_locked(std::uint16_t port, std::string_view host,
                                    const std::optional<std::vector<ListeningSocket>>& now) {
  if (!now) return {};
  const bool loopback_ipv6 = RECORD ? RECORD->loopback_ipv6 : true;
  const auto holding = holders(*now, port, host, loopback_ipv6);
  const std::uint32_t self = ::geteuid();
  KernelWitness witness;
  witness.other_user = std::any_of(holding.begin(), holding.end(),
                                   [self](const auto& socket) { return socket.second != 0 && socket.second != self; });
  if (RECORD && RECORD->sockets)
    witness.holders =
        holders(*RECORD->sockets, port, host, loopback_ipv6) == holding ? PortHolders::same : PortHolders::changed;
  return witness;
}

// The API port and host of a loopback page that is on it; none for every
// other page.
std::optional<std::pair<std::uint16_t, std::string>> api_page(std::string_view url) {
  const std::optional<std::uint16_t> port = loopback_page_port(url);
  if (!port || *port != read_api_port(default_env_path())) return std::nullopt;
  const std::optional<WebUrl> page = parse_web_url(url);
  if (!page || !page->host) return std::nullopt;
  std::string host = ascii_lower(*page->host);
  while (host.ends_with('.')) host.pop_back();
  return std::pair(*port, std::move(host));
}

}  // namespace

bool OwnHubPorts::reaches(std::string_view address, std::uint16_t port) const {
  if (!engine_answered) return false;
  const std::optional<LoopbackSource> source = loopback_source(address);
  if (!source) return false;
  const char* wildcard = source->ipv6 ? "::" : "0.0.0.0";
  const char* loopback = source->ipv6 ? "::1" : "127.0.0.1";
  return bindings.contains({wildcard, port}) || (source->is_loopback_itself && bindings.contains({loopback, port}));
}

OwnHubPorts own_hub_ports_of_listing(std::string_view listing, const fs::path& own_folder) {
  OwnHubPorts found{.engine_answered = true, .container_ids = {}, .bindings = {}};
  for (std::string_view line : split(listing, '\n')) {
    line = trim(line);
    if (line.empty()) continue;
    // Another folder's Hub, or one whose labels cannot be read, is not ours:
    // what it publishes is another program's port. A container without
    // folder labels (an older Compose) is taken as before.
    const LabelledLine read = read_labelled_line(line, 2, own_folder);
    if (read.origin != LabelledOrigin::this_folder && read.origin != LabelledOrigin::no_folder) continue;
    found.container_ids.insert(read.fields[0]);
    for (std::string_view piece : split(read.fields[1], ','))
      if (auto binding = reachable_binding(piece)) found.bindings.insert(std::move(*binding));
  }
  return found;
}

OwnHubListing ask_own_hub_ports() {
  std::uint64_t asked = 0;
  {
    std::lock_guard lock(RECORD_LOCK);
    asked = ++ASKS;
  }
  // Docker's name filter is an unanchored pattern: anchored, another
  // project's "my-qz-hub-proxy" is not taken for the Hub.
  std::vector<std::string> args{"ps",
                                "--filter",
                                fmt::format("name=^{}$", HUB_CONTAINER_NAMES.first),
                                "--filter",
                                fmt::format("name=^{}$", HUB_CONTAINER_NAMES.second),
                                "--filter",
                                "status=running",
                                "--format",
                                kListingFormat};
  // The sockets are taken before the engine is asked: a program that took
  // the port while the engine answered is then no socket of the answer's.
  std::optional<std::vector<ListeningSocket>> sockets = listeners_now();
  const Result<ProcessOutput> run = run_docker_command(docker_cli(), args, {.time_limit = waits().docker_probe_limit});
  const bool answered = run.ok() && run->success();
  // Taken off the lock: they ask the kernel. The sockets that held the
  // ports the answer names are noted with it: the answer stands through
  // the engine's silence only while those hold them.
  std::optional<KeptAnswer> answer;
  if (answered) {
    answer = KeptAnswer{.asked = asked,
                        .ports = own_hub_ports_of_listing(run->stdout_text(), hub_data_dir()),
                        .loopback_ipv6 = loopback_has_ipv6(),
                        .sockets = std::move(sockets)};
    if (answer->sockets) {
      std::set<std::uint16_t> ports;
      for (const auto& binding : answer->ports.bindings) ports.insert(binding.second);
      std::erase_if(*answer->sockets, [&](const ListeningSocket& socket) { return !ports.contains(socket.port); });
    }
  }
  OwnHubListing listing{.answered = answered, .standing = {}};
  std::function<void()> hook;
  {
    std::lock_guard lock(RECORD_LOCK);
    LAST_DONE = std::max(LAST_DONE, asked);
    if (answer)
      keep(std::move(*answer));
    else
      LAST_FAILED = std::max(LAST_FAILED, asked);
    listing.standing = standing_answer();
    hook = ANSWERED_HOOK;
  }
  if (hook) hook();
  return listing;
}

void set_own_hub_answered_hook(std::function<void()> hook) {
  std::lock_guard lock(RECORD_LOCK);
  ANSWERED_HOOK = std::move(hook);
}

OwnHubVerdict decide_own_hub(const OwnHubEvidence& e) {
  // Another user's listener where the caller's host reaches the port is
  // never the Hub's: the engine's proxy is root's, or this user's.
  const bool published = e.answer == RecordedHubPort::published && !e.other_user;
  const bool own = e.listing == HubListing::answered;
  // The engine's own word, while nothing has changed since; or its last
  // word, while the sockets it was given with hold the port.
  const bool hubs = published && (e.holders == PortHolders::same || (own && e.holders == PortHolders::unknown));
  const bool proven_now = own && hubs && e.api_answers;
  return OwnHubVerdict{
      .native_commands = hubs,
      .hand_over = hubs && e.api_answers,
      .connected = hubs && e.api_answers,
      .clears_marker = proven_now,
      .count = !own         ? HubCount::neither
               : proven_now ? HubCount::healthy
                            : HubCount::unhealthy,
  };
}

OwnHubVerdict own_hub_verdict(std::uint16_t port, std::string_view host, const OwnHubListing& asked, bool api_answers) {
  const std::optional<std::vector<ListeningSocket>> now = listeners_now();
  OwnHubEvidence evidence;
  {
    std::lock_guard lock(RECORD_LOCK);
    const KernelWitness witness = kernel_witness_locked(port, host, now);
    evidence = OwnHubEvidence{.answer = recorded_locked(port, host),
                              .listing = asked.answered ? HubListing::answered : HubListing::failed,
                              .holders = witness.holders,
                              .other_user = witness.other_user,
                              .api_answers = api_answers};
  }
  return decide_own_hub(evidence);
}

std::uint64_t own_hub_moment() {
  std::lock_guard lock(RECORD_LOCK);
  return ASKS;
}

RecordedHubPort recorded_hub_port(std::uint16_t port, std::string_view host) {
  std::lock_guard lock(RECORD_LOCK);
  return recorded_locked(port, host);
}

namespace {

// A document's admission: the kept answer with the sockets holding the
// port now, judged at once; where that does not admit it, the listings
// asked since its commit. Whether it still waits for one of those.
struct DocumentJudged {
  OwnHubVerdict verdict;
  bool waits = false;
};
std::optional<DocumentJudged> judge_document(std::string_view url, std::uint64_t committed) {
  if (is_stack_dev_mode()) return std::nullopt;
  const std::optional<std::pair<std::uint16_t, std::string>> page = api_page(url);
  if (!page) return std::nullopt;
  const std::optional<std::vector<ListeningSocket>> now = listeners_now();
  std::lock_guard lock(RECORD_LOCK);
  const KernelWitness witness = kernel_witness_locked(page->first, page->second, now);
  OwnHubEvidence evidence{.answer = recorded_locked(page->first, page->second),
                          .listing = HubListing::failed,
                          .holders = witness.holders,
                          .other_user = witness.other_user,
                          .api_answers = false};
  const OwnHubVerdict kept = decide_own_hub(evidence);
  if (kept.native_commands || witness.other_user) return DocumentJudged{.verdict = kept, .waits = false};
  evidence.listing = listing_since_locked(committed);
  return DocumentJudged{.verdict = decide_own_hub(evidence), .waits = evidence.listing == HubListing::pending};
}

}  // namespace

std::optional<OwnHubVerdict> hub_page_verdict(std::string_view url, std::uint64_t committed) {
  const std::optional<DocumentJudged> judged = judge_document(url, committed);
  if (!judged) return std::nullopt;
  return judged->verdict;
}

std::optional<RecordedHubPort> recorded_hub_page(std::string_view url) {
  if (is_stack_dev_mode()) return std::nullopt;
  const std::optional<std::pair<std::uint16_t, std::string>> page = api_page(url);
  if (!page) return std::nullopt;
  return recorded_hub_port(page->first, page->second);
}

bool hub_page_waits_for_listing(std::string_view url, std::uint64_t committed) {
  const std::optional<DocumentJudged> judged = judge_document(url, committed);
  return judged && judged->waits;
}

bool is_unproven_hub_page(std::string_view url, std::uint64_t committed) {
  if (is_off_hub_loopback_page(url)) return true;
  const std::optional<OwnHubVerdict> verdict = hub_page_verdict(url, committed);
  return verdict && !verdict->native_commands;
}

std::optional<DisownedHubPage> disowned_hub_page(std::string_view url) {
  if (is_off_hub_loopback_page(url)) return DisownedHubPage::off_port;
  if (is_stack_dev_mode()) return std::nullopt;
  const std::optional<std::pair<std::uint16_t, std::string>> page = api_page(url);
  if (!page) return std::nullopt;
  const std::optional<std::vector<ListeningSocket>> now = listeners_now();
  std::lock_guard lock(RECORD_LOCK);
  const RecordedHubPort recorded = recorded_locked(page->first, page->second);
  if (recorded == RecordedHubPort::not_running) return DisownedHubPage::not_running;
  if (recorded == RecordedHubPort::not_published) return DisownedHubPage::not_published;
  const KernelWitness witness = kernel_witness_locked(page->first, page->second, now);
  if (witness.other_user) return DisownedHubPage::other_user;
  if (recorded == RecordedHubPort::published && engine_silent_locked() && witness.holders == PortHolders::changed)
    return DisownedHubPage::holders_gone;
  return std::nullopt;
}

bool is_disowned_hub_page(std::string_view url) { return disowned_hub_page(url).has_value(); }

void reset_own_hub_record_for_testing() {
  std::lock_guard lock(RECORD_LOCK);
  RECORD.reset();
  LAST_FAILED = 0;
  LAST_DONE = 0;
  LOOPBACK_IPV6_FOR_TESTING.reset();
  SOCKET_TABLES_FOR_TESTING.reset();
}

void set_socket_tables_for_testing(std::optional<fs::path> folder) {
  std::lock_guard lock(RECORD_LOCK);
  SOCKET_TABLES_FOR_TESTING = std::move(folder);
}

void set_loopback_ipv6_for_testing(std::optional<bool> has_ipv6) {
  std::lock_guard lock(RECORD_LOCK);
  LOOPBACK_IPV6_FOR_TESTING = has_ipv6;
}

}  // namespace qz
