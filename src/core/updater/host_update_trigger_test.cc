/*
 * Runs trigger_host_update against a local HttpServer and compares the text, the error kind and
 * the requests that came in. A call reads and checks the token, sends the POST and then decodes
 * the reply, so the tests go through token files that stop it early, replies in several encodings,
 * and listeners that are gone or stay silent. The token file has to be in place before the call,
 * since reading it is the first step.
 */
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

// "ok: <text>", "error: <text>", or "busy: <text>" for an error of kind
// transient.
std::string describe(const Result<std::string>& r) {
  // Folds outcome, kind and text into one string, so a single comparison checks all three: a 409
  // reply gives "busy: ", a 401 or 500 gives "error: ".
  if (r.ok()) return "ok: " + *r;
  return (r.kind() == ErrorKind::transient ? "busy: " : "error: ") + r.error();
}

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
      {"another update being installed: an error that passes",
       good,
       {409, "Another update is being installed", {}},
       "busy: Another update is being installed",
       true},
      {"401 body as the error",
       good,
       {401, "invalid update listener token", {}},
       "error: invalid update listener token",
       true},
      {"a byte-order mark is not part of the text", good, {200, "\xEF\xBB\xBFok", {}}, "ok: ok", true},
      {"group may read the token",
       [](const fs::path& f) {
         // The token itself is good, so the group-read bit in 0640 is the one reason for the
         // refusal.
         test::write_text(f, kToken);
         fs::permissions(f, fs::perms(0640));
       },
       {},
       "error: update listener token is not private to this user",
       false},
      {"token file is a link",
       [](const fs::path& f) {
         // The target holds a good token with mode 0600, which leaves the link as the sole cause
         // of the error. "real" is relative, so it resolves in the link's own folder.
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
         // The literal is split because a hex escape takes in every hex digit after it, and d, e
         // and f are hex digits. The token is read without error; fits_header_value then refuses
         // the byte 0x01, as it is below 0x20, before a request is built.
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
    // Stops the test on a wrong count, since requests[0] below needs an element. Zero shows that
    // the token was not sent; one shows that the call did not retry.
    ASSERT_EQ(requests.size(), row.requested ? 1u : 0u);
    if (row.requested) {
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].path, "/update");
      EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kToken);
      EXPECT_EQ(requests[0].body, "");
    }
  }
}

// Writes no byte-order mark; rows that want one put it in front. U+2014 becomes 14 20 in
// little-endian order and 20 14 in big-endian.
std::string utf16(std::u16string_view text, bool little_endian) {
  std::string out;
  for (const char16_t unit : text) {
    const char lo = static_cast<char>(unit & 0xFF);
    const char hi = static_cast<char>(unit >> 8);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  }
  return out;
}

// The reply's text comes from the charset its Content-Type names, or from a
// byte-order mark, which wins; what cannot be decoded becomes U+FFFD.
TEST(HostUpdateTrigger, DecodesTheReplyByItsCharsetOrByteOrderMark) {
  const std::string text = "d\xC3\xA9j\xC3\xA0 \xE2\x80\x94 ok \xF0\x9F\x98\x80";  // déjà — ok 😀
  // The last character needs a surrogate pair, D83D DE00, which from_utf16 joins as 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600. With the others, the text takes append_utf8 through its one-,
  // two-, three- and four-byte forms.
  const std::u16string text16 = u"d\u00e9j\u00e0 \u2014 ok \U0001F600";
  const std::string fffd = "\xEF\xBF\xBD";
  // In the windows-1252 row, 0x80 and 0x96 go through the table to U+20AC and U+2013, while 0xE9
  // keeps its value. The half unit is the fifth byte after 6F 00 6B 00, which the pairwise loop
  // leaves over. In the lone surrogate row, D800 is followed by 007A, which is no low surrogate,
  // so just D800 is replaced and z is still read as itself.
  const struct {
    const char* why;
    std::string content_type;  // empty: the server's own (application/json)
    std::string body;
    std::string want;
    int status = 200;
  } rows[] = {
      {"UTF-16LE named", "text/plain; charset=utf-16le", utf16(text16, true), text},
      {"UTF-16BE named, quoted, in capitals", "text/plain; charset=\"UTF-16BE\"", utf16(text16, false), text},
      {"plain utf-16 is little-endian", "text/plain;charset=utf-16", utf16(text16, true), text},
      {"charset among other parameters", "text/plain; format=flowed; Charset = UTF-16LE ", utf16(text16, true), text},
      {"Latin-1 read as windows-1252", "text/plain; charset=ISO-8859-1", "caf\xE9 \x80 \x96",
       "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x93"},
      {"UTF-8 named", "text/plain; charset=utf-8", text, text},
      {"no charset: UTF-8", "", text, text},
      {"an unknown charset: UTF-8", "text/plain; charset=x-unknown", text, text},
      {"invalid UTF-8", "text/plain", "ok\xFF", "ok" + fffd},
      {"a UTF-16LE mark wins over the header", "text/plain; charset=utf-8", "\xFF\xFE" + utf16(text16, true), text},
      {"a UTF-16BE mark without a charset", "text/plain", "\xFE\xFF" + utf16(text16, false), text},
      {"a UTF-8 mark wins over Latin-1", "text/plain; charset=iso-8859-1", "\xEF\xBB\xBF" + text, text},
      {"half a UTF-16 unit at the end", "text/plain; charset=utf-16le", utf16(u"ok", true) + "x", "ok" + fffd},
      {"a lone surrogate", "text/plain; charset=utf-16be", utf16(u"a\xD800z", false), "a" + fffd + "z"},
      {"a refusal in UTF-16 is the error text", "text/plain; charset=utf-16le", utf16(u"no \u2014 busy", true),
       "no \xE2\x80\x94 busy", 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Sandbox sandbox;
    ASSERT_TRUE(write_update_listener_token(update_listener_token_path(sandbox.data_dir()), kToken).ok());
    HttpServer listener;
    HttpAnswer answer{row.status, row.body, {}};
    if (!row.content_type.empty()) answer.headers.push_back("Content-Type: " + row.content_type);
    listener.set_handler([&](const test::HttpRequest&) { return std::optional<HttpAnswer>(answer); });
    EXPECT_EQ(describe(trigger_host_update(sandbox.data_dir(), listener.origin())),
              (row.status == 200 ? "ok: " : "error: ") + row.want);
  }
}

TEST(HostUpdateTrigger, NoListenerIsUnavailableAtOnce) {
  Sandbox sandbox;
  ASSERT_TRUE(write_update_listener_token(update_listener_token_path(sandbox.data_dir()), kToken).ok());
  std::string origin;
  {
    HttpServer gone;
    // Taken while the server is up, so that after stop() the address is one where nothing listens
    // any more. The connection then fails before a header comes in, which gives the "unavailable"
    // wording.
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
  // Without a header line, note_header does not run and answered stays false, so the timeout is
  // reported as "unavailable" and not as "Failed to read listener response". The call waits out
  // kRequestLimitMs, so this test takes about 10 s.
  listener.set_stalled(true);
  const Result<std::string> r = trigger_host_update(sandbox.data_dir(), listener.origin());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Host update listener unavailable: ")) << r.error();
}

}  // namespace
}  // namespace qz
