#include "core/hub_manager/stack_origin.h"

#include <chrono>
#include <functional>
#include <map>
#include <thread>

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
#include "core/runtime/runtime.h"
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
  // The mark a volume's root holds, as the mark container sees it.
  void write_mark(const std::string& volume, const std::string& content) {
    fs::create_directories(docker.volume_folder(volume));
    test::write_text(docker.volume_folder(volume) / ".qz-hub-data-folder", content);
  }
  std::optional<std::string> mark_in(const std::string& volume) const {
    const fs::path file = docker.volume_folder(volume) / ".qz-hub-data-folder";
    if (!fs::exists(file)) return std::nullopt;
    return test::read_text(file);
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
      // Only the listing meant to run past its limit is held to a short one:
      // an answer meant to come may be slow on a busy machine.
      const bool never_answers = c.listing && !c.listing->hold_until.empty();
      waits().docker_probe_limit = never_answers ? Millis{1000} : Millis{60'000};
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
      {"a NUL after our folder's name", "", {{kWorkingDir, std::string("@\0/x", 4)}}, {}, "@\\0/x"},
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
  const auto mark_of = [](const std::string& folder) { return nlohmann::json{{"data_folder", folder}}.dump(); };
  const std::string engine = "Docker at " + kEngine + " (" + kEngine + ")";
  const std::string unreadable = "Hub could not tell which data folder made the Hub's volumes on " + engine +
                                 ": the mark in qz_hub_pgdata cannot be read. Hub started nothing, so as not to start "
                                 "on another user's data; the next start tries again.";
  const struct {
    const char* why;
    std::optional<std::string> mark;  // "@": this data folder
    std::optional<std::string> refusal;
  } cases[] = {
      {"marked as another data folder's", mark_of(kOther),
       "The Hub's volumes on " + engine + " (qz_hub_pgdata) hold the data of another data folder (" + kOther +
           "), perhaps another user's of this computer, whose Hub is stopped. Hub will not start on them or take over "
           "that database. That folder's user can start their Hub there; or set QZ_HUB_DOCKER_HOST to another engine; "
           "or remove the volumes (docker volume rm qz_hub_pgdata) to begin afresh, which deletes that data."},
      {"a mark that cannot be read", "{\"data_folder\": 7}", unreadable},
      {"a mark longer than is read", mark_of(kOther + std::string(VOLUME_MARK_LIMIT, 'x')), unreadable},
      {"marked as this data folder's", "@", std::nullopt},
      {"no mark (made before marks were written)", std::nullopt, std::nullopt},
      {"an empty mark (counts as none)", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OriginTest t;
    // The stack's containers carry no folder labels: only the volumes tell.
    t.docker.add_volume(kEngine, "qz_hub_pgdata");
    if (c.mark) t.write_mark("qz_hub_pgdata", *c.mark == "@" ? mark_of(t.data.string()) : *c.mark);
    const Result<std::string> started = start_hub(t.compose, t.env, t.data);
    if (c.refusal) {
      EXPECT_EQ(text_of(started), "error: " + with_view_logs_hint(*c.refusal));
      EXPECT_EQ(t.acting_calls(), std::vector<std::string>{}) << "nothing of that stack is touched";
      EXPECT_EQ(t.docker.count(Args{"run", "--rm", "--network", "none", "--entrypoint", "sh", "-e", "QZ_MARK"}), 0u)
          << "nothing is marked";
      continue;
    }
    EXPECT_TRUE(started.ok()) << started.error();
    // The database accepted this folder's password: the volumes are marked.
    EXPECT_EQ(t.mark_in("qz_hub_pgdata"), mark_of(t.data.string()));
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
  t.write_mark("qz_hub_pgdata", "{\"data_folder\":\"" + kOther + "\"}");
  ASSERT_TRUE(select_docker_engine(t.data).ok());
  const Status synced = sync_postgres_password(t.env, t.data);
  ASSERT_FALSE(synced.ok());
  EXPECT_NE(synced.error().find("hold the data of another data folder (" + kOther + ")"), std::string::npos)
      << synced.error();
  EXPECT_EQ(t.docker.count({"exec", "-e", "PGPASSWORD", "qz-hub-db", "sh", "-c"}), 0u) << "no role was altered";
  const std::vector<std::string> log = test::log_entries(t.data);
  EXPECT_EQ(std::find(log.begin(), log.end(),
                      "hub.start: Postgres TCP auth failed for configured password; syncing role password."),
            log.end());
}

// A volume's mark names its folder whole and as bytes: a folder whose name
// is not UTF-8 reads its own mark as its own; a mark holding a NUL after
// our folder's name is no mark of ours; an empty mark is none and is
// written over; a mark longer than the old 4,096-byte read (a long folder
// name) reads back; one too long to read back is never written.
TEST(StackOrigin, AFoldersOwnMarkReadsBackAsItsOwn) {
  std::string deep = "/srv";
  while (deep.size() < 5000) deep += "/" + std::string(200, 'd');
  std::string too_deep = "/srv";
  while (too_deep.size() < VOLUME_MARK_LIMIT + 100) too_deep += "/" + std::string(200, 'd');
  const struct {
    const char* why;
    std::string folder;                 // the data folder, "@" for the test's own
    std::optional<std::string> before;  // the mark already there, "@" for the data folder's name
    bool written;                       // the marking wrote a mark
    bool ours;                          // the mark then reads as this folder's
  } cases[] = {
      {"a folder whose name is not UTF-8", "@/h\xff\xfe\xc3", std::nullopt, true, true},
      {"an empty mark", "@", "", true, true},
      {"a NUL after our folder's name", "@", "{\"data_folder\":\"@\\u0000/x\"}", false, false},
      {"a folder name of 5,000 bytes", deep, std::nullopt, true, true},
      {"a folder whose mark could not be read back", too_deep, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OriginTest t;
    t.docker.add_volume(kEngine, "qz_hub_pgdata");
    const fs::path folder =
        c.folder.starts_with("@") ? fs::path(t.data.string() + c.folder.substr(1)) : fs::path(c.folder);
    if (c.folder.starts_with("@")) fs::create_directories(folder);
    if (c.before) {
      std::string before = *c.before;
      if (const std::size_t at = before.find('@'); at != std::string::npos) before.replace(at, 1, folder.string());
      t.write_mark("qz_hub_pgdata", before);
    }
    const std::optional<std::string> was = t.mark_in("qz_hub_pgdata");
    const StackVolumeMarks marked = mark_stack_volumes(folder);
    EXPECT_EQ(t.mark_in("qz_hub_pgdata") != was, c.written);
    const StackVolumeMarks read = read_stack_volume_marks(folder);
    ASSERT_TRUE(read.answered);
    EXPECT_EQ(read.is_ours("qz_hub_pgdata"), c.ours);
    if (c.written) {
      EXPECT_TRUE(marked.is_ours("qz_hub_pgdata"));
    }
    if (c.before && !c.written && !c.before->empty()) {
      EXPECT_EQ(read.foreign, std::vector<std::string>{"qz_hub_pgdata"}) << "another folder's, never ours";
    }
  }
}

// A start whose marks cannot be read (the engine never answers the
// throwaway container: its image's pull cut off) goes no further than one
// beside another folder's stack: nothing is created, the sentence says
// why, and the failure is not kept, so the next start tries again.
TEST(StackOrigin, AStartWhoseMarksCannotBeReadCreatesNothing) {
  OriginTest t;
  waits().docker_probe_limit = Millis{500};
  t.docker.add_volume(kEngine, "qz_hub_pgdata");
  t.docker.answer_prefix({"run", "--rm", "--network", "none", "--entrypoint", "sh"},
                         {FakeReply{.hold_until = "/nonexistent/never"}}, {.before_earlier = true});
  const Result<std::string> started = start_hub(t.compose, t.env, t.data);
  EXPECT_EQ(
      text_of(started),
      "error: " + with_view_logs_hint("Hub could not tell which data folder made the Hub's volumes on Docker at " +
                                      kEngine + " (" + kEngine +
                                      "): the engine did not answer when asked for the volumes and their "
                                      "marks. Hub started nothing, so as not to start on another user's data; "
                                      "the next start tries again."));
  EXPECT_EQ(t.acting_calls(), std::vector<std::string>{}) << "no container is made";
  EXPECT_FALSE(fs::exists(t.data / START_FAILED_MARKER)) << "the next start tries again";
}

// A database whose volume carries no mark was made before marks were
// written: its owner is whoever's password it accepts. One that refuses
// this folder's is never re-keyed (the start refuses, naming the volume,
// and takes its own database container off it again); one marked as this
// folder's is (the user changed the environment file).
TEST(StackOrigin, OnlyADatabaseMarkedAsThisFoldersIsReKeyed) {
  const struct {
    const char* why;
    bool marked_ours;
  } cases[] = {{"unmarked", false}, {"marked as this folder's", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OriginTest t;
    waits().postgres_verify_retry = Millis{1};
    t.docker.add_volume(kEngine, "qz_hub_pgdata");
    t.label_stack({{kWorkingDir, "@"}});
    if (c.marked_ours) t.write_mark("qz_hub_pgdata", nlohmann::json{{"data_folder", t.data.string()}}.dump());
    test::write_text(t.env, "POSTGRES_PASSWORD=mine\n");
    t.docker.answer_prefix(
        {"exec", "-e", "PGPASSWORD", "qz-hub-db", "bash", "-lc"},
        {FakeReply{.stderr_text = "FATAL:  password authentication failed for user \"quorvel\"\n", .exit = 2},
         FakeReply{.stdout_text = "1\n"}},
        {.before_earlier = true});
    t.docker.answer_prefix({"exec", "-e", "PGPASSWORD", "qz-hub-db", "sh", "-c"},
                           {FakeReply{.stdout_text = "ALTER ROLE\n"}});
    t.docker.answer({"rm", "-f", "qz-hub-db"}, {FakeReply{.stdout_text = "qz-hub-db\n"}});
    ASSERT_TRUE(select_docker_engine(t.data).ok());
    const Status synced = sync_postgres_password(t.env, t.data);
    const std::size_t altered = t.docker.count({"exec", "-e", "PGPASSWORD", "qz-hub-db", "sh", "-c"});
    if (c.marked_ours) {
      EXPECT_TRUE(synced.ok()) << synced.error();
      EXPECT_EQ(altered, 1u);
      continue;
    }
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(synced.error(),
              with_view_logs_hint("The database volume qz_hub_pgdata on Docker at " + kEngine + " (" + kEngine +
                                  ") refuses this data folder's password. It was made before data folders were "
                                  "marked, so its owner is unknown, and Hub will not change its password: it may hold "
                                  "another user's data. Start the Hub from the data folder whose password it accepts, "
                                  "which marks it as that folder's; or remove the volume (docker volume rm "
                                  "qz_hub_pgdata) to begin afresh, which deletes its data."));
    EXPECT_EQ(altered, 0u) << "no role was altered";
    EXPECT_EQ(t.docker.count({"rm", "-f", "qz-hub-db"}), 1u) << "its own container leaves the volume";
    EXPECT_EQ(t.mark_in("qz_hub_pgdata"), std::nullopt);
  }
}

// This folder's own containers, seen holding the stack's volumes, mark them
// as its own before any take-down (the user's stop, the stop before an
// update, the clean-up before a start) and at the hand-over to a running
// stack: the volumes of a stack made before marks were written are its
// folder's before another folder's start can reach them. Containers of no
// folder (an older Compose), or not holding the volume, mark nothing.
TEST(StackOrigin, ThisFoldersContainersMarkTheVolumesTheyHold) {
  const std::vector<std::pair<const char*, std::function<void(OriginTest&)>>> takers = {
      {"the user's stop", [](OriginTest& t) { (void)stop_hub(t.compose, t.env); }},
      {"the stop before an update", [](OriginTest& t) { (void)stop_hub_for_update(t.compose, t.env); }},
      {"the clean-up before a start", [](OriginTest& t) { (void)cleanup_stale_containers(t.compose, t.env, t.data); }},
      {"the hand-over to a running stack",
       [](OriginTest& t) {
         runtime::Runtime rt;
         mark_volumes_this_folder_holds_soon(HubPaths{t.data, t.compose, t.env}, rt);
         // Off the caller: its mark comes once the job has run.
         for (int i = 0; i < 6000 && !t.mark_in("qz_hub_pgdata"); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
       }},
  };
  const struct {
    const char* why;
    std::map<std::string, std::string> labels;
    std::string mounts;
    bool marked;
  } cases[] = {
      {"this folder's database holds the volume", {{kWorkingDir, "@"}}, "qz_hub_pgdata", true},
      {"no folder labels", {}, "qz_hub_pgdata", false},
      {"no container holds it", {{kWorkingDir, "@"}}, "", false},
  };
  bool handed_over = false;
  for (const auto& [name, take] : takers) {
    for (const auto& c : cases) {
      // The hand-over marks once in a process, at its first answer.
      if (std::string(name) == "the hand-over to a running stack" && (handed_over || !c.marked)) continue;
      SCOPED_TRACE(std::string(name) + ", " + c.why);
      OriginTest t;
      t.docker.add_volume(kEngine, "qz_hub_pgdata");
      t.label_stack(c.labels);
      t.docker.edit([&](nlohmann::json& state) {
        for (nlohmann::json& container : state["engines"][kEngine]["containers"])
          if (container["name"] == "qz-hub-db") container["mounts"] = c.mounts;
      });
      take(t);
      EXPECT_EQ(t.mark_in("qz_hub_pgdata"),
                c.marked ? std::optional(nlohmann::json{{"data_folder", t.data.string()}}.dump()) : std::nullopt);
      if (std::string(name) == "the hand-over to a running stack") handed_over = true;
    }
  }
}

}  // namespace
}  // namespace qz
