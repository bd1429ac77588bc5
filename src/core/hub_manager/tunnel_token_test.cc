/*
 * Drives the clearing of the tunnel token against a fake Docker engine and a temporary data
 * folder. A table of situations calls the clearing step directly and compares its log entries, its
 * result text and the files left on disk, so that a failed step is seen not to hold up the later
 * ones. A second test goes through the confirmation, where a refusal must leave no trace and an
 * acceptance does the work on another thread and answers through a callback.
 */
#include "core/hub_manager/tunnel_token.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub_manager/markers.h"
#include "core/util/files.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using test::FakeReply;
using test::read_text;
using test::write_text;
using Args = std::vector<std::string>;

// The environment variable and the fake engine must both use this address, or the code under test
// would look for a different engine.
const std::string kEngine = "unix:///fake/tunnel.sock";
const std::string kHint = " Open tray \u2192 View Logs for details.";
// The listing is answered by its exact arguments, once for the current labels and once for the
// older qz-os-hub ones, so both queries have to be made just like this.
const Args kListCurrent = {"ps", "-q", "--filter", "label=qz-hub.managed=true", "--filter", "label=qz-hub.appurn"};
const Args kListLegacy = {"ps", "-q", "--filter", "label=qz-os-hub.managed=true", "--filter", "label=qz-os-hub.appurn"};

// The base is built first, so `sb` and `docker` are ready when the constructor body uses them and
// when `paths` is derived from the sandbox's data folder.
struct TunnelTest : DockerSandbox {
  TunnelTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    docker.set_compose_version("2.40.3");
    fs::create_directories(paths.data_dir);
  }
  // The app listings answer what a row set, once the row is arranged (the
  // first matching rule wins).
  void answer_listings() {
    // The reply is copied from `apps_listed` at this moment, so a row that changes the field must
    // do it earlier. The older labels list no apps in any row.
    docker.answer(kListCurrent, {apps_listed});
    docker.answer(kListLegacy, {{}});
  }
  FakeReply apps_listed{};
  HubPaths paths = default_hub_paths(sb.data_dir());
  fs::path tunnel() const { return tunnel_dir(paths.data_dir); }
  fs::path token() const { return tunnel() / "token"; }
  // The older place, inside the data folder; the newer one is in the tunnel folder.
  fs::path legacy_token() const { return paths.data_dir / "tunnel" / "token"; }
  fs::path marker() const { return tunnel() / USER_CLEARED_TOKEN_MARKER; }
  // Only this task's own entries.
  std::vector<std::string> reset_log() const {
    std::vector<std::string> out;
    for (const std::string& entry : test::log_entries(paths.data_dir)) {
      // "tray.reset: " is 12 characters, so the substring is the bare message. Entries the stops
      // write under other names are dropped here.
      if (entry.starts_with("tray.reset: ")) out.push_back(entry.substr(12));
    }
    return out;
  }
};

