#include "core/updater/host_update_trigger.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/updater/listener_token.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::HttpAnswer;
using test::HttpServer;
using test::Sandbox;

const std::string kToken = "ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210ZyXwVuTsRqPo";

std::string describe(const Result<std::string>& r) { return r.ok() ? "ok: " + *r : "error: " + r.error(); }

// One call against a stand-in listener in each state of the token file and
// of the listener's answer.
TEST(HostUpdateTrigger, AnswersInTheListenersWordsAndSendsNothingWithoutAPrivateToken) {
  struct Row {
    const char* why;
    std::function<void(const fs::path& token_file)> token;
    HttpAnswer answer;
    std::string expected;  // a trailing "*" matches any rest
    bool requested;
  };
  const auto good = [](const fs::path& f) { ASSERT_TRUE(write_update_listener_token(f, kToken).ok()); };
  const std::vector<Row> rows = {
      {"started", good, {200, "update started", {}}, "ok: update started", true},
      {"up to date", good, {200, "already latest", {}}, "ok: already latest", true},
      {"refusal as the error",
       good,
       {500, "Host update already in progress", {}},
       "error: Host update already in progress",
       true},
      {"401 body as the error",
       good,
       {401, "invalid update listener token", {}},
       "error: invalid update listener token",
       true},
      {"a byte-order mark is not part of the text", good, {200, "\xEF\xBB\xBFok", {}}, "ok: ok", true},
      {"group may read the token",
       [](const fs::path& f) {
         test::write_text(f, kToken);
         fs::permissions(f, fs::perms(0640));
       },
       {},
       "error: update listener token is not private to this user",
       false},
      {"token file is a link",
       [](const fs::path& f) {
         test::write_text(f.parent_path() / "real", kToken);
         fs::permissions(f.parent_path() / "real", fs::perms(0600));
         fs::create_symlink("real", f);
       },
       {},
       "error: Failed to read update listener token: *",
       false},
      {"missing token file", [](const fs::path&) {}, {}, "error: Failed to read update listener token: *", false},
      {"control character in the token",
       [](const fs::path& f) {
         ASSERT_TRUE(write_update_listener_token(f,
                                                 "abc\x01"
                                                 "def")
                         .ok());
       },
       {},
       "error: Host update listener unavailable: *",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Sandbox sandbox;
    // A proxy from the environment is never used for the loopback listener.
    sandbox.set_env("http_proxy", "http://127.0.0.1:9");
    sandbox.set_env("HTTP_PROXY", "http://127.0.0.1:9");
    sandbox.set_env("ALL_PROXY", "http://127.0.0.1:9");
    const fs::path token_file = update_listener_token_path(sandbox.data_dir());
    fs::create_directories(token_file.parent_path());
    row.token(token_file);
    HttpServer listener;
    listener.set_handler([&](const test::HttpRequest&) { return std::optional<HttpAnswer>(row.answer); });

    const std::string got = describe(trigger_host_update(sandbox.data_dir(), listener.origin()));
    if (row.expected.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(row.expected.substr(0, row.expected.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, row.expected);
    }
    const std::vector<test::HttpRequest> requests = listener.requests();
    ASSERT_EQ(requests.size(), row.requested ? 1u : 0u);
    if (row.requested) {
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].path, "/update");
      EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kToken);
      EXPECT_EQ(requests[0].body, "");
    }
  }
}

TEST(HostUpdateTrigger, NoListenerIsUnavailableAtOnce) {
  Sandbox sandbox;
  ASSERT_TRUE(write_update_listener_token(update_listener_token_path(sandbox.data_dir()), kToken).ok());
  std::string origin;
  {
    HttpServer gone;
    origin = gone.origin();
    gone.stop();
  }
  const Result<std::string> r = trigger_host_update(sandbox.data_dir(), origin);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Host update listener unavailable: ")) << r.error();
}

TEST(HostUpdateTrigger, AListenerThatNeverAnswersIsUnavailable) {
  Sandbox sandbox;
  ASSERT_TRUE(write_update_listener_token(update_listener_token_path(sandbox.data_dir()), kToken).ok());
  HttpServer listener;
  listener.set_stalled(true);
  const Result<std::string> r = trigger_host_update(sandbox.data_dir(), listener.origin());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Host update listener unavailable: ")) << r.error();
}

}  // namespace
}  // namespace qz
