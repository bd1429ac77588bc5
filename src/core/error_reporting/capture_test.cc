#include "core/error_reporting/capture.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error_reporting/scrubber.h"
#include "core/util/text.h"
#include "tests/support/reporting_fixture.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The messages ("target: message") of the events.
std::vector<std::string> messages_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e.value("message", ""));
  return out;
}

// The breadcrumbs the event carried.
std::vector<json> crumbs_of(const json& event) {
  if (!event.contains("breadcrumbs")) return {};
  return event["breadcrumbs"]["values"].get<std::vector<json>>();
}

TEST(LogLevelForMessage, FirstMatchingGroupWins) {
  const struct {
    const char* message;
    LogLevel level;
  } cases[] = {
      {"Hub started successfully after 2 failed attempts", LogLevel::error},  // "failed" is tested first
      {"All retries succeeded", LogLevel::info},
      {"Pull degraded", LogLevel::warning},
      {"Retried without errors", LogLevel::error},
      {"PANIC in worker", LogLevel::error},
      {"Compose up successful; warning: slow disk", LogLevel::info},  // info rule precedes warnings
      {"WARN: low memory", LogLevel::warning},
      {"warn without colon", LogLevel::info},
      {"Falling back to the default engine", LogLevel::warning},
      {"using fallback port", LogLevel::warning},
      {"Non-fatal: skipped probe", LogLevel::warning},
      {"Retrying in 5s", LogLevel::warning},
      {"container stuck in starting", LogLevel::warning},
      {"Could not read settings", LogLevel::warning},
      {"Starting Hub", LogLevel::info},
      {"", LogLevel::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(log_level_for_message(c.message), c.level);
  }
}

TEST(HarmlessLogMessages, KnownNoiseOnly) {
  const struct {
    const char* message;
    bool harmless;
  } cases[] = {
      {"Error: No such container: traefik", true},
      {"error: no such object: qz-traefik-1", true},
      {"Error: No such container: qz-db", false},
      {"Recreate was requested, but no existing Traefik container was present", true},
      {"failed: Cannot connect to the Docker daemon at unix:///var/run/docker.sock", true},
      {"Failed to connect to the docker API at npipe", true},
      {"warning: The TAILSCALE_AUTHKEY variable is not set. Defaulting to a blank string.", true},
      {"warning: The HEADSCALE_PREAUTH_KEY variable is not set. Defaulting to a blank string.", true},
      {"warning: The DB_PASSWORD variable is not set. Defaulting to a blank string.", false},
      {"compose up failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_harmless_log_message(ascii_lower(c.message)), c.harmless);
  }
}

TEST(FingerprintText, PathsAndDigitsGo) {
  const std::string two_byte_at_200 = std::string(199, 'a') + "é" + "tail";  // é takes bytes 200 and 201
  const struct {
    std::string message;
    std::string text;
  } cases[] = {
      {"Port 5432 in use at /Users/alice/x", "port  in use at <path>"},
      {"Retry 3 of 5", "retry  of "},
      {"  spaced\t\tout \n words ", "spaced out words"},
      {"C:\\Users\\bob\\x failed", "<path> failed"},
      {"no\u00A0break space", "no break space"},  // U+00A0 is white space
      {"ÄÖ stays", "ÄÖ stays"},                   // only ASCII is lower-cased
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x')},
      {two_byte_at_200, std::string(199, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    EXPECT_EQ(fingerprint_text(c.message), c.text);
  }
}

// The rate limit on its own, driven by explicit times.
class RateLimit : public ::testing::Test {
 protected:
  test::Sandbox sandbox_;  // starts and leaves the captured events empty
  SteadyTime t0_ = SteadyTime{} + 1000h;
};

TEST_F(RateLimit, SameWarningEveryMinute) {
  std::vector<int> reported_minutes;
  const int last_minute = 10 + 6 * 60 + 20;
  for (int minute = 0; minute <= last_minute; ++minute) {
    if (admit_log_event("hub.start", "Pull degraded", t0_ + std::chrono::minutes(minute))) {
      reported_minutes.push_back(minute);
    }
  }
  // Three reports 5 minutes apart, then silence until 6 hours after the
  // third, when the cycle starts again with a fresh count.
  EXPECT_EQ(reported_minutes, (std::vector<int>{0, 5, 10, 370, 375, 380}));
}

TEST_F(RateLimit, KeyIgnoresCaseAndSurroundingBlanks) {
  EXPECT_TRUE(admit_log_event("hub.start", "Pull degraded", t0_));
  EXPECT_FALSE(admit_log_event(" HUB.START ", "  pull DEGRADED\n", t0_ + 1min));
}

TEST_F(RateLimit, SimilarMessagesWithinTheShortWindow) {
  EXPECT_TRUE(admit_log_event("hub.start", "compose up failed", t0_));
  // Longer, under another target, 2 minutes later: same failure, more detail.
  EXPECT_FALSE(admit_log_event("tray.start", "Start: compose up failed (exit 1)", t0_ + 2min));
  // Shorter: contained in the reported one.
  EXPECT_FALSE(admit_log_event("setup", "up failed", t0_ + 3min));
  // A suppressed message was not recorded, so 6 minutes after the first
  // report it goes through.
  EXPECT_TRUE(admit_log_event("tray.start", "Start: compose up failed (exit 1)", t0_ + 6min));
  // Unrelated text is never suppressed.
  EXPECT_TRUE(admit_log_event("hub.start", "database not ready", t0_ + 6min));
}

TEST_F(RateLimit, FloodOfDistinctProblems) {
  int admitted = 0;
  for (int i = 0; i < 150; ++i) admitted += admit_log_event("t", fmt::format("problem <{}>", i), t0_) ? 1 : 0;
  EXPECT_EQ(admitted, static_cast<int>(MAX_REPORTS_PER_SHORT_WINDOW));
  // A repeat of a recorded problem is held back by the guard as well.
  EXPECT_FALSE(admit_log_event("t", "problem <0>", t0_ + 5min - 1ms));
  // The ones turned away were not recorded: they go through once the flood
  // is over.
  EXPECT_TRUE(admit_log_event("t", "problem <149>", t0_ + 5min));
  EXPECT_TRUE(admit_log_event("t", "problem <0>", t0_ + 5min));
}

TEST_F(RateLimit, FollowsShortenedWindows) {
  waits().captured_event_short_window = 10ms;
  waits().captured_event_long_window = 100ms;
  EXPECT_TRUE(admit_log_event("t", "stuck", t0_));
  EXPECT_FALSE(admit_log_event("t", "stuck", t0_ + 9ms));
  EXPECT_TRUE(admit_log_event("t", "stuck", t0_ + 10ms));
}

using Capture = test::ReportingTest;

TEST_F(Capture, LoggedFailureArrivesScrubbed) {
  start_reporting();
  log("hub.start", "Compose failed for /Users/alice/proj: password=hunter2");

  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_EQ(e["message"], "hub.start: Compose failed for ~/proj: [Filtered]");
  EXPECT_EQ(e["level"], "error");
  EXPECT_FALSE(e.contains("server_name"));
  // The fingerprint is scrubbed too: the digits are gone but the rest of the
  // password would still be readable.
  EXPECT_EQ(e["fingerprint"], json({"hub.start", "compose failed for <path> [Filtered]"}));
  const std::vector<json> crumbs = crumbs_of(e);
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["category"], "hub.start");
  EXPECT_EQ(crumbs[0]["level"], "error");
  EXPECT_EQ(crumbs[0]["message"], "Compose failed for ~/proj: [Filtered]");
  EXPECT_EQ(server_.requests().at(0).body.find("hunter"), std::string::npos);
  EXPECT_EQ(server_.requests().at(0).body.find("alice"), std::string::npos);
}

TEST_F(Capture, LevelsAndExceptions) {
  start_reporting();
  const struct {
    const char* target;
    const char* message;
    std::optional<const char*> event_level;  // nullopt: breadcrumb only
  } cases[] = {
      {"hub.start", "Hub started successfully after 2 failed attempts", "error"},
      {"hub.start", "All retries succeeded", std::nullopt},
      {"hub.start", "Pull degraded", "warning"},
      {"tray.health", "Retried without errors", "error"},
      {"hub.start", "Starting Hub", std::nullopt},
      {"hub.start", "Error: No such container: traefik", std::nullopt},
      {"hub.start", "ERROR: NO SUCH CONTAINER: QZ-DB", "error"},
      {"hub.start", "No such container: traefik", std::nullopt},
      {"setup", "Cannot connect to the Docker daemon; retrying", std::nullopt},
      {"hub.start", "Recreate was requested, but no existing Traefik container was present", std::nullopt},
      {"hub.start", "failed to connect to the docker API", std::nullopt},
      {"hub.start", "warning: TAILSCALE_AUTHKEY unset, defaulting to a blank string", std::nullopt},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    log(c.target, c.message);
    if (c.event_level) expected.push_back(fmt::format("{}: {}", c.target, c.message));
  }
  // An event after all of them carries every line as a breadcrumb.
  log("setup", "end of table failed");
  expected.push_back("setup: end of table failed");
  const std::vector<json> events = received();
  EXPECT_EQ(messages_of(events), expected);
  for (const json& e : events) {
    for (const auto& c : cases) {
      if (c.event_level && e["message"] == fmt::format("{}: {}", c.target, c.message)) {
        EXPECT_EQ(e["level"], *c.event_level) << c.message;
      }
    }
  }
  // Every line, reported or not, is a breadcrumb.
  ASSERT_FALSE(events.empty());
  const std::vector<json> crumbs = crumbs_of(events.back());
  ASSERT_EQ(crumbs.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(crumbs[i]["message"], cases[i].message);
    EXPECT_EQ(crumbs[i]["category"], cases[i].target);
  }
}

TEST_F(Capture, RepeatedWarningReportedAtItsIntervals) {
  start_reporting();
  for (int minute = 0; minute <= 12; ++minute) {
    log("hub.start", "Pull degraded");
    advance(1min);
  }
  advance(6h);
  log("hub.start", "Pull degraded");
  // Three within the first 12 minutes, one more after the long window.
  EXPECT_EQ(received().size(), 4u);
}

TEST_F(Capture, SimilarMessageUnderAnotherTargetSuppressed) {
  start_reporting();
  log("hub.start", "compose up failed");
  advance(2min);
  log("tray.start", "Start Hub: compose up failed with exit 1");
  advance(4min);
  log("tray.start", "Start Hub: compose up failed with exit 1");
  EXPECT_EQ(messages_of(received()),
            (std::vector<std::string>{"hub.start: compose up failed",
                                      "tray.start: Start Hub: compose up failed with exit 1"}));
}

TEST_F(Capture, LongMessagesAreCut) {
  start_reporting();
  std::string message = "failed: ";
  for (int i = 0; i < 2992; ++i) message += "é";  // 3000 characters, 5992 bytes
  log("hub.start", message);
  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 1u);
  const std::string text = events[0]["message"];
  EXPECT_EQ(text, "hub.start: " + std::string(take_chars(message, 2000)) + "… [truncated]");
  const std::vector<json> crumbs = crumbs_of(events[0]);
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["message"], std::string(take_chars(message, 500)) + "… [truncated]");
}

TEST_F(Capture, ConsentWithdrawnAndRestored) {
  start_reporting();
  log("hub.start", "first failed");
  ASSERT_EQ(received().size(), 1u);

  const char* withdrawn[] = {R"({"allowErrorMonitoring": false})", R"({"allowErrorMonitoring": "yes"})", "{not json"};
  int n = 0;
  for (const char* settings : withdrawn) {
    SCOPED_TRACE(settings);
    write_settings(settings);
    advance(waits().consent_cache);
    log("hub.start", fmt::format("withdrawn {} failed", ++n));
    EXPECT_EQ(received().size(), 1u);
  }

  write_settings(R"({"allowErrorMonitoring": true})");
  // Within the cache time the old answer holds...
  log("hub.start", "still cached failed");
  EXPECT_EQ(received().size(), 1u);
  // ...and after it the new one.
  advance(waits().consent_cache);
  log("hub.start", "restored failed");
  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["message"], "hub.start: restored failed");
  // Lines logged while consent was withdrawn left no breadcrumbs behind.
  for (const json& crumb : crumbs_of(events[1])) {
    EXPECT_EQ(std::string(crumb["message"]).find("withdrawn"), std::string::npos) << crumb.dump();
  }
}

