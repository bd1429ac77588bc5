/*
 * Drives the sign-in wait against a scripted HTTP server on loopback and checks the answer, the
 * requests that arrived and the log lines. A Hub value sets up the sandbox, the port and the key;
 * a test then goes through announce, which takes the whole command path including the log, or
 * straight to sign_in_wait_handshake, which returns the outcome. Expected proofs come from a
 * separate Python HMAC, so a mistake in the C++ one can't cancel itself out. The last logged
 * outcome is state of the process, so tests that read the log need it forgotten whenever a new Hub
 * is set up.
 */
#include "core/commands/sign_in_wait.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands/dispatch.h"
#include "core/commands/managed_state.h"
#include "core/platform/build_settings.h"
#include "core/util/process.h"
#include "tests/support/desktop_log.h"
#include "tests/support/http_server.h"
#include "tests/support/python_hmac.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::HttpAnswer;
using test::HttpRequest;
using test::HttpServer;
using test::log_entries;
using test::python_hmac_sha256_hex;
using test::Sandbox;
using test::write_text;

constexpr char kKey[] = "host-local-key-of-the-hub";
// kProof is a prefix of this path, so the scripted server has to compare whole paths to tell the
// two requests apart.
constexpr char kChallenge[] = "/api/auth/portal/desktop-waiting/challenge";
constexpr char kProof[] = "/api/auth/portal/desktop-waiting";

// A Hub on a loopback port: .env.dev names its port, settings.json holds the
// key, and the server answers the challenge and the proof as scripted.
struct Hub {
  // Member order matters: `paths` is initialised from the sandbox's data folder, so the sandbox
  // must be declared before it.
  Sandbox sandbox;
  HttpServer server;
  HubPaths paths = default_hub_paths(sandbox.data_dir());

  Hub(HttpAnswer challenge, HttpAnswer proof) {
    write_text(paths.env_file, "API_PORT=" + std::to_string(server.port()) + "\n");
    // The blanks before the key and the JSON-escaped tab after it must be trimmed off; a proof
    // keyed with the untrimmed text would not match the one computed from kKey.
    write_text(sandbox.data_dir() / "state" / "settings.json", std::string(R"({"hubLocalKey":"  )") + kKey + "\\t\"}");
    // The answers are captured by value because the constructor's parameters are gone when
    // requests arrive. Any path but the challenge's gets the proof's answer, so a wrong proof path
    // shows only where a test checks the path itself.
    server.set_handler([challenge, proof](const HttpRequest& r) -> std::optional<HttpAnswer> {
      return r.path == kChallenge ? challenge : proof;
    });
  }
  std::string window() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/hub/"; }
  std::vector<std::string> log() const { return log_entries(sandbox.data_dir()); }
};

HttpAnswer answer(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The extra member shows that unknown members of the reply are ignored. The nonce is pasted in
// unescaped, so it must hold no quote or backslash.
std::string nonce_body(const std::string& nonce) { return R"({"other":1,"nonce":")" + nonce + "\"}"; }

// Calls the command from a window on `window`; its answer as "ok <json>" or "error <text>".
std::string announce(const std::string& window, const HubPaths& paths) {
  // The promise makes announce wait for the command's callback, whichever thread calls it; a
  // command that never answered would hang the test here.
  std::promise<std::string> answer;
  // The command takes its paths from the managed state, not from its arguments, so they are set
  // before the dispatch.
  manage_hub_paths(paths);
  dispatch_command({"announce_desktop_sign_in_wait_command", R"({"ignored":1})", window,
                    [&](bool ok, std::string text) { answer.set_value((ok ? "ok " : "error ") + text); }});
  return answer.get_future().get();
}

