/*
 * Turns the environment file and the process environment into at most one running ReportingClient,
 * held in an atomic pointer. A start fixes the consent path, applies the two opt-outs, chooses and
 * parses a DSN, then builds and tags a client before publishing it with a compare-and-swap.
 * Threads that load the pointer therefore find a fully configured client. The exit handler and the
 * log hook follow publication, and the test reset takes the hook away before the client.
 */
#include "core/error_reporting/init.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/error_reporting/capture.h"
#include "core/error_reporting/client.h"
#include "core/error_reporting/consent.h"
#include "core/error_reporting/dsn.h"
#include "core/error_reporting/scrubber.h"
#include "core/log/logging.h"
#include "core/platform/build_settings.h"
#include "core/util/files.h"
#include "core/util/stderr.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

// Set once; the client then lives as long as the process (tests excepted).
std::atomic<ReportingClient*> ERROR_REPORTING_CLIENT{nullptr};

// Lowers the value but not the words, so callers must pass lower-case words: " Yes " matches
// "yes". An absent value matches nothing, which leaves an unset switch at its default.
bool is_one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> words) {
  if (!value) return false;
  const std::string lower = ascii_lower(trim(*value));
  for (const std::string_view word : words) {
    if (lower == word) return true;
  }
  return false;
}

std::string_view strip_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// An empty assignment does not end the scan, so "K=" followed by "K=later" gives "later". The
// result is a copy, since the lines are views into the caller's text.
std::optional<std::string> file_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    // A last line without a line break is still read: its text runs to the end, and the empty
    // remainder then ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    // Trimming comes before the quotes are removed, so blanks inside them stay part of the value.
    const std::string_view value = strip_chars(strip_chars(trim(line.substr(eq + 1)), '"'), '\'');
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> url_host(std::string_view text) {
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // libcurl takes a NUL-terminated string, which a string_view does not promise.
  const std::string owned(text);
  // The flag admits schemes libcurl has no support for. No default scheme is given, so
  // "portal.example.com" fails here and ends up as "custom".
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  // libcurl allocated the host, so it is copied before curl_free. The port is a separate URL part
  // and never appears in it.
  std::string out = ascii_lower(host);
  curl_free(host);
  return out;
}

// Runs at exit (std::atexit): the client's thread must be stopped before
// static destructors free what it uses, e.g. the scrubber's patterns it is
// applying to a queued event. Queued events get the usual flush bound.
void close_client_at_exit() {
  if (ReportingClient* client = ERROR_REPORTING_CLIENT.load(std::memory_order_acquire)) {
    client->close(waits().error_report_flush);
  }
}

// Registers close_client_at_exit once. Exit handlers run before the
// destructors of the statics constructed before their registration, and
// after those of statics constructed later: so the statics the sending
// thread reaches (the scrubber's patterns, the clock, the waits) are built
// first, by using them once.
void stop_client_at_exit() {
  static std::once_flag once;
  // A test reset allows another start in the same process; without the flag each start would
  // register the handler again.
  std::call_once(once, [] {
    (void)scrub_string("/Users/a token=b");
    (void)steady_now();
    (void)waits();
    std::atexit(close_client_at_exit);
  });
}

void configure_scope(ReportingClient& client, const fs::path& env_file) {
  const auto value = [&](std::string_view key) { return read_env_file_value(env_file, {key}); };

  if (const auto device = value("DEVICE_ID")) {
    client.set_tag("device_id", *device);
    client.set_user({{"id", *device}});
  }
  if (const auto cloud = value("QZ_CLOUD_URL")) {
    std::string_view trimmed = trim(*cloud);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!trimmed.empty()) {
      client.set_tag("qz_portal_url", std::string(trimmed));
      client.set_tag("qz_portal_environment", portal_environment(trimmed));
    }
  }
  client.set_tag("deployment_version", value("QZ_HUB_VERSION").value_or(std::string(RELEASE_VERSION)));
  if (const auto image = value("QZ_HUB_IMAGE")) {
    if (const auto tag = image_tag(*image)) client.set_tag("hub_image_tag", *tag);
    client.set_tag("hub_image", *image);
  }
}

}  // namespace