TEST_F(Capture, ASettingsFileThatIsAFifoNeverBlocksTheLog) {
  start_reporting();
  const fs::path settings = sandbox_.data_dir() / "state" / "settings.json";
  fs::create_directories(settings.parent_path());
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  // Consent is read under the log's lock: a read that waited for a writer
  // would hang this line and every later one, on every thread.
  log("hub.start", "first failed");
  log("hub.start", "second failed");
  EXPECT_EQ(received().size(), 0u);  // consent that cannot be read is no consent
  EXPECT_NE(test::read_text(sandbox_.data_dir() / "logs" / "desktop.log").find("hub.start: second failed"),
            std::string::npos);
}

TEST_F(Capture, QueuedEventDroppedWhenConsentWithdrawnBeforeSending) {
  start_reporting();
  server_.set_stalled(true);
  // Far beyond the test's own length: the first send ends only when the
  // stall is lifted, after consent was withdrawn.
  waits().error_report_request = std::chrono::minutes(30);
  log("hub.start", "first failed");  // hangs in the transport
  ASSERT_TRUE(server_.wait_for_requests(1, 60s));
  log("hub.start", "second failed");  // waits in the queue
  write_settings(R"({"allowErrorMonitoring": false})");
  advance(waits().consent_cache);
  server_.set_stalled(false);
  EXPECT_EQ(received().size(), 1u);  // only the stalled first one ever reached the server
}

