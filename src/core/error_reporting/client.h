// The error-reporting client: keeps a process-wide scope (tags, user, the
// last breadcrumbs), turns captured messages into events, and sends them as
// envelopes to the DSN's ingest endpoint from one background thread.
//
// Capturing never blocks on the network: events wait in a bounded queue, and
// when it is full the oldest is dropped. The before-send hook runs on the
// sending thread just before an event leaves, so an event queued while the
// user still allowed reporting is dropped if consent was withdrawn since.
// Send failures are dropped silently: the client never logs (it runs inside
// the desktop log's capture) and never retries.
//
// All member functions are safe to call from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_reporting/dsn.h"
#include "core/error_reporting/event.h"
#include "core/util/timing.h"

namespace qz {

struct ReportingClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  std::string server_name;
  // Runs on every event before it is sent; nothing drops it.
  std::function<std::optional<Event>(Event)> before_send;
  // Runs on every breadcrumb as it is added; nothing drops it.
  std::function<std::optional<Breadcrumb>(Breadcrumb)> before_breadcrumb;
  std::size_t max_breadcrumbs = 100;
  std::size_t queue_capacity = 100;
};

class ReportingClient {
 public:
  // Starts the sending thread. A client whose thread cannot start is not
  // enabled and drops everything.
  explicit ReportingClient(ReportingClientOptions options);
  // Waits up to waits().error_report_flush for queued events, then stops.
  ~ReportingClient();
  ReportingClient(const ReportingClient&) = delete;
  ReportingClient& operator=(const ReportingClient&) = delete;

  // True while the client has a transport and has not been closed.
  bool enabled() const;

  // The process-wide scope, copied into every event captured after the call.
  void set_tag(std::string key, std::string value);
  void set_user(nlohmann::json user);
  void add_breadcrumb(Breadcrumb crumb);

  // Queues a message event with the scope's tags, user and breadcrumbs. A
  // non-empty fingerprint groups this event only; others keep the service's
  // default grouping. Returns the event id (32 hexadecimal digits), empty
  // when the client is not enabled.
  std::string capture_message(std::string_view message, LogLevel level, std::vector<std::string> fingerprint = {});

  // Queues an event the caller built (e.g. with "exception" or "extra"),
  // completed like a message event: an id and time stamp unless it has them,
  // release, environment, server name, contexts, and the scope's tags (the
  // event's own win), user (unless it has one) and breadcrumbs. Returns the
  // event id, empty when the client is not enabled or the event is not an
  // object.
  std::string capture_event(Event event);

  // Waits until every event queued so far has been sent or dropped, up to
  // `limit` of real time. Returns whether it got there.
  bool flush(Millis limit);

  // Flushes for up to `limit`, then stops the sending thread; a request
  // still running is abandoned. Later captures are dropped.
  void close(Millis limit);

  // Events dropped because the queue was full (tests, diagnostics).
  std::size_t dropped_for_queue() const { return dropped_for_queue_.load(); }

 private:
  void run();
  void send(Event event);

  const ReportingClientOptions options_;
  const std::string url_;
  const std::string auth_;
  const nlohmann::json contexts_;

  mutable std::mutex scope_mutex_;
  std::map<std::string, std::string> tags_;
  nlohmann::json user_;
  std::deque<Breadcrumb> breadcrumbs_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Event> queue_;
  std::size_t in_flight_ = 0;
  bool stopping_ = false;

  std::atomic<bool> abort_transfer_{false};
  std::atomic<bool> enabled_{false};
  std::atomic<std::size_t> dropped_for_queue_{0};
  // Rate-limit answer of the service: no request before this time.
  std::chrono::steady_clock::time_point retry_after_{};
  std::thread thread_;
};

}  // namespace qz
