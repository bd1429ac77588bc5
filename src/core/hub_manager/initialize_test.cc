/*
 * Runs the launch preparation in sandboxes whose container engine is down and judges it by what it
 * leaves behind: file contents, modes, inodes, markers and the log. The launch tests build a fresh
 * InitTest, seed files under its data folder, call initialize_hub and read the results back; a
 * further call in the same sandbox plays the next start of the program. For interrupted writes a
 * forked child is killed just before its rename, after which the parent checks the surviving file
 * and launches again to see the leftover removed.
 */
#include "core/hub_manager/initialize.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/hub_manager/compose_template.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/traefik_files.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::mode_of;

using test::DockerSandbox;
using test::read_text;
using test::write_text;

const std::string kEngine = "unix:///fake/docker.sock";

// A sandbox HOME with Docker down.
struct InitTest : DockerSandbox {
  // Filled in the constructor body, once the sandbox base exists, so that hub_data_dir() is asked
  // with the sandbox HOME in place.
  fs::path data;
  InitTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    docker.set_engine(kEngine, {{"down", true}});
    data = hub_data_dir();
  }
  // Reads the whole log from its beginning. Entries of earlier launches in the same sandbox are
  // still in it, so a match does not by itself say which launch wrote the line.
  std::string log() const { return read_text(data / "logs/desktop.log"); }
};

