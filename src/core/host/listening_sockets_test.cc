/*
 * Checks the reading of listening sockets from table text, from a folder of hand-made tables and
 * from the running machine. The first two compare one flat text of the whole result. A folder
 * other than PROC_NET goes straight to the table files, while the live test uses the default
 * folder and so asks the socket diagnostics first. The expected addresses hold on a little-endian
 * machine, where the hex word 0100007F is stored as the bytes 7F 00 00 01.
 */
#include "core/host/listening_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Keeps the list's order, so one comparison also catches an extra, missing or moved socket.
std::string describe(const std::vector<ListeningSocket>& sockets) {
  std::string text;
  for (const ListeningSocket& s : sockets)
    text += s.address_text() + "/" + std::to_string(s.port) + " uid " + std::to_string(s.uid) + " inode " +
            std::to_string(s.inode) + "; ";
  return text;
}

// The heading has enough fields to pass the count; it is dropped because its fourth field is "st"
// and not 0A.
const std::string kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The kernel's lines as it writes them: the listeners are read, every other
// state and every line that is not a table line is skipped.
TEST(ListeningSockets, ReadsTheListenersOfBothTables) {
  // Each bad line breaks another rule: too few fields, a G among the hex digits, a uid of -1, a
  // port of five digits, 600 characters against a limit of 512. In the good ones 138B is port
  // 5003.
  const std::string tcp =
      kHead +
      "   0: 0100007F:138B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 "
      "0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:138B 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 77 1 "
      "0000000000000000 100 0 0 10 0\n"
      // A connection to the port is no listener.
      "   2: 0100007F:138B 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 88 1 "
      "0000000000000000 20 4 30 10 -1\n"
      "   3: garbage\n"
      "   4: 0100007G:138B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5 1\n"
      "   5: 0100007F:138B 00000000:0000 0A 00000000:00000000 00:00000000 00000000    -1        0 6 1\n"
      "   6: 0100007F:1138B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 7 1\n" +
      std::string(600, 'x') + "\n";
  EXPECT_EQ(describe(listening_sockets_of_table(tcp, false)),
            "127.0.0.1/5003 uid 0 inode 4242; 0.0.0.0/5003 uid 65534 inode 77; ");
  // Each of the four address words is converted on its own: a last word of 01000000 gives the
  // bytes 00 00 00 01, hence ::1. The row numbered 3 has 31 address digits instead of 32 and is
  // skipped.
  const std::string tcp6 =
      kHead +
      "   0: 00000000000000000000000001000000:138B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 901 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000000000000000000000000000:138B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 902 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0000000000000000FFFF00000100007F:138B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 903 1 0000000000000000 100 0 0 10 0\n"
      "   3: 0000000000000000000000000100000:138B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 904 1\n";
  EXPECT_EQ(describe(listening_sockets_of_table(tcp6, true)),
            "::1/5003 uid 1000 inode 901; ::/5003 uid 0 inode 902; ::ffff:127.0.0.1/5003 uid 0 inode 903; ");
}

// A table that cannot be read says nothing: no list at all. A kernel
// without IPv6 has no tcp6 table, and no IPv6 socket.
TEST(ListeningSockets, ATableThatCannotBeReadGivesNoList) {
  test::Sandbox sb;
  const fs::path tables = sb.root() / "net";
  const std::string line =
      "   0: 0100007F:138B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1\n";
  EXPECT_EQ(listening_sockets(tables), std::nullopt) << "no folder";
  test::write_text(tables / "tcp", kHead + line);
  const auto without_ipv6 = listening_sockets(tables);
  ASSERT_TRUE(without_ipv6.has_value());
  EXPECT_EQ(describe(*without_ipv6), "127.0.0.1/5003 uid 0 inode 4242; ");
  // Opening a folder read-only succeeds and the read then fails, so tcp6 counts as unreadable, not
  // missing, and the IPv4 sockets are withheld too.
  fs::create_directories(tables / "tcp6");  // a folder cannot be read as a table
  EXPECT_EQ(listening_sockets(tables), std::nullopt) << "tcp6 there, not readable";
  fs::remove(tables / "tcp6");
  fs::remove(tables / "tcp");
  test::write_text(tables / "tcp6", kHead);
  EXPECT_EQ(listening_sockets(tables), std::nullopt) << "no tcp";
}

// This machine's own tables list a socket this process listens on, with
// its owner and the inode of its file.
TEST(ListeningSockets, FindsASocketOfThisProcessWithItsInode) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so the kernel picks a free one, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  // Other programs may be listening too, so the list is searched, not compared. No list counts as
  // not found, so the check after listen also proves that a list came back.
  const auto has_it = [&] {
    const auto sockets = listening_sockets();
    return sockets && std::any_of(sockets->begin(), sockets->end(), [&](const ListeningSocket& s) {
             return !s.ipv6 && s.port == port && s.inode == st.st_ino && s.uid == ::geteuid() &&
                    s.address_text() == "127.0.0.1";
           });
  };
  EXPECT_FALSE(has_it()) << "bound, not listening yet";
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(has_it());
  ::close(fd);
  EXPECT_FALSE(has_it());
}

}  // namespace
}  // namespace qz