TEST(TunnelToken, EveryStepRunsAndEachFailureIsALineOfTheResult) {
  const std::string partway = "Clear tunnel token stopped partway.\n";
  const std::string done = "Stopped the Hub and installed apps, and removed the tunnel token.";
  // `log` holds the expected messages in order, the final result text last. `marker` also stands
  // for "the token step finished", since the marker is written only after both token places were
  // dealt with.
  const struct {
    const char* why;
    std::function<void(TunnelTest&)> arrange;
    // {tunnel}, {legacy}, {token} are replaced by the paths.
    std::vector<std::string> log;
    bool all_succeeded;
    bool marker;
  } cases[] = {
      {"no token anywhere",
       [](TunnelTest&) {},
       {"Hub stopped", "No tunnel token to clear at {token}/ (already absent); user-cleared marker written.", done},
       true,
       true},
      {"tokens in both places, newer first",
       [](TunnelTest& t) {
         write_text(t.token(), "secret-new");
         write_text(t.legacy_token(), "secret-old");
       },
       {"Hub stopped", "Tunnel token cleared ({token}, {legacy}) and user-cleared marker written.", done},
       true,
       true},
      {"Docker not running: the stops succeed, the token goes",
       [](TunnelTest& t) {
         // With the engine down both stops count as done, so no apps entry appears and the outcome
         // is still a full success.
         t.docker.set_engine(kEngine, {{"down", true}});
         write_text(t.token(), "secret");
       },
       {"*Docker is not available", "Tunnel token cleared ({token}) and user-cleared marker written.", done},
       true,
       true},
      {"compose down fails, apps fail, the token still goes",
       [](TunnelTest& t) {
         // Both stops fail for different reasons, which shows that each gets its own line in the
         // result and that the token step runs all the same.
         t.docker.set_compose_reply("down", {.stderr_text = "network busy", .exit = 1});
         t.apps_listed = {.stderr_text = "daemon hiccup", .exit = 1};
         write_text(t.token(), "secret");
       },
       {"stop_hub during reset failed: docker compose down failed. network busy" + kHint,
        "Managed app containers cleanup failed: Listing running app containers failed. daemon hiccup",
        "Tunnel token cleared ({token}) and user-cleared marker written.",
        partway + "Could not stop the Hub: docker compose down failed. network busy" + kHint +
            "\nCould not stop installed apps: Listing running app containers failed. daemon hiccup"},
       false,
       true},
      {"apps are stopped and said so",
       [](TunnelTest& t) {
         // The listing names one container and the stop echoes its id, which gives the count of 1
         // and the id in the log.
         t.apps_listed = {.stdout_text = "abc123\n"};
         t.docker.answer_prefix({"stop"}, {{.stdout_text = "abc123\n"}});
       },
       {"Hub stopped", "Stopped 1 running app container(s). abc123",
        "No tunnel token to clear at {token}/ (already absent); user-cleared marker written.", done},
       true,
       true},
      {"a token that cannot be deleted: no marker",
       [](TunnelTest& t) {
         // A folder where the token belongs cannot be unlinked.
         write_text(t.token() / "keep", "x");
         // The newer place is tried first and its failure ends the step, so the loop never comes
         // to this file and the marker is not written. On Linux, unlink on a folder gives EISDIR.
         write_text(t.legacy_token(), "secret-old");
       },
       {"Hub stopped", "Tunnel token cleanup failed: Failed to remove tunnel token at {token}: " + errno_text(EISDIR),
        partway + "Could not remove the tunnel token: Failed to remove tunnel token at {token}: " + errno_text(EISDIR)},
       false,
       false},
      {"a file where the tunnel folder belongs",
       [](TunnelTest& t) { write_text(t.tunnel(), "not a folder"); },
       {"Hub stopped", "*Tunnel token cleanup failed: Failed to create tunnel dir at {tunnel}: ", "*" + partway},
       false,
       false},
      {"a folder where the marker belongs",
       [](TunnelTest& t) { fs::create_directories(t.marker() / "x"); },
       {"Hub stopped", "*Tunnel token cleanup failed: Failed to write tunnel user-cleared marker at {tunnel}/",
        "*" + partway},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TunnelTest t;
    c.arrange(t);
    // Has to stand between arranging and clearing: earlier, a row's `apps_listed` would come too
    // late; later, the listings would have no answer.
    t.answer_listings();
    const TunnelTokenClearing got = clear_tunnel_token(t.paths);

    std::vector<std::string> log = t.reset_log();
    // Stops the test on a different count, as the loop below indexes both lists with the same `i`.
    ASSERT_EQ(log.size(), c.log.size()) << ::testing::PrintToString(log);
    for (std::size_t i = 0; i < log.size(); ++i) {
      std::string want = c.log[i];
      for (const auto& [key, value] : {std::pair<std::string, fs::path>{"{token}", t.token()},
                                       std::pair<std::string, fs::path>{"{legacy}", t.legacy_token()},
                                       std::pair<std::string, fs::path>{"{tunnel}", t.tunnel()}}) {
        // Replaces every occurrence of the key, searching from the start each time; it ends
        // because the paths put in do not contain the key.
        for (std::size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value.string());
      }
      // A leading "*" asks only for the beginning (the system's text follows).
      if (want.starts_with("*")) {
        EXPECT_TRUE(log[i].starts_with(want.substr(1))) << log[i];
      } else {
        EXPECT_EQ(log[i], want);
      }
    }
    // The outcome text is logged as the last act, so the user's dialog and the log must say the
    // same.
    EXPECT_EQ(got.text, log.back());
    EXPECT_EQ(got.all_succeeded, c.all_succeeded);
    // The stop was the user's: neither auto-start nor the watchdog brings
    // the Hub back.
    EXPECT_TRUE(fs::exists(t.paths.data_dir / USER_STOPPED_MARKER));
    // The row with a folder in the marker's place must read as "none", hence the test for a
    // regular file before reading.
    EXPECT_EQ(fs::is_regular_file(t.marker()) ? read_text(t.marker()) : "none", c.marker ? "1" : "none");
    if (c.marker) {
      EXPECT_FALSE(fs::exists(t.token()));
      EXPECT_FALSE(fs::exists(t.legacy_token()));
    }
  }
}

TEST(TunnelToken, OnlyTheConfirmedDialogStartsTheClearing) {
  TunnelTest t;
  t.answer_listings();
  write_text(t.token(), "secret");
  // Refusing must leave the callback uncalled as well; the checks after it see no log entry, no
  // Docker call and an untouched token.
  confirm_tunnel_token_reset(false, t.paths, [](const TunnelTokenClearing&) { ADD_FAILURE() << "cancel ran it"; });
  EXPECT_TRUE(test::log_entries(t.paths.data_dir).empty());
  EXPECT_EQ(t.docker.calls().size(), 0u);
  EXPECT_TRUE(fs::exists(t.token()));

  std::mutex mutex;
  std::optional<TunnelTokenClearing> shown;
  // Called on a runtime worker while the test thread polls, so both sides take the mutex around
  // `shown`.
  confirm_tunnel_token_reset(true, t.paths, [&](const TunnelTokenClearing& outcome) {
    std::lock_guard lock(mutex);
    shown = outcome;
  });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return shown.has_value();
  }));
  // Read without the lock: the callback assigns once, and the wait above has already seen the
  // value.
  EXPECT_TRUE(shown->all_succeeded);
  EXPECT_EQ(shown->text, "Stopped the Hub and installed apps, and removed the tunnel token.");
  // The request is logged before the work is handed to the runtime, so it comes ahead of every
  // entry of the clearing.
  EXPECT_EQ(t.reset_log().front(),
            "Clear tunnel token requested from tray \u2014 stops containers and removes the local tunnel token only. "
            "Use Settings \u2192 Factory reset or `qzhub reset --yes` for a full wipe.");
  EXPECT_FALSE(fs::exists(t.token()));
  EXPECT_EQ(read_text(t.marker()), "1");
}

}  // namespace
}  // namespace qz