TEST(InitializeHub, FirstLaunchWithDockerDown) {
  InitTest t;
  ::umask(022);
  // Under umask 022 a file created with ordinary permissions would end up 0644, so the 0600 checks
  // below prove that the narrower mode was asked for.
  auto r = initialize_hub(t.sb.root() / "no-resources");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->data_dir, t.data);
  EXPECT_EQ(r->compose_file, t.data / "docker-compose.prod.yml");
  EXPECT_EQ(r->env_file, t.data / ".env.dev");
  // On a first launch the router's files are all new, which counts as a change and therefore also
  // leaves the recreate marker checked below. Nothing stood in their way, so no conflict is
  // reported.
  EXPECT_TRUE(r->traefik_changed);
  EXPECT_FALSE(r->traefik_repaired_conflicts);
  for (const std::string& f : DATA_SUBFOLDERS) EXPECT_TRUE(fs::is_directory(t.data / f)) << f;
  // This folder is a sibling of the data folder and is not listed in DATA_SUBFOLDERS, so the loop
  // above does not cover it.
  EXPECT_TRUE(fs::is_directory(t.data.parent_path() / "tunnel"));
  EXPECT_EQ(read_text(r->compose_file), EMBEDDED_COMPOSE_TEMPLATE);
  EXPECT_EQ(mode_of(t.data / ".env.dev"), 0600u);
  EXPECT_EQ(mode_of(t.data / ".env"), 0600u);
  EXPECT_NE(read_text(t.data / ".env.dev").find("ROOT_FOLDER_HOST="), std::string::npos);
  EXPECT_EQ(read_text(t.data / ".docker/config.json"), "{}\n");
  EXPECT_EQ(mode_of(t.data / ".docker/config.json"), 0600u);
  EXPECT_EQ(mode_of(t.data / "state/traefik/acme_storage.json"), 0600u);
  EXPECT_TRUE(fs::is_regular_file(t.data / "state/traefik/config/traefik.yml"));
  EXPECT_TRUE(traefik_recreate_required(t.data));
  EXPECT_EQ(read_text(t.data / "state/settings.json"), "{}");

  const std::string log = t.log();
  EXPECT_NE(log.find("initialize: Initializing desktop resources from " + (t.sb.root() / "no-resources").string()),
            std::string::npos);
  // The report is logged as one entry of several lines. A candidate line has two leading spaces in
  // the report and six in the log, because continuation lines are indented by four more.
  EXPECT_NE(log.find("initialize: initialize_hub: resource_dir = \"" + (t.sb.root() / "no-resources").string() +
                     "\"\n      candidate[0]: \""),
            std::string::npos)
      << log;
  // Counts one line for each of the six candidate paths. The newline right after "false" matters:
  // an existing but unusable candidate would print true and a note there. Moving `at` on by one
  // keeps the search from finding the same match again.
  std::size_t falses = 0;
  for (std::size_t at = 0; (at = log.find(" exists=false\n", at)) != std::string::npos; ++at) ++falses;
  EXPECT_EQ(falses, 6u);
  for (const char* line :
       {"      -> WARNING: no compose file found in any candidate path; writing embedded fallback\n",
        "      -> wrote embedded fallback compose to data_dir\n", "      docker-config: .docker/config.json ready\n",
        "      traefik preflight: changed=true repaired_conflicting_paths=false recreate_pending=true\n",
        "initialize: No docker-compose.prod.yml resource was found in any candidate path; wrote the "
        "embedded fallback compose instead.\n",
        "initialize: Skipping Docker-based bind-mount writability probes until Docker is ready."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Only the end of the path is matched, as display_path decides how the rest is written.
  EXPECT_NE(log.find("/.env.dev changed: true\n"), std::string::npos);
}

// Separates what a repeated launch restores from what it leaves alone. The compose file is put
// back whatever the user wrote into it, while host port lines in .env.dev survive and unchanged
// router files ask for no recreation.
TEST(InitializeHub, SecondLaunchRewritesOnlyWhatItAlwaysRewrites) {
  InitTest t;
  ASSERT_TRUE(initialize_hub(t.sb.root()).ok());
  const std::string env = read_text(t.data / ".env.dev");
  // The user edited the compose file and chose a host port; the router was
  // recreated since (marker cleared).
  write_text(t.data / "docker-compose.prod.yml", "# edited\n");
  write_text(t.data / ".env.dev", env + "HTTP_PORT=8081\n");
  // The first launch left the marker set. Unless it is cleared here, finding it absent later could
  // not show that the second launch did not set it.
  ASSERT_TRUE(clear_traefik_recreate_required(t.data).ok());
  t.log();
  auto r = initialize_hub(t.sb.root());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->traefik_changed);
  EXPECT_FALSE(traefik_recreate_required(t.data));
  EXPECT_EQ(read_text(t.data / "docker-compose.prod.yml"), EMBEDDED_COMPOSE_TEMPLATE);
  // The port line survives after the fresh content.
  EXPECT_EQ(read_text(t.data / ".env.dev"), env + "HTTP_PORT=8081\n");
  // The mirror holds the generated content only: the port line kept in .env.dev is not carried
  // over to it.
  EXPECT_EQ(read_text(t.data / ".env"), env);
  // The first launch logged true for this file, so a false can only come from the second one.
  EXPECT_NE(t.log().find("/.env.dev changed: false\n"), std::string::npos) << t.log();

  // Lines that only look like port lines are not kept.
  write_text(t.data / ".env.dev", env + "  HTTPS_PORT=8443\nTRAEFIK_DASHBOARD_PORT\nHTTP_PORT=8081\n");
  // Of the three added lines only HTTP_PORT=8081 is kept. The HTTPS_PORT line is indented, and
  // TRAEFIK_DASHBOARD_PORT has no equals sign or value.
  ASSERT_TRUE(initialize_hub(t.sb.root()).ok());
  EXPECT_EQ(read_text(t.data / ".env.dev"), env + "HTTP_PORT=8081\n");
  EXPECT_NE(t.log().find("traefik preflight: changed=false repaired_conflicting_paths=false recreate_pending=false"),
            std::string::npos);
}

