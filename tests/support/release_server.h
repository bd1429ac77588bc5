// A loopback HTTPS server that plays the desktop release server in tests.
// It serves scripted answers per path (documents, installers from files,
// redirects, statuses), can stall before the head or in the body and trickle
// a body in pieces, and records every request. TLS runs on OpenSSL with a
// test certificate authority and a "localhost" certificate that
// ensure_release_test_certificates() makes (with the openssl program) the
// first time, in the folder of the build's trusted test bundle.
//
// The build's release server is "localhost:<fixed port>": a server made with
// ReleaseServer::on_build_port() takes that port, holding a lock file for its
// life, so that such servers of concurrent test processes take turns. Other
// servers take a port of the system's choosing; the updater accepts any port
// on the release host. Each connection is served on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"

namespace qz::test {

namespace fs = std::filesystem;

struct ReleaseAnswer {
  int status = 200;
  // Extra header lines, e.g. "Location: /next".
  std::vector<std::string> headers{};
  std::string body{};
  // Served instead of `body` when set, read in pieces (large installers).
  std::optional<fs::path> body_file{};
  // The connection is held without an answer until the server stops.
  bool stall_before_head = false;
  // The head and this many body bytes are sent, then nothing more.
  std::optional<std::size_t> stall_after_bytes{};
  // The body goes out in this many pieces with this gap before each.
  std::size_t pieces = 1;
  std::chrono::milliseconds gap{0};
};

// "https://localhost:<port>" origins; certificates from the build's bundle
// folder. Fails the test (and returns false) when they cannot be made.
bool ensure_release_test_certificates();

class ReleaseServer {
 public:
  using Handler = std::function<std::optional<ReleaseAnswer>(const HttpRequest&)>;

  // A port of the system's choosing.
  ReleaseServer();
  // The port of the build's release server setting (see above).
  static std::unique_ptr<ReleaseServer> on_build_port();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>"
  std::string origin() const;

  // The answer for one path (the request target without its query).
  void set_answer(const std::string& path, ReleaseAnswer answer);
  // Decides before the per-path answers; nothing falls through to them.
  void set_handler(Handler handler);

  std::vector<HttpRequest> requests() const;
  // Only the paths, in order.
  std::vector<std::string> paths() const;

  void stop();

 private:
  explicit ReleaseServer(int port);
  void accept_loop();
  void serve_connection(int fd);
  ReleaseAnswer answer_for(const HttpRequest& request);

  int listen_fd_ = -1;
  int port_ = 0;
  int lock_fd_ = -1;
  void* ssl_ctx_ = nullptr;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<HttpRequest> requests_;
  std::map<std::string, ReleaseAnswer> answers_;
  Handler handler_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace qz::test
