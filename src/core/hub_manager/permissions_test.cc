/*
 * Drives the bind-mount permission code against a fake Docker engine and a real folder tree below
 * a sandbox root. A test that needs the engine builds a PermissionTest, scripts replies to given
 * command lines, calls the code, then checks the result, the file modes, the docker calls made or
 * the desktop log. Replies have to be scripted before the call that uses them. The user and group
 * expected in the commands are those of the test process, so the expected texts are put together
 * at run time.
 */
#include "core/hub_manager/permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::mode_of;

using test::DockerSandbox;
using test::FakeReply;
using test::read_text;
using test::write_text;

const std::string kEngine = "unix:///fake/docker.sock";

// A plain local object rather than a gtest fixture, so one TEST can build several in turn, each
// starting afresh. `settings` is built from `data`, and `data` from the base class's sandbox, so
// the order of the members matters.
struct PermissionTest : DockerSandbox {
  fs::path data = sb.root() / "share" / "quorvel-hub";
  fs::path settings = data / "state" / "settings.json";
  PermissionTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    // The socket-owner probe answers "a socket owned by 1000:1000", not root:
    // the Hub then runs as our own user and group.
    docker.answer_prefix({"run", "--rm", "-v"}, {FakeReply{"1000:1000\n"}});
  }
  // The full command line of one probe. Only the state folder is mounted, so settings.json lies
  // directly under /mnt, and `touch` tests the right to write it without changing its content.
  std::vector<std::string> probe_argv() const {
    return {"run",         "--rm",
            "--user",      ids(),
            "-v",          (data / "state").string() + ":/mnt:rw",
            "alpine:3.20", "sh",
            "-c",          "touch /mnt/settings.json"};
  }
  // Stops short of the script, so a reply can be set for whatever script follows. A test that
  // counts repairs appends the exact script first.
  std::vector<std::string> repair_prefix() const {
    return {"run", "--rm", "--user", "0:0", "-v", (data / "state").string() + ":/mnt:rw", "alpine:3.20", "sh", "-c"};
  }
  std::string log() const { return read_text(data / "logs/desktop.log"); }
  static std::string ids() { return std::to_string(::getuid()) + ":" + std::to_string(::getgid()); }
};

TEST(PermissionRepair, DockerDownMakesFoldersAndSkipsTheProbes) {
  PermissionTest t;
  t.docker.set_engine(kEngine, {{"down", true}});
  ASSERT_TRUE(ensure_data_dir_writable(t.data).ok());
  // The modes are compared exactly: under a umask of 022 a plain mkdir would leave 0755, without
  // the group's write bit, and fail here.
  for (const char* f : {"cache", "state", "logs", "apps", "media", "repos", "app-data", "user-config", "backups"}) {
    EXPECT_EQ(mode_of(t.data / f), 0775u) << f;
  }
  // This folder lies beside the data folder, not in it.
  EXPECT_EQ(mode_of(t.data.parent_path() / "tunnel"), 0775u);
  EXPECT_EQ(read_text(t.settings), "{}");
  EXPECT_EQ(mode_of(t.settings), 0600u);
  EXPECT_EQ(t.docker.count({"run"}), 0u);
  EXPECT_NE(t.log().find("] initialize: Skipping Docker-based bind-mount writability probes until Docker is ready. "),
            std::string::npos)
      << t.log();
}

TEST(PermissionRepair, HealthyFolderProbesThreeTimesAsTheHubUser) {
  PermissionTest t;
  // One scripted reply serves all three probes, because the last one repeats. An empty FakeReply
  // is a success without output.
  t.docker.answer(t.probe_argv(), {FakeReply{}});
  // The content has to survive the call while the mode, widened below to 0644, has to be
  // tightened.
  write_text(t.settings, "{\"a\":1}");
  ::chmod(t.settings.c_str(), 0644);
  write_text(t.data / "logs/app.log", "old");
  const Status st = ensure_data_dir_writable(t.data);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(t.docker.count(t.probe_argv()), 3u);
  std::vector<std::string> repair = t.repair_prefix();
  repair.push_back(permission_repair_script(::getuid(), ::getgid()));
  EXPECT_EQ(t.docker.count(repair), 0u);
  EXPECT_FALSE(fs::exists(t.data / "logs/app.log"));
  EXPECT_EQ(read_text(t.settings), "{\"a\":1}");
  EXPECT_NE(t.log().find("hub.start: Restricted state/settings.json from 0o644 to 0o600: it holds credentials.\n"),
            std::string::npos)
      << t.log();
  // Already owner-only: nothing more is logged.
  const std::string before = t.log();
  ASSERT_TRUE(ensure_data_dir_writable(t.data).ok());
  // Searching from the old length sees only what the second call appended; the first call's
  // "Restricted" entry lies before it.
  EXPECT_EQ(t.log().find("Restricted", before.size()), std::string::npos);
}

TEST(PermissionRepair, AnEngineThatWarnsIsUsedAndTheWarningLogged) {
  PermissionTest t;
  const std::string warning =
      "WARNING: Plugin \"/usr/libexec/docker/cli-plugins/docker-x\" is not valid: failed to fetch metadata: "
      "fork/exec /usr/libexec/docker/cli-plugins/docker-x: permission denied";
  // `info` succeeds here although it writes to stderr, so output on stderr alone must not count as
  // an engine that is down.
  t.docker.answer({"info"}, {FakeReply{.stdout_text = "Server:\n Server Version: 24.0.7\n", .stderr_text = warning}});
  t.docker.answer(t.probe_argv(), {FakeReply{}});
  const Status st = ensure_data_dir_writable(t.data);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(t.docker.count(t.probe_argv()), 3u);
  EXPECT_NE(t.log().find("] initialize: docker info warned: " + warning + "\n"), std::string::npos) << t.log();
}

