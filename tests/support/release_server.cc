/*
 * Serves scripted answers over TLS on loopback, one thread per connection. The constructor makes
 * the certificates if needed, binds the socket and starts an accept loop, which gives each
 * connection to a worker that parses one request, records it, looks up its answer and writes it
 * out. Scripts, recorded requests, open sockets and the stop flag are shared under one mutex; a
 * condition variable wakes workers that are stalling on purpose. Stopping sets the flag, shuts the
 * sockets down, then joins the acceptor before the workers.
 */
#include "tests/support/release_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/platform/build_settings.h"
#include "core/util/process.h"

namespace qz::test {
namespace {

// Bounds how long the accept loop sleeps before it looks at the stop flag again, and so how long
// stop() waits for it.
constexpr int kPollMillis = 20;

fs::path bundle_path() { return fs::path(std::string(RELEASE_CA_BUNDLE)); }
fs::path cert_dir() { return bundle_path().parent_path(); }

// The port after the first colon, so "localhost:8443" gives 8443; without a colon it is the HTTPS
// default.
int build_port() {
  const std::string_view server = RELEASE_SERVER;
  const auto colon = server.find(':');
  return colon == std::string_view::npos ? 443 : std::stoi(std::string(server.substr(colon + 1)));
}

bool run_openssl(const std::vector<std::string>& args, const fs::path& cwd) {
  auto out = run_process("openssl", args, ProcessOptions{.cwd = cwd});
  if (!out.ok() || !out->success()) {
    ADD_FAILURE() << "openssl " << args.front() << ": " << (out.ok() ? out->stderr_text() : out.error());
    return false;
  }
  return true;
}

// Made once per build folder, under a lock, into a fresh folder renamed into
// place: a concurrent test never sees half a set.
bool make_certificates() {
  const fs::path dir = cert_dir();
  // Checking without the lock is enough here, because the folder only appears under this name once
  // it is complete.
  if (fs::exists(dir / "server.pem")) return true;
  fs::create_directories(dir.parent_path());
  // The lock file sits beside the folder, not in it, since the folder itself is replaced below.
  const int lock = ::open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return false;
  // Another process may have made the set while this one waited for the lock.
  bool ok = fs::exists(dir / "server.pem");
  if (!ok) {
    // A sibling of the final folder, so the rename stays on one file system; leftovers of an
    // interrupted run are cleared first.
    const fs::path work = dir.string() + ".new";
    fs::remove_all(work);
    fs::create_directories(work);
    {
      std::ofstream ext(work / "server.ext");
      ext << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    }
    // Each step reads files of the one before: the authority, then the server's key and request,
    // then the certificate signed from both.
    ok = run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      "ca.key", "-out", "ca.pem", "-days", "3650", "-subj", "/CN=Quorvel Hub test release CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                     work) &&
         run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
                     work) &&
         run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-out", "server.pem", "-days", "3650", "-extfile", "server.ext"},
                     work);
    if (ok) {
      // A rename cannot replace a folder that still has entries.
      fs::remove_all(dir);
      fs::rename(work, dir);
    }
  }
  ::close(lock);
  return ok;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// SSL_write takes an int length, so each call is capped at 1 MiB; the loop carries on from
// whatever was accepted.
bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool ensure_release_test_certificates() {
  if (RELEASE_CA_BUNDLE.empty()) {
    ADD_FAILURE() << "this build trusts no test authority (QZ_RELEASE_CA_BUNDLE is empty)";
    return false;
  }
  return make_certificates();
}

ReleaseServer::ReleaseServer() : ReleaseServer(0) {}

std::unique_ptr<ReleaseServer> ReleaseServer::on_build_port() {
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<ReleaseServer>(new ReleaseServer(build_port()));
}

ReleaseServer::ReleaseServer(int port) {
  // A client that hangs up mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!ensure_release_test_certificates()) throw std::runtime_error("no test certificates");
  if (port != 0) {
    // Servers of other test processes on the same port wait their turn.
    const std::string lock_path = "/tmp/qz-release-server-" + std::to_string(port) + ".lock";
    // flock blocks until the other holder closes its descriptor. It is taken before the bind,
    // which would otherwise fail while that server still listens.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, (cert_dir() / "server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (cert_dir() / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
  ssl_ctx_ = ctx;
  // Non-blocking, so that accept4 returns at once if a client has gone since poll. Accepted
  // sockets do not inherit this on Linux, so the workers' TLS calls block.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the system chose the port, so the real one is read back from the socket.
  port_ = ntohs(addr.sin_port);
  // Started last: the loop uses the listening socket and, through its workers, the TLS context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The workers must be joined before the context they use is freed. The port lock goes last, once
// the listening socket is closed.
ReleaseServer::~ReleaseServer() {
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string ReleaseServer::origin() const { return "https://localhost:" + std::to_string(port_); }

void ReleaseServer::set_answer(const std::string& path, ReleaseAnswer answer) {
  const std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

void ReleaseServer::set_handler(Handler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> ReleaseServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ReleaseServer::paths() const {
  std::vector<std::string> out;
  // Takes no lock itself: requests() does, and the mutex is not recursive. Queries stay in these
  // paths.
  for (const auto& r : requests()) out.push_back(r.path);
  return out;
}

// May be called again: once the acceptor has been joined, a later call returns early.
void ReleaseServer::stop() {
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Wakes every connection blocked in a read or a write.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  // After this join no worker can be added, so the swap below takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  {
    const std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the mutex, which each worker needs to finish.
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void ReleaseServer::accept_loop() {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Checking the flag and registering the socket under one lock means that stop() either finds
    // this socket in the list or the loop sees the flag here.
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

ReleaseAnswer ReleaseServer::answer_for(const HttpRequest& request) {
  const std::lock_guard lock(mutex_);
  // Runs with the mutex held, so a handler must not call back into this server's locking methods.
  if (handler_) {
    if (auto answer = handler_(request)) return *answer;
  }
  // A request for "/a?x=1" finds the answer set for "/a".
  const std::string path = request.path.substr(0, request.path.find('?'));
  const auto it = answers_.find(path);
  if (it != answers_.end()) return it->second;
  return ReleaseAnswer{.status = 404, .body = "not found"};
}

void ReleaseServer::serve_connection(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  // Forgets and closes the descriptor under one lock, so stop() cannot shut down a number the
  // system has already given to something else.
  const auto finish = [&] {
    SSL_free(ssl);
    const std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    finish();
    return;
  }
  std::string raw;
  char buf[4096];
  // Reads up to the blank line that ends the head; a request body is not kept.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      finish();
      return;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  {
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from index
    // 4.
    const auto sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      // The last header line has no line break left in head, so its end is the end of head.
      const std::size_t end = std::min(head.find("\r\n", pos), head.size());
      const std::string line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Names are stored in lower case, so lookups must use lower case too.
        request.headers[lower(line.substr(0, colon))] = value;
      }
      pos = end + 2;
    }
  }
  {
    const std::lock_guard lock(mutex_);
    // Recorded before answering, so a client that has its answer is already in requests().
    requests_.push_back(request);
  }
  const ReleaseAnswer answer = answer_for(request);
  const auto hold = [&] {
    std::unique_lock lock(mutex_);
    stopped_cv_.wait(lock, [&] { return stopping_; });
  };
  if (answer.stall_before_head) {
    hold();
    finish();
    return;
  }
  // The full length is announced even when the body will stall partway.
  std::uint64_t length = answer.body.size();
  if (answer.body_file) length = fs::file_size(*answer.body_file);
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
  for (const auto& h : answer.headers) head += h + "\r\n";
  head += "\r\n";
  bool ok = write_all(ssl, head);

  // The body as a stream of bytes, cut where the answer says.
  std::ifstream file;
  if (answer.body_file) file.open(*answer.body_file, std::ios::binary);
  std::uint64_t sent = 0;
  // Rounded up: 10 bytes in 3 pieces give 4, 4 and 2. The outer max keeps the size above zero for
  // an empty body.
  const std::uint64_t piece =
      std::max<std::uint64_t>(1, (length + answer.pieces - 1) / std::max<std::size_t>(1, answer.pieces));
  std::string chunk;
  while (ok && sent < length) {
    std::uint64_t n = std::min<std::uint64_t>(answer.pieces > 1 ? piece : (1 << 20), length - sent);
    // Trims the piece to end exactly at the stall point. With a stall after 4 of 10 bytes, the
    // first round sends 4 and the next gets n == 0 and holds. A stall point at or past the end
    // never holds.
    if (answer.stall_after_bytes && sent + n > *answer.stall_after_bytes) n = *answer.stall_after_bytes - sent;
    if (answer.stall_after_bytes && n == 0) {
      hold();
      break;
    }
    if (answer.pieces > 1 && answer.gap.count() > 0) {
      std::unique_lock lock(mutex_);
      // Waits on the condition variable instead of sleeping, so stop() cuts the gap short.
      if (stopped_cv_.wait_for(lock, answer.gap, [&] { return stopping_; })) break;
    }
    if (answer.body_file) {
      chunk.resize(n);
      file.read(chunk.data(), static_cast<std::streamsize>(n));
    } else {
      chunk = answer.body.substr(sent, n);
    }
    ok = write_all(ssl, chunk);
    sent += n;
  }
  // The TLS close notice is skipped after a failed write, when the session can no longer be used.
  if (ok) SSL_shutdown(ssl);
  finish();
}

}  // namespace qz::test
