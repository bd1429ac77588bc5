// The start page's test server: answers every GET on 127.0.0.1 with what the
// window's asset scheme would answer for the same path, through
// serve_embedded_asset over the table built into the program (real bytes,
// real headers), so the browser tests load exactly what the window loads.
// Prints "port <n>" on standard output once it listens, then serves until it
// is killed or standard input closes. One thread per connection; each answer
// closes its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/platform/embedded_assets.h"
#include "core/platform/security_policy.h"

namespace {

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void answer(int fd) {
  std::string request;
  char buffer[4096];
  // A browser sends the whole head at once; the body (none for GET) is not read.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  const size_t method_end = request.find(' ');
  const size_t target_end = method_end == std::string::npos ? method_end : request.find(' ', method_end + 1);
  if (target_end == std::string::npos) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
    return;
  }
  const std::string target = request.substr(method_end + 1, target_end - method_end - 1);
  const qz::AssetResponse r =
      qz::serve_embedded_asset(qz::builtin_start_page_assets(), qz::SECURITY_SETTINGS, "qzapp://localhost" + target);
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Served\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  head +=
      "Cache-Control: no-store\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (send_all(fd, head)) send_all(fd, r.body);
  ::close(fd);
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("page_server");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  // The test that started the server closes its stdin when it is done, so a
  // test that dies leaves no server behind.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(answer, fd).detach();
  }
}
