// Fixture for tests of error reporting from start-up to the wire: a sandbox,
// a loopback server playing the ingest endpoint, the stack's environment
// file, and a steady clock the test moves by hand. Reporting and consent are
// process-wide, so each test starts from nothing and leaves nothing behind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error_reporting/client.h"
#include "core/error_reporting/consent.h"
#include "core/error_reporting/init.h"
#include "core/log/logging.h"
#include "core/util/timing.h"
#include "tests/support/envelope.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace qz::test {

// The program that starts reporting from an environment file, logs lines
// that become events and returns from main (reporting_exit_child_main.cc).
fs::path reporting_exit_child_program();

class ReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's own settings must not leak into a test.
    for (const char* key :
         {"QZ_LOCAL_ONLY", "QZ_TELEMETRY", "SENTRY_DESKTOP_DSN", "SENTRY_DSN", "SENTRY_ENV", "QZ_HUB_ENVIRONMENT",
          "DEVICE_ID", "QZ_CLOUD_URL", "QZ_HUB_VERSION", "QZ_HUB_IMAGE", "http_proxy", "HTTP_PROXY", "https_proxy",
          "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      sandbox_.set_env(key, std::nullopt);
    }
    waits().error_report_connect = std::chrono::milliseconds(1000);
    waits().error_report_request = std::chrono::milliseconds(2000);
    set_steady_clock_for_testing([this] { return now_; });
  }

  // The DSN of the loopback ingest endpoint, project 42.
  std::string dsn() const {
    return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server_.port()) + "/42";
  }

  // Writes the stack's environment file and starts reporting from it.
  void start(const std::string& env_lines) {
    write_text(env_file_, env_lines);
    init_error_reporting(env_file_, sandbox_.data_dir());
  }
  // Starts reporting to the loopback endpoint, with further lines.
  void start_reporting(const std::string& more_lines = "") { start("SENTRY_DSN=" + dsn() + "\n" + more_lines); }

  void log(const std::string& target, const std::string& message) {
    ASSERT_TRUE(append_log_entry(sandbox_.data_dir(), target, message).ok());
  }

  void write_settings(const std::string& json_text) {
    write_text(sandbox_.data_dir() / "state" / "settings.json", json_text);
  }

  // Every event that reached the endpoint so far, after the client sent
  // what it had queued.
  std::vector<nlohmann::json> received() {
    if (ReportingClient* client = error_reporting_client()) {
      EXPECT_TRUE(client->flush(std::chrono::seconds(10)));
    }
    return events_in(server_.requests());
  }

  void advance(std::chrono::milliseconds by) { now_ += by; }

  Sandbox sandbox_;
  HttpServer server_;
  fs::path env_file_ = sandbox_.data_dir() / ".env.dev";
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(1000);
};

}  // namespace qz::test
