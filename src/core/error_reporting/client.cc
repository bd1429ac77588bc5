/*
 * Delivers error events to a Sentry-style service from one background thread, so callers never
 * wait for the network. Capturing fills an event with the current tags, user and breadcrumbs and
 * puts it in a bounded queue; the thread takes out one at a time, passes it through the
 * before_send hook and posts it with curl. scope_mutex_ guards what is merged into events,
 * queue_mutex_ the queue and its counters. Closing flushes for a limited time, then drops what is
 * left and joins the thread.
 */
#include "core/error_reporting/client.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <random>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/platform/build_settings.h"
#include "core/util/curl_handle.h"
#include "core/util/text.h"

namespace qz {
namespace {

using nlohmann::json;

constexpr std::string_view kContentType = "application/x-sentry-envelope";
// The service backs off clients it has rate-limited; without a stated time
// it expects a minute.
constexpr std::chrono::seconds kDefaultRetryAfter{60};

// Drops the version's first character, so RELEASE_VERSION must not be empty: substr(1) would
// throw.
std::string client_name() { return fmt::format("{}/{}", PROGRAM_NAME, RELEASE_VERSION.substr(1)); }

// Two 64-bit numbers, each padded to 16 hex digits, give an id of 32. Each thread has its own
// generator, so no lock is needed.
std::string new_event_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Operating system and machine, never the host name: that identifies the
// user's computer.
json system_contexts() {
  json contexts = json::object();
  struct utsname name {};
  if (::uname(&name) != 0) return contexts;
  contexts["os"] = {{"name", utf8_lossy(name.sysname)}, {"version", utf8_lossy(name.release)}};
  contexts["device"] = {{"arch", utf8_lossy(name.machine)}};
  return contexts;
}

// Bytes that are not valid UTF-8 are replaced instead of making dump throw. The indent of -1 keeps
// the JSON on one line, which the envelope's line-based layout needs.
std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// curl takes any count other than the full one as an error and ends the transfer.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Remembers the seconds of a Retry-After header.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() && ascii_lower(line.substr(0, kName.size())) == kName) {
    // strtol needs a terminated string, which curl's header buffer does not promise.
    const std::string value(trim(line.substr(kName.size())));
    char* end = nullptr;
    const long seconds = std::strtol(value.c_str(), &end, 10);
    // A value that does not start with a number, such as an HTTP date, leaves the caller's -1 in
    // place, and the default wait then applies.
    if (end != value.c_str() && seconds >= 0) *static_cast<long*>(user) = seconds;
  }
  return size * count;
}

// A non-zero result makes curl end the transfer.
int stop_transfer(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

// options_ must be declared before url_ and auth_ in the class, since both are built from
// options_.dsn. The thread starts in the body, once these members are ready for it.
ReportingClient::ReportingClient(ReportingClientOptions options)
    : options_(std::move(options)),
      url_(envelope_url(options_.dsn)),
      auth_(auth_header_value(options_.dsn, client_name())),
      contexts_(system_contexts()) {
  init_curl_once();
  try {
    thread_ = std::thread([this] { run(); });
    enabled_ = true;
  } catch (const std::system_error&) {
    // Without a thread nothing would empty the queue, so the client stays disabled and its capture
    // calls return an empty id.
    enabled_ = false;
  }
}

ReportingClient::~ReportingClient() { close(waits().error_report_flush); }

bool ReportingClient::enabled() const { return enabled_.load(); }

void ReportingClient::set_tag(std::string key, std::string value) {
  std::lock_guard<std::mutex> lock(scope_mutex_);
  tags_[std::move(key)] = std::move(value);
}

void ReportingClient::set_user(json user) {
  std::lock_guard<std::mutex> lock(scope_mutex_);
  user_ = std::move(user);
}

void ReportingClient::add_breadcrumb(Breadcrumb crumb) {
  if (!enabled()) return;
  // The hook runs before the lock is taken, so a slow one does not hold up other threads;
  // returning nothing drops the breadcrumb.
  if (options_.before_breadcrumb) {
    std::optional<Breadcrumb> kept = options_.before_breadcrumb(std::move(crumb));
    if (!kept) return;
    crumb = std::move(*kept);
  }
  std::lock_guard<std::mutex> lock(scope_mutex_);
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

std::string ReportingClient::capture_message(std::string_view message, LogLevel level,
                                             std::vector<std::string> fingerprint) {
  Event event = json::object();
  event["level"] = level_name(level);
  event["message"] = utf8_lossy(message);
  if (!fingerprint.empty()) event["fingerprint"] = std::move(fingerprint);
  return capture_event(std::move(event));
}

// Returns the event's id, or an empty string when nothing was queued. An id is no proof of
// delivery: the event can still be pushed out of the queue, dropped by the hook or lost in
// sending.
std::string ReportingClient::capture_event(Event event) {
  if (!enabled() || !event.is_object()) return {};

  std::map<std::string, std::string> tags;
  json user;
  std::vector<Breadcrumb> crumbs;
  {
    // Copied under the lock so that the JSON is built without holding it.
    std::lock_guard<std::mutex> lock(scope_mutex_);
    tags = tags_;
    user = user_;
    crumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
  }

  if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = new_event_id();
  std::string id = event["event_id"];
  if (!event.contains("timestamp")) event["timestamp"] = wall_clock_seconds();
  if (!event.contains("platform")) event["platform"] = "native";
  if (!event.contains("level")) event["level"] = level_name(LogLevel::error);
  // Release, environment, server name and sdk overwrite what the event brought; the other fields
  // filled in here keep the event's own value.
  if (!options_.release.empty()) event["release"] = options_.release;
  if (!options_.environment.empty()) event["environment"] = options_.environment;
  if (!options_.server_name.empty()) event["server_name"] = options_.server_name;
  event["sdk"] = {{"name", PROGRAM_NAME}, {"version", RELEASE_VERSION.substr(1)}};
  if (!contexts_.empty() && !event.contains("contexts")) event["contexts"] = contexts_;
  if (!tags.empty()) {
    json& event_tags = event["tags"];
    if (!event_tags.is_object()) event_tags = json::object();
    // emplace leaves an existing key alone, so the event's own tag wins over the client's.
    for (auto& [key, value] : tags) event_tags.emplace(key, value);
  }
  if (!user.is_null() && !event.contains("user")) event["user"] = std::move(user);
  if (!crumbs.empty() && !event.contains("breadcrumbs")) {
    json values = json::array();
    for (const Breadcrumb& crumb : crumbs) values.push_back(breadcrumb_json(crumb));
    event["breadcrumbs"] = {{"values", std::move(values)}};
  }

  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Tested under the queue's lock, so no event can slip in after close has emptied the queue.
    if (stopping_) return {};
    // The oldest event gives way: with room for three and A, B, C waiting, D pushes out A.
    if (queue_.size() >= options_.queue_capacity) {
      queue_.pop_front();
      ++dropped_for_queue_;
    }
    queue_.push_back(std::move(event));
  }
  // The sending thread and callers of flush wait on the same condition, so waking just one could
  // wake the wrong one.
  queue_changed_.notify_all();
  return id;
}

bool ReportingClient::flush(Millis limit) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  // An event being sent has already left the queue, so in_flight_ must be zero too. The result is
  // false if the limit passes first.
  return queue_changed_.wait_for(lock, limit, [this] { return queue_.empty() && in_flight_ == 0; });
}

