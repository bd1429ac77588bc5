// A loopback HTTP/1.1 server that plays an outside service in tests: it
// listens on 127.0.0.1 (or ::1) with a port of the system's choosing, records every
// request (method, path, headers, body) and answers with a scripted status.
// One connection is served at a time; each answer closes its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::test {

struct HttpRequest {
  std::string method;
  std::string path;                            // the request target as sent, query included
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The header's value, or empty.
  std::string header(const std::string& lower_name) const;
};

// One scripted answer.
struct HttpAnswer {
  int status = 200;
  std::string body = "{}";
  // Extra header lines, e.g. "Location: /next"; a "Content-Type" line
  // replaces the JSON type.
  std::vector<std::string> headers;
};

class HttpServer {
 public:
  // Decides the answer to a request; nothing: the server's status, extra
  // headers and body "{}" as set below. Runs on the server's thread.
  using Handler = std::function<std::optional<HttpAnswer>(const HttpRequest&)>;

  enum class Loopback { ipv4, ipv6 };

  HttpServer();
  // Listens on this port of 127.0.0.1; throws when it is taken.
  explicit HttpServer(int port);
  // Listens on this port (0: one of the system's choosing) of 127.0.0.1 or
  // of ::1 alone; throws when it is taken.
  HttpServer(int port, Loopback loopback);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "http://[::1]:<port>"
  std::string origin() const;

  // The status of every later answer (200 unless set).
  void set_status(int status);
  // Extra header lines of every later answer, e.g. "Retry-After: 30".
  void set_extra_headers(std::vector<std::string> lines);
  // Answers requests as `handler` decides (until it is replaced).
  void set_handler(Handler handler);
  // While set, requests are read and recorded but never answered: the
  // connection stays open, like a service that hangs, until the server stops
  // or the stall is lifted, which closes the held connections unanswered.
  void set_stalled(bool stalled);

  std::vector<HttpRequest> requests() const;
  // Waits up to `limit` until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  // Stops listening; connections are refused from then on. Idempotent.
  void stop();

 private:
  void serve();
  // Reads and records one request; true when the connection was held
  // unanswered (it is then in held_).
  bool handle(int fd);
  void close_held();  // under mutex_

  bool ipv6_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<HttpRequest> requests_;
  int status_ = 200;
  std::vector<std::string> extra_headers_;
  Handler handler_;
  bool stalled_ = false;
  std::vector<int> held_;
  bool stopping_ = false;
};

}  // namespace qz::test
