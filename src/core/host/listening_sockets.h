// The listening TCP sockets of this machine, as the kernel lists them.
//
// The kernel always answers, at once, and tells who holds a port: each
// listening socket with its address, its owner's uid and its inode. Linux
// lists them in two tables, `tcp` and `tcp6` of /proc/net (state 0A is a
// listening socket). Where the tables cannot be read (no /proc: another
// kernel), the answer is none: nothing can be said of who holds a port.
//
// The kernel's own are asked over its socket diagnostics where it answers
// them (it then walks its listening sockets alone, in microseconds, where
// the tables list every connection of the machine); else, and for a folder
// of tables a test gives, the tables are read whole, with a bound on their
// size, and a line that cannot be read is skipped. Nothing here logs or
// fails. Any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

struct ListeningSocket {
  bool ipv6 = false;
  // In network order; an IPv4 address in the first four bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;

  // "127.0.0.1", "0.0.0.0", "::", "::1", "::ffff:127.0.0.1".
  std::string address_text() const;

  friend auto operator<=>(const ListeningSocket&, const ListeningSocket&) = default;
};

// The folder of the kernel's tables on Linux.
inline constexpr std::string_view PROC_NET = "/proc/net";

// Every listening socket of the tables `tcp` and `tcp6` in `folder` (of
// the kernel's, asked as above, for PROC_NET). None
// when `tcp` cannot be read, or `tcp6` exists and cannot be read, or either
// is larger than the bound (a table read in part could miss the socket
// that matters). A missing `tcp6` is a kernel without IPv6: no socket there.
std::optional<std::vector<ListeningSocket>> listening_sockets(const std::filesystem::path& folder = PROC_NET);

// The listening sockets of one table's text (`ipv6`: of `tcp6`); a line
// that is not a table line is skipped. Public for its tests.
std::vector<ListeningSocket> listening_sockets_of_table(std::string_view table, bool ipv6);

}  // namespace qz