// Tells a replaced file from one left in place: renaming a new file over a path gives that path
// another inode, even when the bytes are equal.
ino_t inode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The Hub container mounts .env.dev by itself, and a single-file mount keeps
// the inode it was given: a launch that changes nothing must not replace it.
TEST(InitializeHub, EnvFilesAreReplacedOnlyWhenTheirBytesChange) {
  InitTest t;
  ASSERT_TRUE(initialize_hub(t.sb.root()).ok());
  const fs::path env = t.data / ".env.dev";
  const fs::path mirror = t.data / ".env";
  write_text(env, read_text(env) + "HTTP_PORT=8081\n");  // a port line alone changes nothing
  // Both inodes are taken after the port line was written, so that the test's own write cannot be
  // mistaken for one by the launch.
  const ino_t env_inode = inode_of(env);
  const ino_t mirror_inode = inode_of(mirror);
  ASSERT_TRUE(initialize_hub(t.sb.root()).ok());
  EXPECT_EQ(inode_of(env), env_inode);
  EXPECT_EQ(inode_of(mirror), mirror_inode);

  // Changed bytes still replace the file whole: a reader that opened it
  // before keeps the old bytes.
  const std::string old = read_text(env);
  write_text(env, "STRAY=1\n" + old);
  // The open descriptor keeps the old file alive after it is renamed over. Its bytes can still be
  // read below, and its inode number cannot be handed to the new file.
  const int fd = ::open(env.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(initialize_hub(t.sb.root()).ok());
  EXPECT_NE(inode_of(env), env_inode);
  EXPECT_EQ(read_text(env), old);
  EXPECT_EQ(mode_of(env), 0600u);
  // "STRAY=1\n" is 8 bytes long, so the old file is old.size() + 8 bytes. Reading that full count
  // with the old bytes shows that it was neither truncated nor rewritten in place.
  std::string before(old.size() + 8, '\0');
  EXPECT_EQ(::pread(fd, before.data(), before.size(), 0), static_cast<ssize_t>(old.size() + 8));
  EXPECT_EQ(before, "STRAY=1\n" + old);
  ::close(fd);
}

TEST(InitializeHub, ShippedComposeFileWinsAndOnlyTheFirstIsCopied) {
  InitTest t;
  const fs::path resources = t.sb.root() / "app";
  write_text(resources / "docker-compose.prod.yml", "# shipped first\n");
  write_text(resources / "resources/docker-compose.prod.yml", "# shipped second\n");
  ASSERT_TRUE(initialize_hub(resources).ok());
  EXPECT_EQ(read_text(t.data / "docker-compose.prod.yml"), "# shipped first\n");
  const std::string log = t.log();
  EXPECT_NE(log.find("      -> using: \"" + (resources / "docker-compose.prod.yml").string() +
                     "\"\n      -> updated in data_dir\n"),
            std::string::npos)
      << log;
  // The second candidate is reported as existing although it is not used, since the report goes
  // through all candidates after the choice is made.
  EXPECT_NE(
      log.find("candidate[1]: \"" + (resources / "resources/docker-compose.prod.yml").string() + "\" exists=true"),
      std::string::npos);
}

// Covers two ways to stop: a folder that cannot be created, which returns at once with a plain
// text, and a later step that goes through logged_failure.
TEST(InitializeHub, FailuresStopWithTheirTexts) {
  {
    InitTest t;
    // A file where user-config belongs: the earlier folders exist, nothing
    // else happens.
    write_text(t.data / "user-config", "x");
    auto r = initialize_hub(t.sb.root());
    ASSERT_FALSE(r.ok());
    // Only the beginning is compared, because the system's own error message follows it.
    EXPECT_EQ(r.error().rfind("Failed to create user-config: ", 0), 0u) << r.error();
    for (const char* f : {"state", "repos", "apps", "logs", "media"}) EXPECT_TRUE(fs::is_directory(t.data / f));
    EXPECT_FALSE(fs::exists(t.data / "app-data"));
    EXPECT_FALSE(fs::exists(t.data / "docker-compose.prod.yml"));
  }
  {
    InitTest t;
    fs::create_directories(t.data / ".docker");
    // The link's target does not exist. Being a symlink is enough for the refusal, wherever it
    // leads.
    fs::create_symlink(t.sb.root() / "elsewhere", t.data / ".docker/config.json");
    auto r = initialize_hub(t.sb.root());
    ASSERT_FALSE(r.ok());
    const std::string text = "Failed to generate .docker/config.json: Refusing to write Docker config at " +
                             (t.data / ".docker/config.json").string() + " because the destination is a symlink";
    // The caller gets the hint about the log added to the text, while the log entry checked next
    // ends right after the text itself.
    EXPECT_EQ(r.error(), text + " Open tray \u2192 View Logs for details.");
    EXPECT_NE(t.log().find("initialize: " + text + "\n"), std::string::npos);
  }
}

// Runs `write` in a child process that is killed once the temporary file
// replacing a file called `name` has its name, just before the rename.
void run_killed_while_replacing(const std::string& name, const std::function<void()>& write) {
  // The hook captures nothing, so it reads the name from static storage. It is set before the
  // fork, which gives the child its own copy.
  static std::string kill_name;
  kill_name = name;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Installed in the child only, so the launches the parent makes afterwards run without it.
    set_atomic_write_hook_for_testing([](AtomicWriteStep step, const fs::path& path) {
      // Writes to files with other names pass through, so a whole launch proceeds normally until
      // it reaches the chosen file.
      if (step == AtomicWriteStep::named && path.filename() == kill_name) ::raise(SIGKILL);
    });
    write();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that finished `write` leaves through _exit(0) and fails here. This catches a case
  // whose write never reached the file or did not go through the atomic path.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name << " was not replaced atomically";
}

// Every file under the data folder whose name starts with `prefix`.
std::vector<std::string> files_starting_with(const fs::path& data, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(fs::relative(e.path(), data).string());
  }
  return out;
}

