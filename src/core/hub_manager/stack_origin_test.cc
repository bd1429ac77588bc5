#include "core/hub_manager/stack_origin.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/docker/docker_engine.h"
#include "core/hub_manager/app_containers.h"
#include "core/hub_manager/auto_start.h"
#include "core/hub_manager/compose_repair.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/hub_stop.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/password_sync.h"
#include "core/hub_manager/start_state.h"
#include "core/hub_manager/tunnel_token.h"
#include "core/log/logging.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/fake_docker/healthy_stack.h"

namespace qz {
namespace {

using Args = std::vector<std::string>;
using test::FakeReply;

const std::string kEngine = "unix:///fake/origin.sock";
const std::string kOther = "/home/someone-else/.local/share/quorvel-hub";
const std::string kWorkingDir = "com.docker.compose.project.working_dir";
const std::string kConfigFiles = "com.docker.compose.project.config_files";
const Args kOrigin = {
    "ps",
    "-a",
    "--filter",
    "label=com.docker.compose.project=qz-hub",
    "--format",
    "[{{json .Names}},{{json (.Label \"" + kWorkingDir + "\")}},{{json (.Label \"" + kConfigFiles + "\")}}]"};
const Args kListApps = {"ps", "-q", "--filter", "label=qz-hub.managed=true", "--filter", "label=qz-hub.appurn"};
const Args kListLegacyApps = {
    "ps", "-q", "--filter", "label=qz-os-hub.managed=true", "--filter", "label=qz-os-hub.appurn"};

// A stack that starts cleanly, with one running app container beside it.
struct OriginTest : test::DockerSandbox {
  fs::path data = sb.data_dir();
  fs::path compose = data / "docker-compose.yml";
  fs::path env = data / ".env.dev";
  OriginTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    sb.set_env("QZ_HUB_STACK_DEV", std::nullopt);
    test::script_healthy_stack(docker, kEngine);
    test::write_text(compose, "services: {}\n");
    waits().readiness_poll = Millis{1};
    waits().compose_retry_unit = Millis{1};
    docker.answer(kListApps, {FakeReply{.stdout_text = "app1\n"}});
    docker.answer(kListLegacyApps, {FakeReply{}});
    docker.answer_prefix({"stop"}, {FakeReply{}});
  }
  ~OriginTest() { CONFIG_CHANGE_APPLYING.store(false); }
  // Every container of the stack labelled; "@" stands for this data folder.
  void label_stack(const std::map<std::string, std::string>& labels) {
    docker.edit([&](nlohmann::json& state) {
      for (nlohmann::json& container : state["engines"][kEngine]["containers"]) {
        for (const auto& [key, value] : labels) {
          std::string v = value;
          if (const std::size_t at = v.find('@'); at != std::string::npos) v.replace(at, 1, data.string());
          container["labels"][key] = v;
        }
      }
    });
  }
  Args stack_compose(const Args& verb) const {
    Args args{"compose", "--env-file", env.string(), "--project-name", "qz-hub", "-f", compose.string()};
    args.insert(args.end(), verb.begin(), verb.end());
    return args;
  }
  // The calls that change something of the stack or of the apps beside it.
  std::vector<std::string> acting_calls() const {
    std::vector<std::string> found;
    for (const test::FakeDockerCall& c : docker.calls()) {
      const bool compose_call = c.starts_with({"compose", "--env-file"});
      const bool acts = compose_call || c.starts_with({"stop"}) || c.starts_with({"rm"}) ||
                        c.starts_with({"restart"}) || c.starts_with({"unpause"}) || c.starts_with({"start"}) ||
                        c.starts_with({"volume", "rm"}) || c.starts_with({"exec"});
      if (!acts) continue;
      std::string line;
      for (const std::string& a : c.argv) line += (line.empty() ? "" : " ") + a;
      found.push_back(line);
    }
    return found;
  }
};

// What a path did: its outcome as text, and whether it did its work.
struct Outcome {
  std::string text;
  bool acted;
};

const std::string kStopRefusal =
    "Hub stack on this Docker engine was made from another data folder (" + kOther +
    "), perhaps by another user of this computer. Hub will not stop it or remove its containers and volumes; it can "
    "be stopped where it was started.";
const std::string kAppsRefusal =
    "Hub stack on this Docker engine was made from another data folder (" + kOther +
    "), perhaps by another user of this computer. Hub will not stop the app containers that run beside it; they can "
    "be stopped where it was started.";
const std::string kStartRefusal =
    "Hub stack on Docker at " + kEngine + " (" + kEngine + ") was made from another data folder (" + kOther +
    "), perhaps by another user of this computer. Hub will not start beside it or take over its containers and "
    "database. Stop that stack where it was started, or set QZ_HUB_DOCKER_HOST to another engine.";
const std::string kCleanupSkipped =
    "hub.cleanup: Stale container cleanup skipped. Hub stack on this Docker engine was made from another data folder "
    "(" +
    kOther + "), perhaps by another user of this computer. Its containers and volumes are left as they are.";

std::string text_of(const Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error(); }

// Every path that acts on the stack's containers or on the apps beside it,
// with what it answers when it acts and when it refuses.
struct Path {
  const char* name;
  std::function<Outcome(OriginTest&)> run;
  std::string refused;  // its outcome beside another data folder's stack
};

const std::vector<Path>& paths() {
  static const std::vector<Path> all = {
      {"the user's stop",
       [](OriginTest& t) {
         const Result<std::string> r = stop_hub(t.compose, t.env);
         return Outcome{text_of(r), r && t.docker.count(t.stack_compose({"down", "--remove-orphans"})) == 1};
       },
       "error: " + with_view_logs_hint(kStopRefusal)},
      {"the stop before an update",
       [](OriginTest& t) {
         const Result<std::string> r = stop_hub_for_update(t.compose, t.env);
         return Outcome{text_of(r), r && t.docker.count(t.stack_compose({"down", "--remove-orphans"})) == 1};
       },
       "error: " + kStopRefusal},
      {"the user's restart",
       [](OriginTest& t) {
         const Result<std::string> r = restart_hub_blocking(t.compose, t.env, t.data);
         return Outcome{text_of(r), r && t.docker.count(t.stack_compose({"down", "--remove-orphans"})) == 1};
       },
       "error: " + with_view_logs_hint(kStartRefusal)},
      {"the clean-up before a start",
       [](OriginTest& t) {
         const Status r = cleanup_stale_containers(t.compose, t.env, t.data);
         const std::vector<std::string> log = test::log_entries(t.data);
         const bool skipped = std::find(log.begin(), log.end(), kCleanupSkipped) != log.end();
         return Outcome{r ? (skipped ? "ok: skipped" : "ok") : "error: " + r.error(),
                        r && t.docker.count(t.stack_compose({"down", "--remove-orphans"})) == 1};
       },
       "ok: skipped"},
      {"the stop of the apps",
       [](OriginTest& t) {
         const Result<std::optional<std::string>> r = stop_app_containers(t.data, t.compose);
         const std::string text = !r ? "error: " + r.error() : "ok: " + r->value_or("");
         return Outcome{text, r && t.docker.count({"stop", "app1"}) == 1 &&
                                  test::read_text(t.data / APPS_STOPPED_MARKER) == "app1\n"};
       },
       "error: " + kAppsRefusal},
      {"the clearing of the tunnel token",
       [](OriginTest& t) {
         const TunnelTokenClearing r = clear_tunnel_token(HubPaths{t.data, t.compose, t.env});
         return Outcome{r.text, r.all_succeeded && t.docker.count(t.stack_compose({"down", "--remove-orphans"})) == 1 &&
                                    t.docker.count({"stop", "app1"}) == 1};
       },
       "Clear tunnel token stopped partway.\nCould not stop the Hub: " + with_view_logs_hint(kStopRefusal) +
           "\nCould not stop installed apps: " + kAppsRefusal},
  };
  return all;
}

// Two users of one computer share one engine, and the stack there may have
// been made from the other's data folder under the same names. No stop,
// restart, clean-up or stop of the apps acts on such a stack: each refuses
// (the clean-up skips, logged) naming that folder, and no compose call,
// removal or stop reaches the engine. A stack of this data folder, one whose
// containers carry no folder labels (an older Compose), one the engine
// cannot be asked about (the listing fails or runs past its bound: nothing
// is proven) and the development stack are acted on as before.
TEST(StackOrigin, NoPathActsOnTheStackOfAnotherDataFolder) {
  const std::map<std::string, std::string> other = {{kWorkingDir, kOther},
                                                    {kConfigFiles, kOther + "/docker-compose.prod.yml"}};
  const struct {
    const char* why;
    std::map<std::string, std::string> labels;
    std::optional<FakeReply> listing;  // none: the engine answers from its containers
    bool stack_dev;
    bool refused;
  } cases[] = {
      {"this data folder's stack", {{kWorkingDir, "@"}, {kConfigFiles, "@/docker-compose.yml"}}, {}, false, false},
      {"another data folder's stack", other, {}, false, true},
      {"only its compose files name the other folder",
       {{kConfigFiles, kOther + "/docker-compose.prod.yml"}},
       {},
       false,
       true},
      {"no folder labels (an older Compose)", {}, {}, false, false},
      {"the listing fails", other,
       FakeReply{.stderr_text = "error during connect: Get \"http://docker/v1.47/containers/json\": i/o timeout\n",
                 .exit = 1},
       false, false},
      {"the listing never answers", other, FakeReply{.hold_until = "/nonexistent/never"}, false, false},
      {"the development stack", other, {}, true, false},
  };
  for (const Path& path : paths()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.why);
      OriginTest t;
      waits().docker_probe_limit = Millis{1000};
      if (c.stack_dev) t.sb.set_env("QZ_HUB_STACK_DEV", "1");
      t.label_stack(c.labels);
      if (c.listing) t.docker.answer(kOrigin, {*c.listing}, {.before_earlier = true});
      const Outcome outcome = path.run(t);
      if (!c.refused) {
        EXPECT_TRUE(outcome.acted) << outcome.text;
        continue;
      }
      EXPECT_EQ(outcome.text, path.refused);
      EXPECT_FALSE(outcome.acted);
      EXPECT_EQ(t.acting_calls(), std::vector<std::string>{}) << "nothing of that stack is touched";
      EXPECT_FALSE(fs::exists(t.data / APPS_STOPPED_MARKER)) << "no app of that Hub is recorded as ours";
      // A stop that did nothing records no wish: the marker would hold this
      // folder's own Hub down at its next automatic start.
      EXPECT_FALSE(fs::exists(t.data / USER_STOPPED_MARKER)) << "no stop of ours is recorded";
    }
  }
}