void ReportingClient::close(Millis limit) {
  // Covers a client whose thread never started and a second call, such as the destructor's after
  // an explicit close.
  if (!thread_.joinable()) return;
  flush(limit);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
    queue_.clear();
  }
  enabled_ = false;
  // Makes stop_transfer end a request that is still hanging; otherwise join would wait for that
  // request's own time limit.
  abort_transfer_ = true;
  queue_changed_.notify_all();
  thread_.join();
}

void ReportingClient::run() {
  for (;;) {
    Event event;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping comes before any waiting event.
      if (stopping_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop, so flush cannot see an empty queue and a zero count
      // while this event is still unsent.
      ++in_flight_;
    }
    // An exception leaving the thread's function would end the process, and the count below would
    // never be lowered.
    try {
      send(std::move(event));
    } catch (...) {
      // A hook or the transport failed on this event; it is dropped like an
      // event the service refused.
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      --in_flight_;
    }
    queue_changed_.notify_all();
  }
}

void ReportingClient::send(Event event) {
  if (options_.before_send) {
    // Runs just before sending rather than at capture, so the hook can still drop an event for
    // something that changed while it was queued.
    std::optional<Event> kept = options_.before_send(std::move(event));
    if (!kept) return;
    event = std::move(*kept);
  }
  // Events that come up during a back-off are dropped, not kept for later.
  if (std::chrono::steady_clock::now() < retry_after_) return;

  const std::string payload = dump_json(event);
  // The envelope is three lines: its header, the item's header and the payload. The length counts
  // the payload's bytes without the closing newline, so {"a":1} gives 7.
  json header = json::object();
  if (const auto id = event.find("event_id"); id != event.end() && id->is_string()) header["event_id"] = *id;
  std::string body = dump_json(header);
  body += '\n';
  body += dump_json(json{{"type", "event"}, {"length", payload.size()}});
  body += '\n';
  body += payload;
  body += '\n';

  const CurlEasy curl = new_curl_easy();
  if (!curl) return;
  curl_slist* list = nullptr;
  for (const std::string& line :
       {fmt::format("Content-Type: {}", kContentType), fmt::format("X-Sentry-Auth: {}", auth_),
        // Never wait for "100 Continue": the body is small.
        std::string("Expect:")}) {
    // On failure curl leaves the old list as it was, so it is freed by hand here; CurlList takes
    // it over only once it is complete.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return;
    }
    list = grown;
  }
  const CurlList headers(list);
  long retry_after = -1;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl does not copy the body, so `body` must live until the transfer ends. The explicit size
  // keeps curl from measuring it with strlen.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, client_name().c_str());
  // Keeps curl from using signals for its time limits, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(waits().error_report_connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(waits().error_report_request.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &retry_after);
  // curl calls the progress function only with this set to 0; without it abort_transfer_ would
  // have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abort_transfer_);
  // A proxy from the environment would look for a loopback address on its own machine.
  if (is_loopback_host(options_.dsn.host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  // A failed transfer is not retried, and the event is gone.
  if (curl_easy_perform(c) != CURLE_OK) return;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 429) {
    // "Retry-After: 120" holds events back for 120 seconds and 0 for none; without a usable value
    // it is 60.
    retry_after_ =
        std::chrono::steady_clock::now() + (retry_after >= 0 ? std::chrono::seconds(retry_after) : kDefaultRetryAfter);
  }
}

}  // namespace qz