// Each case kills one write, then checks the file as the kill left it and lets a normal launch
// clean up. For the environment file, the child gets through the folders, the compose file and the
// Docker configuration, and dies before .env.dev first appears, so that file must be absent.
TEST(InitializeHub, AKilledWriteLeavesTheOldFileAndTheNextLaunchRemovesItsTemporary) {
  const struct {
    const char* why;
    const char* file;        // relative to the data folder
    const char* old_text;    // nullptr: absent before the write
    // Kept apart from old_text because the operation may change the file before the killed write:
    // a start first clears the failed-start marker, so "old failure" is gone and no new text has
    // replaced it.
    const char* text_after;  // nullptr: absent after the kill
    void (*write)(const fs::path& data, const fs::path& resources);
  } cases[] = {
      {"the compose file copied at launch", "docker-compose.prod.yml", "# the good one\n", "# the good one\n",
       [](const fs::path&, const fs::path& resources) { (void)initialize_hub(resources); }},
      {"the compose file written from the embedded seed", "docker-compose.prod.yml", "# the good one\n",
       "# the good one\n", [](const fs::path& data, const fs::path&) { (void)initialize_hub(data / "none"); }},
      {"a blank router file being repaired", "state/traefik/config/traefik.yml", " \n", " \n",
       [](const fs::path& data, const fs::path&) { (void)write_traefik_runtime(data); }},
      {"the router's recreate marker", ".traefik-recreate-required", nullptr, nullptr,
       [](const fs::path& data, const fs::path&) { (void)mark_traefik_recreate_required(data); }},
      {"the failed-start marker (cleared when the start began)", ".start-failed", "old failure", nullptr,
       [](const fs::path& data, const fs::path&) {
         (void)start_hub_with(
             [](const fs::path&, const fs::path&, const fs::path&) -> Result<std::string> {
               return make_error("pull: toomanyrequests: Too Many Requests");
             },
             data / "docker-compose.prod.yml", data / ".env.dev", data);
       }},
      {"the environment file", ".env.dev", nullptr, nullptr,
       [](const fs::path&, const fs::path& resources) { (void)initialize_hub(resources); }},
      // Folders written only late in a start, or by the runners: the next
      // launch sweeps them before any writer comes back to them.
      {"a hardware probe file", "state/hardware/host_system.json", "{}\n", "{}\n",
       [](const fs::path& data, const fs::path&) {
         (void)write_file_atomic(data / "state/hardware/host_system.json", "{\"cpu\":1}\n", 0644);
       }},
      {"a runner's process id", "state/inference-runners/vllm.pid", "41", "41",
       [](const fs::path& data, const fs::path&) {
         (void)write_file_atomic(data / "state/inference-runners/vllm.pid", "42", 0644);
       }},
      {"the tunnel folder's marker", "../tunnel/.user-cleared-token", nullptr, nullptr,
       [](const fs::path& data, const fs::path&) {
         (void)write_file_atomic(tunnel_dir(data) / ".user-cleared-token", "1", 0644);
       }},
  };
  for (const auto& c : cases) {
    InitTest t;
    const fs::path resources = t.sb.root() / "app";
    write_text(resources / "docker-compose.prod.yml", "# shipped\n");
    // Runs before the case's own text is written, so that the blank router file overwrites a good
    // one and is what the child has to repair.
    ASSERT_TRUE(write_traefik_runtime(t.data).ok());
    const fs::path file = t.data / c.file;
    fs::create_directories(file.parent_path());
    if (c.old_text != nullptr) write_text(file, c.old_text);
    // The data folder and the tunnel folder beside it.
    const fs::path both = t.data.parent_path();
    run_killed_while_replacing(file.filename().string(), [&] { c.write(t.data, resources); });
    if (c.text_after != nullptr) {
      EXPECT_EQ(read_text(file), c.text_after) << c.why;
    } else {
      // symlink_status does not follow links, so even a dangling link at this path would count as
      // present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.why;
    }
    // Exactly one temporary must remain, that of the killed write. None would mean that the kill
    // left nothing to sweep, and more would mean that a completed write had left its own behind.
    EXPECT_EQ(files_starting_with(both, TEMP_FILE_PREFIX).size(), 1u) << c.why;
    ASSERT_TRUE(initialize_hub(resources).ok()) << c.why;
    EXPECT_EQ(files_starting_with(both, TEMP_FILE_PREFIX), std::vector<std::string>{}) << c.why;
  }
}