TEST_F(Capture, NothingBeforeReportingStarts) {
  log("hub.start", "early failed");
  start_reporting();
  log("hub.start", "late failed");
  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(crumbs_of(events[0]).size(), 1u);
}

TEST_F(Capture, UnreachableEndpointNeverSlowsTheLogger) {
  // A service that accepts and never answers is the worst case. Its time
  // limit is set far beyond the test's own, so the first send hangs for as
  // long as the test runs: if logging waited for a send, the loop below
  // could not finish, and nothing is sent behind the hung request.
  waits().error_report_request = std::chrono::minutes(30);
  server_.set_stalled(true);
  start_reporting();
  for (int i = 0; i < 10000; ++i) {
    // Distinct errors, so each one passes the rate limit and is queued.
    log("hub.start", fmt::format("step {} failed at stage {}", i, i * 7));
  }
  ASSERT_TRUE(server_.wait_for_requests(1, 60s)) << "the first event was never sent";
  EXPECT_EQ(server_.requests().size(), 1u);                      // the rest wait behind the hung send
  EXPECT_EQ(error_reporting_client()->dropped_for_queue(), 0u);  // the flood guard kept the queue short
  // Lifting the stall ends the hung send, so the client can be closed.
  server_.set_stalled(false);
}

}  // namespace
}  // namespace qz
