/*
 * Tests start-up from two sides. The parsing helpers are called directly with tables of inputs,
 * while init_error_reporting is judged by whether a client exists and by what reaches the
 * fixture's server. The client is process-wide and the server keeps its requests, so loops that
 * start reporting repeatedly reset the process state for each row and count requests from a mark
 * taken before it. The exit behaviour is tested in a child process, because exit handlers run when
 * a process ends.
 */
#include "core/error_reporting/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error_reporting/capture.h"
#include "core/platform/build_settings.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "tests/support/reporting_fixture.h"
#include "tests/support/stderr_capture.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::StderrCapture;

using ErrorReportingStart = test::ReportingTest;

TEST_F(ErrorReportingStart, ReadEnvFileValue) {
  const struct {
    std::optional<std::string> file;  // nullopt: no file
    // Variables set for this row; the two DSN variables are cleared first.
    std::map<std::string, std::string> env;
    // One or two keys, as the switch below reads no other number correctly.
    std::vector<std::string_view> keys;
    std::optional<std::string> value;
  } cases[] = {
      {"SENTRY_DSN = \"abc\"\n", {}, {"SENTRY_DSN"}, "abc"},
      {"  SENTRY_DSN='v'  \r\n", {}, {"SENTRY_DSN"}, "v"},
      {"SENTRY_DSN=\"'v'\"\n", {}, {"SENTRY_DSN"}, "v"},
      {"SENTRY_DSN='\"v\"'\n", {}, {"SENTRY_DSN"}, "\"v\""},  // double quotes go first, then single ones
      {"SENTRY_DSN=\"\"\"x\"\n", {}, {"SENTRY_DSN"}, "x"},    // every leading and trailing quote
      {"SENTRY_DSN=a=b # note\n", {}, {"SENTRY_DSN"}, "a=b # note"},
      {"#SENTRY_DSN=commented\n", {}, {"SENTRY_DSN"}, std::nullopt},
      {"SENTRY_DSN=\nSENTRY_DSN=\"\"\nSENTRY_DSN=later\n", {}, {"SENTRY_DSN"}, "later"},
      {"export SENTRY_DSN=x\nsentry_dsn=y\nSENTRY_DSN\n", {}, {"SENTRY_DSN"}, std::nullopt},
      {"SENTRY_DSN=from-file\n",
       {{"SENTRY_DESKTOP_DSN", "from-env"}},
       {"SENTRY_DESKTOP_DSN", "SENTRY_DSN"},
       "from-file"},  // the whole file is searched before the environment
      {"SENTRY_DSN=second\nSENTRY_DESKTOP_DSN=first\n", {}, {"SENTRY_DESKTOP_DSN", "SENTRY_DSN"}, "first"},
      {"", {{"SENTRY_DSN", "  from-env  "}}, {"SENTRY_DESKTOP_DSN", "SENTRY_DSN"}, "from-env"},
      {std::nullopt, {{"SENTRY_DSN", "e"}}, {"SENTRY_DSN"}, "e"},
      {"SENTRY_DSN=\xff\xfe\n", {{"SENTRY_DSN", "e"}}, {"SENTRY_DSN"}, "e"},  // not UTF-8: unreadable
      {"", {{"SENTRY_DSN", "   "}}, {"SENTRY_DSN"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    // Removed first, so that a row without a file does not read the one the previous row wrote.
    fs::remove(env_file_);
    if (c.file) test::write_text(env_file_, *c.file);
    // Clears what earlier rows, or the environment the tests were started in, may have set;
    // otherwise a row that expects nothing could find a value.
    for (const char* key : {"SENTRY_DSN", "SENTRY_DESKTOP_DSN"}) sandbox_.set_env(key, std::nullopt);
    for (const auto& [key, value] : c.env) sandbox_.set_env(key, value);
    std::optional<std::string> got;
    // An initializer_list cannot be built from a vector at run time, so the number of keys selects
    // a braced list. A third key in a row would be ignored.
    switch (c.keys.size()) {
      case 1:
        got = read_env_file_value(env_file_, {c.keys[0]});
        break;
      default:
        got = read_env_file_value(env_file_, {c.keys[0], c.keys[1]});
        break;
    }
    EXPECT_EQ(got, c.value);
  }
  // This relies on the last row, which left SENTRY_DSN blank in the environment: a real value
  // there would be returned in place of nothing.
  EXPECT_EQ(read_env_file_value(sandbox_.root(), {"SENTRY_DSN"}), std::nullopt);  // a folder reads as empty
}

TEST_F(ErrorReportingStart, OptOuts) {
  const struct {
    std::string lines;
    std::map<std::string, std::string> env;
    // Decides two expectations: whether a client exists, and whether a logged failure arrives as
    // one request or none.
    bool reporting;
  } cases[] = {
      {"QZ_LOCAL_ONLY= Yes \n", {}, false},
      {"QZ_LOCAL_ONLY=enabled\n", {}, false},
      {"QZ_LOCAL_ONLY=\"on\"\n", {}, false},
      {"QZ_LOCAL_ONLY=no\n", {}, true},
      {"QZ_TELEMETRY=disabled\n", {}, false},
      {"QZ_TELEMETRY=OFF\n", {}, false},
      {"QZ_TELEMETRY=maybe\n", {}, true},
      {"QZ_TELEMETRY=on\n", {}, true},
      {"", {{"QZ_TELEMETRY", "0"}}, false},
      {"", {{"QZ_LOCAL_ONLY", "1"}}, false},
      {"QZ_LOCAL_ONLY=false\n", {{"QZ_LOCAL_ONLY", "true"}}, true},  // the file wins
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines + (c.env.empty() ? "" : " + environment"));
    // Without this, a client left by an earlier row would make init_error_reporting return at
    // once, and the row's switches would never be read.
    test::reset_process_state();
    for (const char* key : {"QZ_LOCAL_ONLY", "QZ_TELEMETRY"}) sandbox_.set_env(key, std::nullopt);
    for (const auto& [key, value] : c.env) sandbox_.set_env(key, value);
    // The server's list grows over the rows, so each row compares against its own starting count.
    const std::size_t before = server_.requests().size();

    start_reporting(c.lines);
    // The consent file is fixed even when reporting stays off.
    EXPECT_EQ(consent_settings_path(), sandbox_.data_dir() / "state" / "settings.json");
    EXPECT_EQ(error_reporting_client() != nullptr, c.reporting);
    // The number gives each row a text of its own, so its event differs from those of earlier
    // rows.
    log("hub.start", fmt::format("probe {} failed", ++n));
    // Called before counting, because the client sends from its own thread and the request may not
    // have arrived yet.
    received();
    EXPECT_EQ(server_.requests().size() - before, c.reporting ? 1u : 0u);
  }
}

TEST_F(ErrorReportingStart, ReleaseEnvironmentAndTags) {
  const std::string prod_url = fmt::format("https://{}", PORTAL_HOST_PRODUCTION);
  // The version is written out here and in the rows, so a new RELEASE_VERSION needs both changed.
  const std::string release = fmt::format("{}@v0.3.9", ERROR_REPORTING_RELEASE_PREFIX);
  // In the second row SENTRY_ENV beats QZ_HUB_ENVIRONMENT, and the URL loses both trailing
  // slashes. In the third, the URL has no scheme, so it is tagged as written but counts as
  // "custom", and the digest leaves hub_image without hub_image_tag. In the fourth, "/" trims to
  // nothing and sets no portal tag.
  const struct {
    std::string lines;
    std::string environment;
    json tags;
    json user;  // null: none
  } cases[] = {
      {"", "production", {{"deployment_version", "v0.3.9"}}, nullptr},
      {"SENTRY_ENV=staging\nQZ_HUB_ENVIRONMENT=dev\nDEVICE_ID=dev-42\nQZ_HUB_VERSION=v1.2.3\n"
       "QZ_CLOUD_URL=" +
           prod_url + "//\nQZ_HUB_IMAGE=registry.local:5000/tarvex/qz-hub:1.2.3\n",
       "staging",
       {{"device_id", "dev-42"},
        {"deployment_version", "v1.2.3"},
        {"qz_portal_url", prod_url},
        {"qz_portal_environment", "prod"},
        {"hub_image", "registry.local:5000/tarvex/qz-hub:1.2.3"},
        {"hub_image_tag", "1.2.3"}},
       {{"id", "dev-42"}}},
      {"QZ_HUB_ENVIRONMENT=dev\nQZ_CLOUD_URL=portal.example.com\nQZ_HUB_IMAGE=registry.local:5000/qz-hub@sha256:ab\n",
       "dev",
       {{"deployment_version", "v0.3.9"},
        {"qz_portal_url", "portal.example.com"},
        {"qz_portal_environment", "custom"},
        {"hub_image", "registry.local:5000/qz-hub@sha256:ab"}},
       nullptr},
      {"QZ_CLOUD_URL=/\nQZ_HUB_IMAGE=registry.local:5000/qz-hub\n",
       "production",
       {{"deployment_version", "v0.3.9"}, {"hub_image", "registry.local:5000/qz-hub"}},
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    test::reset_process_state();
    const std::size_t before = server_.requests().size();
    start_reporting(c.lines);
    log("hub.start", fmt::format("tagged {} failed", ++n));
    const std::vector<json> events = received();
    // Fatal on failure, since back() on an empty list is undefined. The list holds the events of
    // earlier rows too, hence before + 1.
    ASSERT_EQ(events.size(), before + 1);
    const json& e = events.back();
    EXPECT_EQ(e["release"], release);
    EXPECT_EQ(e["environment"], c.environment);
    // Compares the whole object, so a tag the row does not list fails as well as a missing one.
    EXPECT_EQ(e["tags"], c.tags);
    // A missing user reads as JSON null, which equals the nullptr of rows that expect none.
    EXPECT_EQ(e.value("user", json()), c.user);
    // The client is configured with a placeholder server name, so this shows that the field is
    // removed before sending.
    EXPECT_FALSE(e.contains("server_name"));
  }
}

TEST(PortalEnvironment, ByHost) {
  // The host alone decides: a path, a query, a port such as ":8443" or an upper-case scheme
  // changes nothing.
  const struct {
    std::string url;
    const char* environment;
  } cases[] = {
      {fmt::format("https://{}", PORTAL_HOST_PRODUCTION), "prod"},
      {fmt::format("https://{}/path?x", PORTAL_HOST_PRODUCTION), "prod"},
      {fmt::format("HTTPS://{}", ascii_lower(PORTAL_HOST_PRODUCTION)), "prod"},
      {fmt::format("https://{}:8443", PORTAL_HOST_DEVELOPMENT), "dev"},
      {"https://portal.example.com", "custom"},
      {std::string(PORTAL_HOST_PRODUCTION), "custom"},  // no scheme: not a URL
      {"mailto:someone", "custom"},
      {"", "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(portal_environment(c.url), c.environment);
  }
}

TEST(ImageTag, FromTheLastPart) {
  // "qz-hub:a:b" gives "b" because the last colon counts, and "qz-hub: " gives nothing because the
  // trimmed tag is empty.
  const struct {
    const char* image;
    std::optional<std::string> tag;
  } cases[] = {
      {"registry.local:5000/tarvex/qz-hub:1.2.3", "1.2.3"},
      {"qz-hub:latest", "latest"},
      {"registry.local:5000/tarvex/qz-hub", std::nullopt},  // the port's ":" does not count
      {"tarvex/qz-hub@sha256:abc", std::nullopt},
      {"tarvex/qz-hub:1.0@sha256:abc", std::nullopt},
      {"qz-hub: ", std::nullopt},
      {"qz-hub:a:b", "b"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(image_tag(c.image), c.tag);
  }
}

TEST_F(ErrorReportingStart, MalformedDsnWarnsAndStaysOff) {
  StderrCapture err(sandbox_.root() / "stderr.txt");
  // The address is the test server's own but has no "key@" part, which is what the parser objects
  // to. An event sent in spite of that would arrive here and fail the last check.
  start("SENTRY_DSN=https://127.0.0.1:" + std::to_string(server_.port()) + "/42\n");
  EXPECT_EQ(err.finish(), "warning: ignoring malformed Sentry DSN: missing public key\n");
  EXPECT_EQ(error_reporting_client(), nullptr);
  log("hub.start", "never captured failed");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ErrorReportingStart, DesktopDsnWinsOverGeneralOne) {
  // The general DSN comes first in the file and is malformed, so choosing it would leave no client
  // at all.
  start("SENTRY_DSN=not a dsn\nSENTRY_DESKTOP_DSN=" + dsn() + "\n");
  ASSERT_NE(error_reporting_client(), nullptr);
  log("hub.start", "routed failed");
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(ErrorReportingStart, NoDsnAnywhereLeavesReportingOff) {
  // With a DSN built in, start-up would fall back to it and a client would exist.
  if (!trim(ERROR_REPORTING_DSN).empty()) GTEST_SKIP() << "this build has a DSN of its own";
  start("DEVICE_ID=x\n");
  EXPECT_EQ(error_reporting_client(), nullptr);
  EXPECT_TRUE(consent_settings_path().has_value());
}

TEST_F(ErrorReportingStart, LaterCallsChangeNothing) {
  start_reporting();
  ReportingClient* first = error_reporting_client();
  ASSERT_NE(first, nullptr);
  // This DSN is well formed, so it is the check for a running client, not a parse error, that
  // keeps the first one in place.
  start("SENTRY_DSN=http://abc@127.0.0.1:1/1\n");
  EXPECT_EQ(error_reporting_client(), first);
}

TEST_F(ErrorReportingStart, SetupFailureSentBeforeTheCallReturns) {
  start_reporting();
  // Holds a home folder and a credential: "/Users/alice/x" must arrive as "~/x" and "token=abc" as
  // "[Filtered]".
  report_setup_failure("could not bind /Users/alice/x: token=abc");
  // No waiting here: the report is on the server already.
  const std::vector<json> events = test::events_in(server_.requests());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "desktop setup failed: could not bind ~/x: [Filtered]");
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_FALSE(events[0].contains("fingerprint"));
}

TEST_F(ErrorReportingStart, SetupFailureNeedsClientAndConsent) {
  // No client exists yet, so this must return without reporting or crashing.
  report_setup_failure("before start-up");
  start_reporting();
  // Consent is refused while the client is already running, so the next report has to be stopped
  // by the consent check, not by a missing client.
  write_settings(R"({"allowErrorMonitoring": false})");
  report_setup_failure("refused");
  EXPECT_TRUE(received().empty());
}

// A program that returns from main while the client still scrubs and sends
// queued events ends cleanly: the sending thread is stopped before static
// destructors free what it works with, and the queue is sent first. Run a
// few times, since an unstopped thread does not fault on every exit.
TEST_F(ErrorReportingStart, ProcessEndsCleanlyWithEventsQueued) {
  test::write_text(env_file_, "SENTRY_DSN=" + dsn() + "\n");
  ProcessOptions options;
  // A bound for a child that hangs at exit; timed_out then tells a hang from a crash.
  options.time_limit = std::chrono::minutes(5);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    // The runs share one server, so each counts from the events already there.
    const std::size_t before = test::events_in(server_.requests()).size();
    const Result<ProcessOutput> out = run_process(test::reporting_exit_child_program().string(),
                                                  {sandbox_.data_dir().string(), env_file_.string(), "200"}, options);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_FALSE(out->timed_out);
    // A thread that touches freed statics would typically end the child by a signal, which the
    // exit code alone might not show.
    EXPECT_EQ(out->signal, std::nullopt);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stderr_text(), "");
    // Every line the capture admits arrived before the process ended.
    EXPECT_EQ(test::events_in(server_.requests()).size() - before, MAX_REPORTS_PER_SHORT_WINDOW);
  }
}

}  // namespace
}  // namespace qz