// The old naming scheme is recognised by its prefix plus exactly 12 letters or digits, so near
// misses have to survive.
TEST(InitializeHub, LaunchRemovesOnlyStaleTemporaries) {
  InitTest t;
  ASSERT_TRUE(initialize_hub(t.sb.root()).ok());
  // Left by older versions, each holding secrets.
  const std::vector<std::string> stale = {"..env.dev.AbCdEf123456", "..env.Zz0123456789", ".config-hash.q1w2e3r4t5y6",
                                          ".docker/.config.json.tmp", "state/.docker-engine.json.abcdefABCDEF"};
  // The user's, whatever they look like.
  const std::vector<std::string> kept = {"..env.dev.backup", "..env.dev.AbCdEf12345", "notes.txt",
                                         "state/.docker-engine.json.orig",
                                         "repos/" + std::string(TEMP_FILE_PREFIX) + "x"};
  // "AbCdEf123456" has 12 characters after its prefix and goes, whereas "AbCdEf12345" has 11,
  // "backup" 6 and "orig" 4, and they stay. The file under repos carries the current temporary
  // prefix but stays too, because that folder is not among those swept.
  for (const std::string& f : stale) write_text(t.data / f, "POSTGRES_PASSWORD=secret\n");
  for (const std::string& f : kept) write_text(t.data / f, "mine\n");
  ASSERT_TRUE(initialize_hub(t.sb.root()).ok());
  for (const std::string& f : stale) EXPECT_FALSE(fs::exists(t.data / f)) << f;
  for (const std::string& f : kept) EXPECT_EQ(read_text(t.data / f), "mine\n") << f;
}

// Here the shipped file and its destination are the same file, so a copy that truncated its target
// first would destroy its own source.
TEST(InitializeHub, ComposeFileInTheExecutablesFolderIsNeverEmptied) {
  const struct {
    const char* why;
    const char* before;
    const char* resource_dir;  // relative to the data folder
    std::string after;
    const char* report;
  } cases[] = {
      {"the data folder is the resource folder", "# mine\n", ".", "# mine\n", "-> already in place in data_dir\n"},
      {"spelled another way", "# mine\n", "state/..", "# mine\n", "-> already in place in data_dir\n"},
      {"emptied by an older version: repaired from the seed", "", ".", std::string(EMBEDDED_COMPOSE_TEMPLATE),
       "-> wrote embedded fallback compose to data_dir\n"},
  };
  for (const auto& c : cases) {
    InitTest t;
    write_text(t.data / "docker-compose.prod.yml", c.before);
    // The second launch starts from what the first one left. In the emptied case the first launch
    // skips the empty file and writes the seed; the second finds that seed usable and already in
    // place.
    for (int launch = 0; launch < 2; ++launch) {
      // "state/.." can be resolved even in a new sandbox, since the sub-folders are created before
      // the compose file is looked for. As text it differs from the data folder, so comparing path
      // strings would not show that both are one file.
      auto r = initialize_hub(t.data / c.resource_dir);
      ASSERT_TRUE(r.ok()) << c.why << ": " << r.error();
      EXPECT_EQ(read_text(t.data / "docker-compose.prod.yml"), c.after) << c.why;
    }
    // Searched after both launches, so in the emptied case the match comes from the first of them.
    EXPECT_NE(t.log().find(c.report), std::string::npos) << c.why << "\n" << t.log();
  }
}

TEST(InitializeHub, QuotedPathEscapes) {
  EXPECT_EQ(quoted_path("/a b/c"), "\"/a b/c\"");
  // The quote, the backslash and the newline each turn into two characters, so the 8 characters of
  // the path become 11, and 13 with the surrounding quotes. A space, as in the line above, stays
  // as it is.
  EXPECT_EQ(quoted_path("/a\"b\\c\nd"), "\"/a\\\"b\\\\c\\nd\"");
}

}  // namespace
}  // namespace qz
