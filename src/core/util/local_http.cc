/*
 * Sends one GET over plain HTTP and tells whether the status of the answer is 2xx. The URL is
 * split first, then the host's addresses are tried in turn; the first that accepts the connection
 * decides, whatever it answers. Sockets are non-blocking, so connecting, sending and receiving all
 * wait in poll against a deadline. An empty result means that no descriptor was left for a socket,
 * which says nothing about the service.
 */
#include "core/util/local_http.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/unique_fd.h"

namespace qz {
namespace {

using Clock = std::chrono::steady_clock;

// A response head larger than this is no liveness answer.
constexpr std::size_t kMaxHead = 16 * 1024;

struct Target {
  std::string host;  // without brackets
  std::string port;
  // The authority as written in the URL, with brackets and port.
  std::string host_header;
  std::string path;
};

std::optional<Target> split_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : url.substr(path_at);
  if (const std::size_t fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Target t;
  t.host_header = std::string(authority);
  std::string_view port;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // At most five digits get here, so stoul cannot overflow.
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  t.port = port.empty() ? "80" : std::string(port);
  // A query directly after the host gets its slash: "?x=1" becomes "/?x=1".
  t.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return t;
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative time-out would make poll wait forever, so a deadline already past gives 0.
  return static_cast<int>(std::max<long long>(0, left));
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is computed anew in each round, so signals do not lengthen the wait.
    const int n = ::poll(&p, 1, ms_until(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

enum class Connect { connected, failed, no_socket };

Connect connect_within(const UniqueFd& s, const addrinfo& a, Clock::time_point deadline) {
  // errno still has to be the one that socket() left, so nothing that may change it can come
  // between the two.
  if (s.get() < 0) return errno == EMFILE || errno == ENFILE ? Connect::no_socket : Connect::failed;
  if (::connect(s.get(), a.ai_addr, a.ai_addrlen) == 0) return Connect::connected;
  // After EINTR the connection attempt goes on in the background, just as after EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return Connect::failed;
  if (!wait_for(s.get(), POLLOUT, deadline)) return Connect::failed;
  // A failed attempt also makes the socket writable; SO_ERROR tells the two apart.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Connect::failed;
  return Connect::connected;
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until the response head is complete: whether its status is 2xx.
bool head_says_2xx(int fd, Clock::time_point deadline) {
  std::string head;
  char buffer[2048];
  // The whole head is searched each time, because the blank line may be split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead || !wait_for(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      head.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
  // "HTTP/1.x NNN" and a blank, a line end or nothing after the code.
  std::string_view line(head);
  line = line.substr(0, line.find("\r\n"));
  // In "HTTP/1.1 204 No Content" the blank is at index 8 and the code at 9 to 11. The length check
  // comes first, as it makes these indexes valid.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
  const std::string_view code = line.substr(9, 3);
  if (code[0] != '2' || code[1] < '0' || code[1] > '9' || code[2] < '0' || code[2] > '9') return false;
  return line.size() == 12 || line[12] == ' ';
}

}  // namespace

std::optional<bool> local_http_answers_2xx(const std::string& url, long connect_limit_ms, long total_limit_ms) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(total_limit_ms);
  const std::optional<Target> target = split_http_url(url);
  if (!target) return false;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  const std::string request = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->host_header +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Each address gets the connect limit afresh, but never beyond the total deadline, which has
    // been running since before the name lookup.
    const Clock::time_point connect_deadline =
        std::min(deadline, Clock::now() + std::chrono::milliseconds(connect_limit_ms));
    const UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    switch (connect_within(s, *a, connect_deadline)) {
      case Connect::no_socket:
        return std::nullopt;
      case Connect::failed:
        continue;
      case Connect::connected:
        // The service took the connection: its answer decides.
        return send_all(s.get(), request, deadline) && head_says_2xx(s.get(), deadline);
    }
  }
  return false;
}

}  // namespace qz