TEST(SignInWait, AnswersAndLogsEachReplyOfTheHub) {
  // Sixteen digits is the shortest nonce the cases accept and 256 the longest; 15 and 257 are
  // tried as the nearest lengths outside.
  const std::string hex16 = "0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123";
  // The bad challenges differ from a good one in one respect each: length, a `g` among the digits,
  // a leading blank (not trimmed, unlike the key), a number for a string, an array for an object,
  // and bare text. The 404 case carries a good nonce, so it is the status alone that stops it.
  const struct {
    HttpAnswer challenge;
    HttpAnswer proof;
    const char* answer;
    const char* log;         // the outcome text in the log line
    std::string sent_nonce;  // the proof request's nonce; empty: no proof sent
  } cases[] = {
      {answer(200, nonce_body(hex16)), answer(204, ""), "ok true",
       "the Hub took it, so a loopback browser sign-in hands off here", hex16},
      {answer(200, nonce_body(std::string(256, 'f'))), answer(200, ""), "ok true",
       "the Hub took it, so a loopback browser sign-in hands off here", std::string(256, 'f')},
      // Upper-case digits are sent and signed as they came.
      {answer(201, nonce_body(upper)), answer(204, ""), "ok true",
       "the Hub took it, so a loopback browser sign-in hands off here", upper},
      {answer(404, nonce_body(hex16)), answer(204, ""), "ok false", "the Hub gave no challenge (HTTP 404)", ""},
      {answer(200, nonce_body(hex16)), answer(401, ""), "ok false", "the Hub refused the proof (HTTP 401)", hex16},
      {answer(200, nonce_body(std::string(15, 'a'))), answer(204, ""), "ok false",
       "not sent, the Hub's challenge wasn't a nonce", ""},
      {answer(200, nonce_body(std::string(257, 'a'))), answer(204, ""), "ok false",
       "not sent, the Hub's challenge wasn't a nonce", ""},
      {answer(200, nonce_body("0123456789abcdeg")), answer(204, ""), "ok false",
       "not sent, the Hub's challenge wasn't a nonce", ""},
      {answer(200, nonce_body(" 0123456789abcdef")), answer(204, ""), "ok false",
       "not sent, the Hub's challenge wasn't a nonce", ""},
      {answer(200, R"({"nonce":1234567890123456789})"), answer(204, ""), "ok false",
       "not sent, the Hub's challenge wasn't a nonce", ""},
      {answer(200, "[\"" + hex16 + "\"]"), answer(204, ""), "ok false", "not sent, the Hub's challenge wasn't a nonce",
       ""},
      {answer(200, hex16), answer(204, ""), "ok false", "not sent, the Hub's challenge wasn't a nonce", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge.body + " then " + std::to_string(c.proof.status));
    Hub hub(c.challenge, c.proof);
    EXPECT_EQ(announce(hub.window(), hub.paths), c.answer);
    // Comparing the whole log shows that one line was written and nothing beside it. The first
    // three cases end in the same outcome, yet each expects its own line.
    EXPECT_EQ(hub.log(), std::vector<std::string>{std::string("sign-in-wait: Desktop sign-in wait: ") + c.log + "."});

    const std::vector<HttpRequest> requests = hub.server.requests();
    // ASSERT rather than EXPECT, because the lines below index into `requests` and would read past
    // its end if one were missing.
    ASSERT_EQ(requests.size(), c.sent_nonce.empty() ? 1u : 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kChallenge);
    EXPECT_EQ(requests[0].body, "");
    if (c.sent_nonce.empty()) continue;
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, kProof);
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].header("x-qz-hub-desktop-nonce"), c.sent_nonce);
    EXPECT_EQ(requests[1].header("x-qz-hub-desktop-proof"),
              python_hmac_sha256_hex(kKey, std::string(SIGN_IN_WAIT_TAG) + c.sent_nonce));
    // The path and the empty body of both requests are pinned above, so the header values are what
    // remains to be searched for the key.
    for (const HttpRequest& r : requests) {
      for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    }
  }
}

