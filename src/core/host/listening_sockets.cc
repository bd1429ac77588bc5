#include "core/host/listening_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include "core/util/text.h"

namespace qz {
namespace {

// A table holds every socket of the machine, connections included: a busy
// server may list a few hundred thousand lines of some 150 bytes.
constexpr std::size_t TABLE_LIMIT = 64u << 20;
// The kernel's lines are under 200 bytes; a longer one is no table line.
constexpr std::size_t LINE_LIMIT = 512;
constexpr std::string_view LISTENING = "0A";

enum class Table { read, missing, unreadable };

// The whole file, read as the kernel makes it (its size says 0); past the
// bound it counts as unreadable.
Table read_table(const std::filesystem::path& file, std::string& text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Table::missing : Table::unreadable;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > TABLE_LIMIT) {
      ::close(fd);
      return Table::unreadable;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return Table::read;
}

std::optional<std::uint64_t> hex_number(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<std::uint64_t> decimal_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "0100007F:13AD": the kernel writes the address as 32-bit words in this
// machine's byte order, each as hex of its value, and the port as hex.
bool read_local(std::string_view text, bool ipv6, ListeningSocket& socket) {
  const std::size_t colon = text.find(':');
  const std::size_t digits = ipv6 ? 32 : 8;
  if (colon != digits) return false;
  for (std::size_t word = 0; word < digits / 8; ++word) {
    const std::optional<std::uint64_t> value = hex_number(text.substr(word * 8, 8), 8);
    if (!value) return false;
    const auto host_word = static_cast<std::uint32_t>(*value);
    std::memcpy(socket.address.data() + word * 4, &host_word, 4);
  }
  const std::optional<std::uint64_t> port = hex_number(text.substr(colon + 1), 4);
  if (!port) return false;
  socket.port = static_cast<std::uint16_t>(*port);
  return true;
}

// The kernel's listening sockets of one family, asked over its socket
// diagnostics: it walks the listening sockets alone, where the tables list
// every connection of the machine (milliseconds on a busy one). None when
// the kernel does not answer in full.
constexpr std::size_t DIAG_SOCKETS_LIMIT = 1u << 20;
std::optional<std::vector<ListeningSocket>> diag_listeners(int family) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.req.sdiag_family = static_cast<std::uint8_t>(family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<ListeningSocket> found;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    auto length = static_cast<std::uint32_t>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return found;
      }
      if (message->nlmsg_type == NLMSG_ERROR || found.size() >= DIAG_SOCKETS_LIMIT ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        ::close(fd);
        return std::nullopt;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      ListeningSocket socket{.ipv6 = family == AF_INET6};
      std::memcpy(socket.address.data(), diag->id.idiag_src, family == AF_INET6 ? 16 : 4);
      socket.port = ntohs(diag->id.idiag_sport);
      socket.uid = diag->idiag_uid;
      socket.inode = diag->idiag_inode;
      found.push_back(socket);
    }
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::string ListeningSocket::address_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::vector<ListeningSocket> listening_sockets_of_table(std::string_view table, bool ipv6) {
  std::vector<ListeningSocket> found;
  for (std::string_view line : split(table, '\n')) {
    if (line.size() > LINE_LIMIT) continue;
    // sl, local address, remote address, state, queues, timer, retransmits,
    // uid, timeout, inode.
    std::vector<std::string_view> fields;
    for (std::string_view field : split(line, ' '))
      if (!field.empty() && fields.size() < 10) fields.push_back(field);
    if (fields.size() < 10 || fields[3] != LISTENING) continue;
    ListeningSocket socket{.ipv6 = ipv6};
    const std::optional<std::uint64_t> uid = decimal_number(fields[7]);
    const std::optional<std::uint64_t> inode = decimal_number(fields[9]);
    if (!read_local(fields[1], ipv6, socket) || !uid || *uid > 0xFFFFFFFFu || !inode) continue;
    socket.uid = static_cast<std::uint32_t>(*uid);
    socket.inode = *inode;
    found.push_back(socket);
  }
  return found;
}

std::optional<std::vector<ListeningSocket>> listening_sockets(const std::filesystem::path& folder) {
  if (folder == PROC_NET) {
    std::optional<std::vector<ListeningSocket>> found = diag_listeners(AF_INET);
    std::optional<std::vector<ListeningSocket>> found6 = found ? diag_listeners(AF_INET6) : std::nullopt;
    if (found && found6) {
      found->insert(found->end(), found6->begin(), found6->end());
      return found;
    }
  }
  std::string tcp;
  std::string tcp6;
  if (read_table(folder / "tcp", tcp) != Table::read) return std::nullopt;
  if (read_table(folder / "tcp6", tcp6) == Table::unreadable) return std::nullopt;
  std::vector<ListeningSocket> found = listening_sockets_of_table(tcp, false);
  std::vector<ListeningSocket> found6 = listening_sockets_of_table(tcp6, true);
  found.insert(found.end(), found6.begin(), found6.end());
  return found;
}

}  // namespace qz
