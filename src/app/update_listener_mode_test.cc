// The listener's accept loop with scripted accepts: what follows a failed
// accept, and that the loop serves again afterwards.
#include "app/update_listener_mode.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qz {
namespace {

// One scripted accept: a failure with `error`, or (error 0) a connection
// from a peer of `family` whose client has already sent `request`.
struct Accept {
  int error = 0;
  sa_family_t family = AF_INET;
  std::string request = "GET /elsewhere HTTP/1.1\r\n\r\n";
};

std::string name_of(int error) {
  switch (error) {
    case EMFILE:
      return "EMFILE";
    case ENFILE:
      return "ENFILE";
    case ENOBUFS:
      return "ENOBUFS";
    case ENOMEM:
      return "ENOMEM";
    case EINTR:
      return "EINTR";
    default:
      return std::to_string(error);
  }
}

// What the client end of a connection receives before the close.
std::string read_to_end(int fd) {
  std::string all;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

// Runs the loop over `script` and describes it on one line: each accept,
// each pause with its length, and what each connection's client received.
std::string run_script(const std::vector<Accept>& script) {
  std::vector<std::string> trace;
  std::vector<int> clients;
  std::size_t next = 0;
  ListenerAcceptIo io;
  io.accept = [&](sa_family_t& family) {
    const Accept& step = script.at(next++);
    if (step.error != 0) {
      trace.push_back(name_of(step.error));
      errno = step.error;
      return -1;
    }
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      errno = EMFILE;
      return -1;
    }
    (void)::send(ends[0], step.request.data(), step.request.size(), MSG_NOSIGNAL);
    clients.push_back(ends[0]);
    trace.push_back("connection");
    family = step.family;
    return ends[1];
  };
  io.pause = [&](Millis pause) { trace.push_back(fmt::format("pause {}ms", pause.count())); };

  const UpdateListenerHooks no_hooks;
  // No token file: a request that needs one is refused.
  EXPECT_TRUE(serve_listener_connections("/nonexistent", no_hooks, io, static_cast<unsigned>(script.size())));
  // The loop has returned, so every worker has finished its connection.
  for (const int client : clients) {
    const std::string reply = read_to_end(client);
    trace.push_back(reply.empty() ? "closed unanswered" : reply.substr(0, reply.find("\r\n")));
    ::close(client);
  }
  std::string line;
  for (const std::string& item : trace) line += (line.empty() ? "" : ", ") + item;
  return line;
}

TEST(ListenerAcceptLoop, AFailedAcceptIsFollowedByAPauseAndServingGoesOn) {
  const struct {
    const char* why;
    std::vector<Accept> script;
    std::string trace;
  } rows[] = {
      {"out of descriptors: every failure waits, none is retried at once",
       {{EMFILE}, {EMFILE}, {EMFILE}, {}},
       "EMFILE, pause 50ms, EMFILE, pause 50ms, EMFILE, pause 50ms, connection, HTTP/1.1 404 Not Found"},
      {"the system's limits and memory",
       {{ENFILE}, {ENOBUFS}, {ENOMEM}, {}},
       "ENFILE, pause 50ms, ENOBUFS, pause 50ms, ENOMEM, pause 50ms, connection, HTTP/1.1 404 Not Found"},
      {"an interrupted accept is retried without a pause",
       {{EINTR}, {}, {EINTR}, {}},
       "EINTR, connection, EINTR, connection, HTTP/1.1 404 Not Found, HTTP/1.1 404 Not Found"},
      // Served by a connection worker, not on the accept loop's thread.
      {"an update request after a failure",
       {{ENFILE}, {0, AF_INET, "POST /update HTTP/1.1\r\n\r\n"}},
       "ENFILE, pause 50ms, connection, HTTP/1.1 401 Unauthorized"},
      {"a peer that is neither IPv4 nor IPv6 is closed, and the next is served",
       {{0, AF_UNIX}, {0, AF_INET6}},
       "connection, connection, closed unanswered, HTTP/1.1 404 Not Found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(run_script(row.script), row.trace);
  }
}

}  // namespace
}  // namespace qz