TEST(SignInWait, OnlyAWindowOnTheLoopbackHubMayAnnounce) {
  Hub hub(answer(200, nonce_body("0123456789abcdef")), answer(204, ""));
  const std::string port = std::to_string(hub.server.port());
  const struct {
    std::string window;
    // The host is compared without regard to case, and path, query and fragment don't matter. An
    // IPv6 loopback address is refused all the same, as is a URL without a port, which means port
    // 80 and not the Hub's.
    bool local;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/", true},
      {"http://LOCALHOST:" + port + "/x?y#z", true},
      {"http://[::1]:" + port + "/", false},
      {"https://127.0.0.1:" + port + "/", false},
      {"http://127.0.0.2:" + port + "/", false},
      {"http://127.0.0.1:" + std::to_string(hub.server.port() + 1) + "/", false},
      {"http://127.0.0.1/", false},
      {"qzapp://localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    // One server serves all the cases and its request list grows, so a refused window is shown to
    // send nothing by the count staying as it was.
    const std::size_t before = hub.server.requests().size();
    const SignInWaitOutcome outcome = sign_in_wait_handshake(c.window, hub.paths);
    if (c.local) {
      EXPECT_EQ(outcome.kind, SignInWaitOutcome::Kind::accepted);
    } else {
      EXPECT_EQ(outcome.kind, SignInWaitOutcome::Kind::not_local_window);
      EXPECT_EQ(hub.server.requests().size(), before);
    }
  }
}

TEST(SignInWait, ANeverListeningHubIsUnreachableWithTheChallengeUrl) {
  Hub hub(answer(200, nonce_body("0123456789abcdef")), answer(204, ""));
  // The window's URL and the port are taken while the server still runs; after the stop nothing
  // answers there.
  const std::string window = hub.window();
  const std::string port = std::to_string(hub.server.port());
  hub.server.stop();
  // An unreachable Hub makes the command fail with the client's text, where the other unsuccessful
  // outcomes answer "ok false".
  const std::string text = "error sending request for url (http://127.0.0.1:" + port + kChallenge + ")";
  EXPECT_EQ(announce(window, hub.paths), "error " + text);
  EXPECT_EQ(hub.log(), std::vector<std::string>{"sign-in-wait: Desktop sign-in wait: the Hub couldn't be reached (" +
                                                text + ")."});
}

TEST(SignInWait, ProxiesOfTheEnvironmentAreNeverUsed) {
  Hub hub(answer(200, nonce_body("0123456789abcdef")), answer(204, ""));
  // Once stopped, this server leaves an address where nothing listens. A request sent through it
  // as a proxy would fail, so "ok true" means the proxy was passed by.
  HttpServer dead;
  const std::string proxy = dead.origin();
  dead.stop();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) hub.sandbox.set_env(name, proxy);
  // An exception for loopback in these variables would bypass the proxy anyway, and the test would
  // then pass without proving anything.
  hub.sandbox.set_env("no_proxy", std::nullopt);
  hub.sandbox.set_env("NO_PROXY", std::nullopt);
  EXPECT_EQ(announce(hub.window(), hub.paths), "ok true");
}

TEST(SignInWait, TheKeyComesFromTheRootFolderTheEnvironmentFileNames) {
  Hub hub(answer(200, nonce_body("0123456789abcdef")), answer(204, ""));
  const fs::path root = hub.sandbox.root() / "elsewhere";
  // The port is written again because the whole file is replaced. The blanks around the folder
  // must be trimmed, and the data folder still holds kKey, so falling back to it would show as
  // `accepted`.
  write_text(hub.paths.env_file,
             "API_PORT=" + std::to_string(hub.server.port()) + "\nROOT_FOLDER_HOST= " + root.string() + " \n");
  EXPECT_EQ(sign_in_wait_handshake(hub.window(), hub.paths).kind, SignInWaitOutcome::Kind::no_host_local_key);
  // The key is looked up before the challenge is asked for, so without one the Hub hears nothing.
  EXPECT_TRUE(hub.server.requests().empty());

  write_text(root / "state" / "settings.json", R"({"hubLocalKey":"other key"})");
  EXPECT_EQ(sign_in_wait_handshake(hub.window(), hub.paths).kind, SignInWaitOutcome::Kind::accepted);
  // The call without a key sent no request, so index 0 is the challenge and index 1 the proof.
  EXPECT_EQ(hub.server.requests().at(1).header("x-qz-hub-desktop-proof"),
            python_hmac_sha256_hex("other key", std::string(SIGN_IN_WAIT_TAG) + "0123456789abcdef"));
}