std::optional<std::string> read_env_file_value(const fs::path& file, std::initializer_list<std::string_view> keys) {
  const std::optional<std::string> bytes = read_file_or_none(file);
  // Invalid UTF-8 anywhere discards the whole file, not just the line that holds it.
  if (bytes && is_valid_utf8(*bytes)) {
    for (const std::string_view key : keys) {
      // Each key scans the file afresh, so the order of the keys decides, not the order of the
      // lines.
      if (auto found = file_value(*bytes, key)) return found;
    }
  }
  for (const std::string_view key : keys) {
    const char* env = std::getenv(std::string(key).c_str());
    if (env == nullptr) continue;
    // Unlike a value from the file, one from the environment keeps its quotes.
    const std::string_view value = trim(env);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string portal_environment(std::string_view url) {
  const std::optional<std::string> host = url_host(url);
  if (!host || host->empty()) return "custom";
  if (*host == ascii_lower(PORTAL_HOST_PRODUCTION)) return "prod";
  if (*host == ascii_lower(PORTAL_HOST_DEVELOPMENT)) return "dev";
  return "custom";
}

std::optional<std::string> image_tag(std::string_view image) {
  const std::size_t slash = image.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? image : image.substr(slash + 1);
  // Checked before looking for ":", or "qz-hub@sha256:ab" would yield "ab" as its tag. A tag
  // written before a digest is dropped too.
  if (last.find('@') != std::string_view::npos) return std::nullopt;
  const std::size_t colon = last.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view tag = trim(last.substr(colon + 1));
  if (tag.empty()) return std::nullopt;
  return std::string(tag);
}

void init_error_reporting(const fs::path& env_file, const fs::path& data_dir) {
  if (ERROR_REPORTING_CLIENT.load(std::memory_order_acquire) != nullptr) return;
  set_consent_settings_path(data_dir / "state" / "settings.json");

  // Unlisted words count as unset here and in the next check: QZ_TELEMETRY=maybe leaves reporting
  // on.
  if (is_one_of(read_env_file_value(env_file, {"QZ_LOCAL_ONLY"}), {"on", "true", "1", "yes", "enabled"})) return;
  if (is_one_of(read_env_file_value(env_file, {"QZ_TELEMETRY"}), {"off", "false", "0", "no", "disabled"})) return;

  std::string dsn_text;
  // A configured DSN replaces the build's own for good: if it proves malformed, reporting stays
  // off instead of falling back.
  if (auto from_env = read_env_file_value(env_file, {"SENTRY_DESKTOP_DSN", "SENTRY_DSN"})) {
    dsn_text = std::move(*from_env);
  } else {
    dsn_text = std::string(ERROR_REPORTING_DSN);
    if (trim(dsn_text).empty()) return;
  }
  const std::string environment =
      read_env_file_value(env_file, {"SENTRY_ENV", "QZ_HUB_ENVIRONMENT"}).value_or("production");

  Result<Dsn> dsn = parse_dsn(trim(dsn_text));
  if (!dsn) {
    write_stderr_line(fmt::format("warning: ignoring malformed Sentry DSN: {}", dsn.error()));
    return;
  }

  ReportingClientOptions options;
  options.dsn = std::move(*dsn);
  options.release = fmt::format("{}@{}", ERROR_REPORTING_RELEASE_PREFIX, RELEASE_VERSION);
  options.environment = environment;
  options.server_name = std::string(REDACTED_SERVER_NAME);
  options.before_send = scrub_event_hook;
  options.before_breadcrumb = scrub_breadcrumb_hook;
  auto client = std::make_unique<ReportingClient>(std::move(options));
  // The pointer is still null on this return, so a later call may try again.
  if (!client->enabled()) {
    client->close(Millis{0});
    return;
  }
  configure_scope(*client, env_file);

  ReportingClient* expected = nullptr;
  // Two threads can both pass the null check at the top. The one that loses this swap closes its
  // own client, which nobody else has seen, so there is nothing to wait for.
  if (!ERROR_REPORTING_CLIENT.compare_exchange_strong(expected, client.get(), std::memory_order_acq_rel)) {
    client->close(Millis{0});
    return;
  }
  (void)client.release();
  // The atomic pointer now owns the client. The hook goes in last, so no log entry comes through
  // it before the client is published.
  stop_client_at_exit();
  set_log_capture_hook(capture_log_entry);
}

void report_setup_failure(std::string_view text) {
  ReportingClient* client = error_reporting_client();
  if (client == nullptr || !error_monitoring_allowed()) return;
  // The text is passed on as given; the before_send hook set at start-up does the scrubbing.
  client->capture_message(fmt::format("desktop setup failed: {}", text), LogLevel::fatal);
  client->flush(waits().error_report_flush);
}

ReportingClient* error_reporting_client() { return ERROR_REPORTING_CLIENT.load(std::memory_order_acquire); }

void reset_error_reporting_for_testing() {
  set_log_capture_hook(nullptr);
  // The exchange takes ownership back, so the exit handler, still registered, later finds null and
  // does nothing. Pointers handed out earlier dangle once this function returns.
  std::unique_ptr<ReportingClient> client(ERROR_REPORTING_CLIENT.exchange(nullptr, std::memory_order_acq_rel));
  if (client) client->close(Millis{0});
  reset_captured_log_events_for_testing();
}

}  // namespace qz
