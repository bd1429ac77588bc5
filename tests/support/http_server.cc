/*
 * Accepts loopback connections on a thread of its own, started by the constructor once the socket
 * listens. That thread takes one connection at a time, reads a full request, records it, and then
 * answers from the current settings or the handler, or keeps the connection open while stalled.
 * Tests change the settings and read the records from other threads, so this shared state is
 * guarded by one mutex, and a condition variable announces each new record. Stopping sets a flag
 * that the thread polls for, then joins it.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace qz::test {
namespace {

// Bounds how long a quiet socket can keep the thread from noticing stopping_, both while waiting
// for a connection and while reading a request.
constexpr int kPollMillis = 20;
// A client that sends half a request is given this long before it is dropped.
constexpr std::chrono::seconds kReadLimit{5};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a client that has gone
// away into an error return; without it, SIGPIPE would by default end the whole test process. On
// such an error the rest is dropped silently.
void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Decodes a chunked body; false while it is incomplete.
bool decode_chunked(const std::string& raw, std::string* body) {
  // Decoding starts over from the first chunk on every call, so a partial earlier result is
  // discarded. For "5\r\nhello\r\n0\r\n\r\n", the size 5 puts pos at 3, the data moves it to 10,
  // and the zero chunk moves it to 13, where the closing line end completes the body.
  std::size_t pos = 0;
  body->clear();
  for (;;) {
    const std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    // strtoul stops at the first character that is not a hex digit, so a chunk extension is
    // ignored: "1a;x" gives 26.
    const std::size_t size = std::strtoul(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return raw.find("\r\n", pos) != std::string::npos;
    if (raw.size() < pos + size + 2) return false;
    body->append(raw, pos, size);
    pos += size + 2;
  }
}

}  // namespace

// The lookup is exact and the stored names are lower-cased, so "Content-Length" would find
// nothing. A missing header and an empty one look the same to the caller.
std::string HttpRequest::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(int port) : HttpServer(port, Loopback::ipv4) {}

HttpServer::HttpServer(int port, Loopback loopback) : ipv6_(loopback == Loopback::ipv6) {
  // Close-on-exec keeps programs started by a test from inheriting the socket and holding the port
  // after stop. Non-blocking mode keeps accept from hanging if a client vanishes between poll and
  // accept.
  listen_fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  // A fixed port is free again while the last run's answered connections
  // still linger; a live listener still holds it.
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (ipv6_) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_loopback;
    addr->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *addr;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  // getsockname overwrites the address with the bound one, which is how port 0 becomes the real
  // port. The socket is closed by hand before the throw because the destructor does not run for an
  // object whose constructor failed.
  if (::bind(listen_fd_, addr, len) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, addr, &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(ipv6_ ? "cannot listen on ::1" : "cannot listen on 127.0.0.1");
  }
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Started last, so the thread sees listen_fd_ and port_ complete; they are not written again and
  // need no lock.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::origin() const {
  return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
}

void HttpServer::set_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void HttpServer::set_extra_headers(std::vector<std::string> lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  extra_headers_ = std::move(lines);
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void HttpServer::set_stalled(bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_ = stalled;
  if (!stalled) close_held();
}

// The caller must already hold mutex_, which is not recursive, so locking it again here would
// deadlock.
void HttpServer::close_held() {
  for (const int fd : held_) ::close(fd);
  held_.clear();
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts all requests since the server was created, not just those after this call. Returns
  // false when the limit passes first.
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// The lock is released before the join because the server thread needs it to read stopping_. A
// handler must not call this, as the thread would then join itself.
void HttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void HttpServer::serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // True means that held_ now owns the descriptor; closing it here as well would close it twice.
    if (!handle(fd)) ::close(fd);
  }
  // Closing the listening socket first makes later connections fail at once.
  ::close(listen_fd_);
  std::lock_guard<std::mutex> lock(mutex_);
  close_held();
}

bool HttpServer::handle(int fd) {
  std::string raw;
  HttpRequest request;
  std::size_t header_end = std::string::npos;
  bool chunked = false;
  std::size_t content_length = 0;
  bool continued = false;
  // One deadline for the whole request, so a client sending a byte at a time cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;

  for (;;) {
    if (header_end == std::string::npos) {
      header_end = raw.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::size_t pos = 0;
        std::size_t eol = raw.find("\r\n");
        const std::string first = raw.substr(0, eol);
        const std::size_t sp1 = first.find(' ');
        const std::size_t sp2 = first.find(' ', sp1 + 1);
        request.method = first.substr(0, sp1);
        // For "POST /a?b=1 HTTP/1.1" the spaces are at 4 and 11, which gives the path "/a?b=1".
        request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        pos = eol + 2;
        while (pos < header_end) {
          eol = raw.find("\r\n", pos);
          const std::string line = raw.substr(pos, eol - pos);
          const std::size_t colon = line.find(':');
          if (colon != std::string::npos) {
            // A repeated header replaces the earlier value.
            request.headers[lower(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
          }
          pos = eol + 2;
        }
        chunked = lower(request.header("transfer-encoding")).find("chunked") != std::string::npos;
        content_length = std::strtoul(request.header("content-length").c_str(), nullptr, 10);
        // Such a client holds its body back until it gets this interim reply, so it must go out
        // before the next read.
        if (!continued && lower(request.header("expect")) == "100-continue") {
          send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
          continued = true;
        }
      }
    }
    if (header_end != std::string::npos) {
      const std::string rest = raw.substr(header_end + 4);
      // Without a length header content_length is 0, so the request is complete as soon as its
      // headers are.
      if (chunked ? decode_chunked(rest, &request.body) : rest.size() >= content_length) {
        if (!chunked) request.body = rest.substr(0, content_length);
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
      continue;
    }
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.append(buf, static_cast<std::size_t>(n));
  }

  HttpAnswer scripted;
  Handler handler;
  bool stalled;
  {
    // Recording the request and holding its descriptor under one lock means that a test woken by
    // the new record finds the connection in held_ when it lifts the stall. The handler is copied
    // and called after the lock is released, so it may use the setters or requests() without
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    scripted.status = status_;
    scripted.headers = extra_headers_;
    handler = handler_;
    stalled = stalled_;
    if (stalled) held_.push_back(fd);
  }
  arrived_.notify_all();
  if (stalled) return true;
  if (handler) {
    // The handler's answer replaces the scripted one entirely; the status and extra headers from
    // the setters are not merged in.
    if (std::optional<HttpAnswer> decided = handler(request)) scripted = std::move(*decided);
  }

  const int status = scripted.status;
  const std::vector<std::string>& extra = scripted.headers;
  const std::string& body = scripted.body;
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  // JSON unless the answer names its own type (a page for a browser).
  const bool typed = std::any_of(extra.begin(), extra.end(),
                                 [](const std::string& line) { return lower(line).rfind("content-type:", 0) == 0; });
  if (!typed) answer += "Content-Type: application/json\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& line : extra) answer += line + "\r\n";
  answer += "Connection: close\r\n\r\n";
  answer += body;
  send_all(fd, answer);
  return false;
}

}  // namespace qz::test