TEST(PermissionRepair, RepairsThroughARootContainerThenProbesAgain) {
  PermissionTest t;
  // The first probe is refused and the later ones succeed, as if the repair between them had
  // worked.
  t.docker.answer(t.probe_argv(), {FakeReply{"", "touch: Permission denied", 1}, FakeReply{}});
  t.docker.answer_prefix(t.repair_prefix(), {FakeReply{}});
  ASSERT_TRUE(ensure_data_dir_writable(t.data).ok());
  std::vector<std::string> repair = t.repair_prefix();
  repair.push_back(permission_repair_script(::getuid(), ::getgid()));
  EXPECT_EQ(t.docker.count(repair), 1u);
  EXPECT_NE(t.log().find("hub.start: state/settings.json not writable as Hub container " + PermissionTest::ids() +
                         "; repairing bind-mount permissions via Docker...\n"),
            std::string::npos);
}

TEST(PermissionRepair, FailuresGiveTheirTexts) {
  {
    PermissionTest t;
    t.docker.answer(t.probe_argv(), {FakeReply{"", "denied", 1}});
    // The container's stderr ends the message with its outer whitespace removed: "  chown: bad\n"
    // becomes "chown: bad".
    t.docker.answer_prefix(t.repair_prefix(), {FakeReply{"", "  chown: bad\n", 2}});
    const Status st = ensure_data_dir_writable(t.data);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Docker permission repair failed for " + (t.data / "state").string() + ": chown: bad");
  }
  {
    PermissionTest t;
    t.docker.answer(t.probe_argv(), {FakeReply{"", "denied", 1}});
    // The repair exits with 0 but the probes stay refused, so its exit code alone must not pass
    // for a writable folder.
    t.docker.answer_prefix(t.repair_prefix(), {FakeReply{}});
    const Status st = ensure_data_dir_writable(t.data);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              "Hub data directory is not writable by the Hub container (UID/GID " + PermissionTest::ids() +
                  "). This usually happens when an older Hub version wrote bind-mounted files as a different user. "
                  "Fix manually: sudo chown -R " +
                  PermissionTest::ids() + " \"" + (t.data / "state").string() + "\" or remove \"" +
                  t.settings.string() + "\" and restart the Hub.");
    EXPECT_EQ(t.docker.count(t.probe_argv()), 3u);
  }
  {
    PermissionTest t;
    write_text(t.data / "state", "a file where a folder belongs");
    const Status st = ensure_data_dir_writable(t.data);
    ASSERT_FALSE(st.ok());
    // Only the start is compared, since the system's own error text follows it. With position 0,
    // rfind matches at the start or not at all.
    EXPECT_EQ(st.error().rfind("Failed to create " + (t.data / "state").string() + ": ", 0), 0u) << st.error();
  }
}

TEST(PermissionRepair, RepairScriptSparesTheListenerToken) {
  // Different numbers for user and group show up a swap. `chown -h` changes a link itself, while
  // chmod would follow it, hence `! -type l`. If /mnt then belongs to 501, others lose the write
  // bit: 0644 becomes 0664. If the chown did not take, others get access as well: 0644 becomes
  // 0666, with `a+rwX` as the fallback when that chmod fails.
  EXPECT_EQ(permission_repair_script(501, 20),
            "find /mnt ! -path '/mnt/update-listener.token' -exec chown -h 501:20 {} + 2>/dev/null || true; "
            "if [ \"$(stat -c %u /mnt 2>/dev/null)\" = \"501\" ]; then find /mnt ! -path '/mnt/update-listener.token' "
            "! -type l -exec chmod u+rwX,g+rwX,o-w {} + 2>/dev/null || true; else find /mnt ! -path "
            "'/mnt/update-listener.token' ! -type l -exec chmod u+rwX,g+rwX,o+rwX {} + 2>/dev/null || find /mnt ! "
            "-path '/mnt/update-listener.token' ! -type l -exec chmod a+rwX {} + 2>/dev/null || true; fi");
}

TEST(PermissionRepair, ProbeOfAMissingFileUsesTheProbeName) {
  PermissionTest t;
  fs::create_directories(t.data / "state");
  std::vector<std::string> argv = t.probe_argv();
  // For a missing file the probe creates and removes a name of its own, so probing does not leave
  // an empty settings file behind.
  argv.back() = "touch /mnt/.qz-hub-write-probe && rm -f /mnt/.qz-hub-write-probe";
  t.docker.answer(argv, {FakeReply{}});
  EXPECT_TRUE(probe_data_dir_writable(t.data / "state" / "none.json", ::getuid(), ::getgid()));
  EXPECT_FALSE(probe_data_dir_writable(t.data / "gone" / "x", ::getuid(), ::getgid()));
  // A name that is not plain is quoted for the container's shell.
  write_text(t.data / "state" / "a b;rm", "");
  // Unquoted, the shell would touch two files, /mnt/a and b, and then run `rm` as a second
  // command.
  argv.back() = "touch '/mnt/a b;rm'";
  t.docker.answer(argv, {FakeReply{}});
  EXPECT_TRUE(probe_data_dir_writable(t.data / "state" / "a b;rm", ::getuid(), ::getgid()));
}

}  // namespace
}  // namespace qz