// A label's value is any text a path may hold. Tabs, line feeds, commas
// and quotes in another folder's labels never make its stack look like
// ours, nor do they in our own folder's name make ours look like another's:
// the labels are read whole. A listing line that cannot be read is not
// taken for ours.
TEST(StackOrigin, LabelsAreReadWholeWhateverThePathsHold) {
  const struct {
    const char* why;
    std::string suffix;  // appended to the test's data folder ("@" in the labels), made on disk
    std::map<std::string, std::string> labels;
    std::optional<std::string> listing;  // replaces the engine's answer
    std::optional<std::string> foreign;
  } cases[] = {
      {"a tab in another folder's working folder", "", {{kWorkingDir, "/home/b/hub\t@"}}, {}, "/home/b/hub\t@"},
      {"a line feed in another folder's working folder", "", {{kWorkingDir, "/home/b/hub\n@"}}, {}, "/home/b/hub\n@"},
      {"a tab in another folder's compose files",
       "",
       {{kConfigFiles, "/home/b/hub\t@/docker-compose.yml"}},
       {},
       "/home/b/hub\t@"},
      {"a line feed in another folder's compose files",
       "",
       {{kConfigFiles, "/home/b/hub\n@/docker-compose.yml"}},
       {},
       "/home/b/hub\n@"},
      {"quotes in another folder's working folder", "", {{kWorkingDir, "/home/b/\"hub\"'s"}}, {}, "/home/b/\"hub\"'s"},
      {"another folder whose compose files begin with ours",
       "",
       {{kConfigFiles, "@/docker-compose.yml,/home/b/x/docker-compose.yml"}},
       {},
       "@/docker-compose.yml,/home/b/x"},
      {"our folder holding a comma, only the compose files set",
       "/hub,1",
       {{kConfigFiles, "@/docker-compose.yml"}},
       {},
       std::nullopt},
      {"our folder holding a comma, a tab, a line feed and quotes",
       "/a,b\tc\nd\"e'f",
       {{kWorkingDir, "@"}, {kConfigFiles, "@/docker-compose.yml"}},
       {},
       std::nullopt},
      {"a listing line that is not the format's",
       "",
       {},
       "qz-hub\t@\t@/docker-compose.yml\n",
       "its labels could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OriginTest t;
    const fs::path data = c.suffix.empty() ? t.data : t.data / c.suffix.substr(1);
    if (!c.suffix.empty()) fs::create_directories(data);
    const fs::path compose = data / "docker-compose.yml";
    const auto ours = [&](std::string v) {
      for (std::size_t at = v.find('@'); at != std::string::npos; at = v.find('@', at + data.string().size()))
        v.replace(at, 1, data.string());
      return v;
    };
    std::map<std::string, std::string> labels;
    for (const auto& [key, value] : c.labels) labels[key] = ours(value);
    t.docker.edit([&](nlohmann::json& state) {
      for (nlohmann::json& container : state["engines"][kEngine]["containers"]) container["labels"] = labels;
    });
    if (c.listing) t.docker.answer(kOrigin, {FakeReply{.stdout_text = ours(*c.listing)}}, {.before_earlier = true});
    const std::optional<std::string> foreign = foreign_stack_folder(compose);
    EXPECT_EQ(foreign, c.foreign ? std::optional(ours(*c.foreign)) : std::nullopt);
  }
}

// Once another user's stack is stopped, its containers are gone and its
// named volumes stay, holding its database. The marks written into them
// say whose it is: a start beside another data folder's (or beside a mark
// that cannot be read) refuses with the sentence it gives for a running
// stack of another folder's, before any compose call, container or
// re-keying; one beside this folder's own or unmarked volumes (made before
// marks were written) starts, and marks the unmarked ones as this folder's
// once the database has accepted this folder's password.
TEST(StackOrigin, AStartBesideAnotherDataFoldersVolumesRefuses) {
  const Args kReadMarks = {"run", "--rm", "--network", "none", "--entrypoint", "sh"};
  const auto mark_of = [](const std::string& folder) { return nlohmann::json{{"data_folder", folder}}.dump(); };
  const struct {
    const char* why;
    std::string mark;  // "@": this data folder
    bool refused;
    std::string named;
  } cases[] = {
      {"marked as another data folder's", mark_of(kOther), true, kOther},
      {"a mark that cannot be read", "{\"data_folder\": 7}", true, "its volumes' mark could not be read"},
      {"marked as this data folder's", mark_of("@"), false, ""},
      {"no mark (made before marks were written)", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OriginTest t;
    // The stack's containers carry no folder labels: only the volumes tell.
    t.docker.add_volume(kEngine, "qz_hub_pgdata");
    std::string mark = c.mark;
    if (const std::size_t at = mark.find('@'); at != std::string::npos) {
      mark = mark_of(t.data.string());
    }
    t.docker.answer_prefix(kReadMarks, {FakeReply{.stdout_text = "qz_hub_pgdata\t" + mark + "\n"}});
    const Result<std::string> started = start_hub(t.compose, t.env, t.data);
    if (c.refused) {
      const std::string refusal = "Hub stack on Docker at " + kEngine + " (" + kEngine +
                                  ") was made from another data folder (" + c.named +
                                  "), perhaps by another user of this computer. Hub will not start beside it or "
                                  "take over its containers and database. Stop that stack where it was started, or "
                                  "set QZ_HUB_DOCKER_HOST to another engine.";
      EXPECT_EQ(text_of(started), "error: " + with_view_logs_hint(refusal));
      EXPECT_EQ(t.acting_calls(), std::vector<std::string>{}) << "nothing of that stack is touched";
      EXPECT_EQ(t.docker.count(Args{"run", "--rm", "--network", "none", "--entrypoint", "sh", "-e", "QZ_MARK"}), 0u)
          << "nothing is marked";
      continue;
    }
    EXPECT_TRUE(started.ok()) << started.error();
    // The database accepted this folder's password: the volumes are marked.
    bool marked = false;
    for (const test::FakeDockerCall& call : t.docker.calls()) {
      if (!call.starts_with({"run", "--rm", "--network", "none", "--entrypoint", "sh", "-e", "QZ_MARK"})) continue;
      marked = true;
      ASSERT_TRUE(call.passed_env.contains("QZ_MARK"));
      EXPECT_EQ(call.passed_env.at("QZ_MARK"), std::optional(mark_of(t.data.string())));
    }
    EXPECT_TRUE(marked);
  }
}

// The role is never re-keyed in a database marked as another data folder's,
// however the start reached it: the password it holds is the other user's.
TEST(StackOrigin, NoPasswordIsSyncedIntoAnotherDataFoldersDatabase) {
  OriginTest t;
  t.docker.add_volume(kEngine, "qz_hub_pgdata");
  test::write_text(t.env, "POSTGRES_PASSWORD=mine\n");
  t.docker.answer_prefix(
      {"exec", "-e", "PGPASSWORD", "qz-hub-db", "bash", "-lc"},
      {FakeReply{.stderr_text = "FATAL:  password authentication failed for user \"quorvel\"\n", .exit = 2}},
      {.before_earlier = true});
  t.docker.answer_prefix({"run", "--rm", "--network", "none", "--entrypoint", "sh"},
                         {FakeReply{.stdout_text = "qz_hub_pgdata\t{\"data_folder\":\"" + kOther + "\"}\n"}});
  ASSERT_TRUE(select_docker_engine(t.data).ok());
  const Status synced = sync_postgres_password(t.env, t.data);
  ASSERT_FALSE(synced.ok());
  EXPECT_NE(synced.error().find("was made from another data folder (" + kOther + ")"), std::string::npos)
      << synced.error();
  EXPECT_EQ(t.docker.count({"exec", "-e", "PGPASSWORD", "qz-hub-db", "sh", "-c"}), 0u) << "no role was altered";
  const std::vector<std::string> log = test::log_entries(t.data);
  EXPECT_EQ(std::find(log.begin(), log.end(),
                      "hub.start: Postgres TCP auth failed for configured password; syncing role password."),
            log.end());
}

}  // namespace
}  // namespace qz