TEST(SignInWait, ReadsOnlyANonBlankStringKey) {
  const struct {
    // No value means that no file is written, which is a different case from an empty file.
    std::optional<std::string> file;
    std::optional<std::string> key;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"{\"hubLocalKey\": \"secret-in-broken-json\"", std::nullopt},
      {R"(["hubLocalKey"])", std::nullopt},
      {R"({"other":"k"})", std::nullopt},
      {R"({"hubLocalKey":12})", std::nullopt},
      {R"({"hubLocalKey":null})", std::nullopt},
      {R"({"hubLocalKey":" \u3000\t "})", std::nullopt},
      {R"({"hubLocalKey":" k e y\n"})", "k e y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    // A fresh sandbox for each case keeps the file of the case before from standing in for a
    // missing one.
    Sandbox sandbox;
    if (c.file) write_text(sandbox.root() / "state" / "settings.json", *c.file);
    EXPECT_EQ(read_host_local_key(sandbox.root()), c.key);
  }

  // A file that does not parse is only "no key": its text reaches no log.
  Hub hub(answer(200, nonce_body("0123456789abcdef")), answer(204, ""));
  write_text(hub.sandbox.data_dir() / "state" / "settings.json", "{\"hubLocalKey\": \"secret-in-broken-json\"");
  EXPECT_EQ(announce(hub.window(), hub.paths), "ok false");
  EXPECT_EQ(hub.log(),
            std::vector<std::string>{
                "sign-in-wait: Desktop sign-in wait: not sent, state/settings.json has no host-local key yet."});
}

TEST(SignInWait, LogsOnlyChangesOfOutcome) {
  // No request is made here; the Hub is needed for the sandbox whose log is read.
  Hub hub(answer(200, nonce_body("0123456789abcdef")), answer(204, ""));
  using K = SignInWaitOutcome::Kind;
  // Eight calls give six lines: the two exact repeats are dropped, while a new status (404, then
  // 503) or a new text ("a", then "b") counts as a change. The last `accepted` is logged again
  // because only the outcome just before it is compared.
  for (const SignInWaitOutcome& o : std::vector<SignInWaitOutcome>{
           {K::accepted, "", 0},
           {K::accepted, "", 0},
           {K::no_challenge, "", 404},
           {K::no_challenge, "", 404},
           {K::no_challenge, "", 503},
           {K::unreachable, "a", 0},
           {K::unreachable, "b", 0},
           {K::accepted, "", 0},
       }) {
    log_sign_in_wait_outcome(o);
  }
  const std::string p = "sign-in-wait: Desktop sign-in wait: ";
  EXPECT_EQ(hub.log(), (std::vector<std::string>{
                           p + "the Hub took it, so a loopback browser sign-in hands off here.",
                           p + "the Hub gave no challenge (HTTP 404).",
                           p + "the Hub gave no challenge (HTTP 503).",
                           p + "the Hub couldn't be reached (a).",
                           p + "the Hub couldn't be reached (b).",
                           p + "the Hub took it, so a loopback browser sign-in hands off here.",
                       }));
  // The whole log never holds the key.
  EXPECT_EQ(test::read_text(desktop_log_path(hub.sandbox.data_dir())).find(kKey), std::string::npos);
}

TEST(SignInWait, ProofIsTheStandardHmacOverTagAndNonce) {
  // RFC 4231 test cases 1, 2, 6 and 7; 6 and 7 take keys longer than a block.
  const struct {
    std::string key;
    std::string message;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.mac);

  // At 100 bytes the key exceeds SHA-256's 64-byte block, so it is hashed first here too.
  const std::string long_key(100, 'k');
  EXPECT_EQ(sign_in_wait_proof(long_key, "00ff00ff00ff00ffAB"),
            python_hmac_sha256_hex(long_key, std::string(SIGN_IN_WAIT_TAG) + "00ff00ff00ff00ffAB"));
  // Tag and nonce are joined without a separator, so the nonce starts right after these 16 bytes;
  // a tag of another length would change every proof.
  EXPECT_EQ(SIGN_IN_WAIT_TAG.size(), 16u);
}

}  // namespace
}  // namespace qz
