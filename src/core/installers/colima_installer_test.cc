#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/installers/engine_installers.h"
#include "core/platform/build_settings.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "tests/support/osascript_stand_in.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::write_text;

constexpr const char* kColimaCompleted =
    R"({"state":"completed","detail":"Colima installed and the Docker Engine is running (context \"colima\")."})";

std::string sha256_of(const fs::path& file) {
  Result<ProcessOutput> run = run_process("/usr/bin/sha256sum", {file.string()});
  EXPECT_TRUE(run && run->success());
  return run ? run->stdout_bytes.substr(0, 64) : "";
}

std::string quoted(const fs::path& p) { return shell_quote(p.string()); }

// A Mac without Docker as far as the Colima installer sees it. The three
// download sources are on the loopback release server; the docker client
// they deliver is a stand-in whose `info` answers once the engine-up marker
// exists, which `launchctl load` or `brew services start` makes when the
// engine is meant to come up. `sleep` only counts its calls.
struct ColimaMac {
  test::Sandbox sb;
  std::unique_ptr<test::ReleaseServer> server;
  fs::path files = sb.root() / "files";
  fs::path engine_up = sb.root() / "engine-up";
  fs::path calls = sb.root() / "calls";
  fs::path sleeps = sb.root() / "sleeps";
  fs::path osascript_log = sb.root() / "osascript.log";
  fs::path after = sb.root() / "usr-local-after";

  ColimaMac() {
    EXPECT_TRUE(test::ensure_release_test_certificates());
    server = test::ReleaseServer::on_build_port();
    sb.set_env("CURL_CA_BUNDLE", std::string(RELEASE_CA_BUNDLE));
    fs::create_directories(sb.root() / "tmp");
    sb.set_env("TMPDIR", (sb.root() / "tmp").string());
    sb.set_env("QZ_OSASCRIPT_LOG", osascript_log.string());
    for (const char* tool :
         {"bash",    "curl", "mktemp", "mount", "grep", "rm",   "mkdir", "cat", "cp",    "uname", "awk", "shasum",
          "install", "sed",  "head",   "tar",   "gzip", "sort", "tail",  "seq", "touch", "chmod", "ln"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        const fs::path real = fs::path(dir) / tool;
        if (fs::exists(real) && !fs::exists(sb.bin() / tool)) {
          fs::create_symlink(real, sb.bin() / tool);
          break;
        }
      }
    }
    sb.set_env("PATH", sb.bin().string());
    test::add_osascript_stand_in(sb);
    const std::string docker = "#!/bin/bash\n[[ $1 == info ]] || exit 97\n[[ -e " + quoted(engine_up) + " ]]\n";
    sb.add_program("docker", docker);
    sb.add_program("sleep", "#!/bin/bash\necho \"$*\" >>" + quoted(sleeps) + "\n");
    sb.add_program("launchctl", "#!/bin/bash\necho \"launchctl $*\" >>" + quoted(calls) +
                                    "\n[[ $1 != load || -z ${QZ_TEST_ENGINE_STARTS:-} ]] || touch " +
                                    quoted(engine_up) + "\n");
    sb.set_env("QZ_TEST_ENGINE_STARTS", "1");

    const std::string arch = "x86_64";
    write_text(files / "colima", "colima program\n");
    server->set_answer("/colima/latest/colima-Darwin-" + arch, {.body = read_text(files / "colima")});
    server->set_answer("/colima/latest/colima-Darwin-" + arch + ".sha256sum",
                       {.body = sha256_of(files / "colima") + "  colima-Darwin-" + arch + "\n"});
    server->set_answer("/lima/api/latest",
                       {.body = "{\n  \"url\": \"x\",\n  \"tag_name\": \"v1.2.3\",\n  \"name\": \"y\"\n}"});
    write_text(files / "lima/bin/limactl", "limactl\n");
    write_text(files / "lima/share/lima/agent", "agent\n");
    EXPECT_TRUE(run_process("tar", {"-czf", (files / "lima.tgz").string(), "-C", (files / "lima").string(), "."}));
    const std::string lima_asset = "lima-1.2.3-Darwin-" + arch + ".tar.gz";
    server->set_answer("/lima/download/v1.2.3/" + lima_asset, {.body_file = files / "lima.tgz"});
    server->set_answer(
        "/lima/download/v1.2.3/SHA256SUMS",
        {.body = "0000  lima-1.2.3-Linux-x86_64.tar.gz\n" + sha256_of(files / "lima.tgz") + "  " + lima_asset + "\n"});
    write_text(files / "client/docker/docker", docker);
    EXPECT_TRUE(
        run_process("tar", {"-czf", (files / "docker.tgz").string(), "-C", (files / "client").string(), "docker"}));
    server->set_answer("/docker-static/x86_64/", {.body = "<a href=\"docker-27.9.0.tgz\">docker-27.9.0.tgz</a>\n"
                                                          "<a href=\"docker-27.10.1.tgz\">docker-27.10.1.tgz</a>\n"
                                                          "<a href=\"docker-rootless-extras-28.0.0.tgz\">x</a>\n"});
    server->set_answer("/docker-static/x86_64/docker-27.10.1.tgz", {.body_file = files / "docker.tgz"});
  }

  // Runs the body in a child with a private mount namespace whose /usr/local
  // and /opt are empty tmpfs (the machine's own docker and any Homebrew stay
  // out of sight); `prepare` runs there first. /usr/local as the body left
  // it is copied to `after`.
  std::string install(const std::string& prepare = "") {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string answer;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/usr/local", "tmpfs", 0, nullptr) != 0 ||
          ::mount("tmpfs", "/opt", "tmpfs", 0, nullptr) != 0) {
        answer = std::string("namespace: ") + std::strerror(errno);
      } else {
        ::mkdir("/usr/local/bin", 0755);
        Result<ProcessOutput> prepared = run_process("/bin/bash", {"-c", prepare.empty() ? "true" : prepare});
        if (!prepared || !prepared->success()) {
          answer = "prepare failed";
          if (::write(fds[1], answer.data(), answer.size()) < 0) answer.clear();
          ::_exit(1);
        }
        Result<InstallResult> result = install_colima_blocking();
        answer = result ? install_result_json(*result) : "error: " + result.error();
        (void)run_process("/bin/cp", {"-a", "/usr/local", after.string()});
      }
      if (::write(fds[1], answer.data(), answer.size()) < 0) answer.clear();
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
  }

  std::size_t sleep_count() const {
    const std::string s = read_text(sleeps);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }
};

TEST(ColimaInstaller, WithoutHomebrewInstallsAllThreeProgramsAndLoadsTheLoginAgent) {
  ColimaMac mac;
  EXPECT_EQ(mac.install(), kColimaCompleted);
  EXPECT_EQ(read_text(mac.after / "bin/colima"), "colima program\n");
  EXPECT_EQ(test::mode_of(mac.after / "bin/colima") & 0777, 0755u);
  EXPECT_EQ(read_text(mac.after / "bin/limactl"), "limactl\n");
  EXPECT_EQ(read_text(mac.after / "share/lima/agent"), "agent\n");
  EXPECT_EQ(test::mode_of(mac.after / "bin/docker") & 0777, 0755u);
  const fs::path plist = mac.sb.home() / "Library/LaunchAgents/com.quorvelhub.colima.plist";
  EXPECT_EQ(read_text(mac.calls), "launchctl unload " + plist.string() + "\nlaunchctl load " + plist.string() + "\n");
  const std::string agent = read_text(plist);
  std::size_t at = 0;
  for (const char* key : {"<key>Label</key>\n  <string>com.quorvelhub.colima</string>",
                          "<key>ProgramArguments</key>\n  <array>\n    <string>/usr/local/bin/colima</string>\n"
                          "    <string>start</string>\n    <string>--foreground</string>\n  </array>",
                          "<key>EnvironmentVariables</key>\n  <dict>\n    <key>PATH</key>\n"
                          "    <string>/usr/local/bin:/usr/bin:/bin</string>\n  </dict>",
                          "<key>RunAtLoad</key>\n  <true/>", "<key>KeepAlive</key>\n  <true/>"}) {
    const std::size_t found = agent.find(key, at);
    EXPECT_NE(found, std::string::npos) << key;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(agent.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist")) << agent;
  EXPECT_EQ(mac.sleep_count(), 0u);
  EXPECT_TRUE(fs::is_empty(mac.sb.root() / "tmp"));
}

TEST(ColimaInstaller, FailuresOfEitherStageAnswerTheirOwnTexts) {
  const struct {
    const char* what;
    std::function<void(ColimaMac&)> arrange;
    const char* want_prefix;
    bool start_ran;
  } cases[] = {
      {"a digest that does not match",
       [](ColimaMac& m) {
         m.server->set_answer("/colima/latest/colima-Darwin-x86_64.sha256sum",
                              {.body = std::string(64, 'a') + "  colima-Darwin-x86_64\n"});
       },
       "error: Colima binary installation failed: ", false},
      {"a lima record without a tag", [](ColimaMac& m) { m.server->set_answer("/lima/api/latest", {.body = "{}"}); },
       "error: Colima binary installation failed", false},
      {"a cancelled dialog", [](ColimaMac& m) { m.sb.set_env("QZ_OSASCRIPT_ANSWER", "cancel"); },
       "error: Authorization was cancelled or denied.", false},
      {"an engine that never answers", [](ColimaMac& m) { m.sb.set_env("QZ_TEST_ENGINE_STARTS", std::nullopt); },
       "error: Colima installation failed: Timed out waiting for the Colima engine to come up.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ColimaMac mac;
    c.arrange(mac);
    const std::string answer = mac.install();
    EXPECT_TRUE(answer.starts_with(c.want_prefix)) << answer;
    EXPECT_EQ(fs::exists(mac.calls), c.start_ran);
    EXPECT_TRUE(fs::is_empty(mac.sb.root() / "tmp"));
    if (c.start_ran) {
      EXPECT_EQ(answer, c.want_prefix);
      EXPECT_EQ(mac.sleep_count(), 120u);
    }
  }
}

TEST(ColimaInstaller, HomebrewDecidesBothStages) {
  const struct {
    const char* what;
    const char* prepare;
    bool installer_ran;
    const char* start_calls;  // "brew" or "launchctl"
  } cases[] = {
      {"only /usr/local/bin/brew",
       "printf '#!/bin/bash\\necho \"brew $*\" >>\"$QZ_TEST_CALLS\"\\n[[ $1 != services ]] || touch "
       "\"$QZ_TEST_ENGINE_UP\"\\n' >/usr/local/bin/brew && chmod 755 /usr/local/bin/brew",
       false, "brew install colima docker\nbrew services start colima\n"},
      {"a /opt/homebrew brew that may not run",
       "mkdir -p /opt/homebrew/bin && printf 'x' >/opt/homebrew/bin/brew && chmod 644 /opt/homebrew/bin/brew", false,
       "launchctl"},
      {"a /opt/homebrew brew linked to nothing", "mkdir -p /opt/homebrew/bin && ln -s /nowhere /opt/homebrew/bin/brew",
       true, "launchctl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ColimaMac mac;
    mac.sb.set_env("QZ_TEST_CALLS", mac.calls.string());
    mac.sb.set_env("QZ_TEST_ENGINE_UP", mac.engine_up.string());
    EXPECT_EQ(mac.install(c.prepare), kColimaCompleted);
    EXPECT_EQ(fs::exists(mac.osascript_log), c.installer_ran);
    EXPECT_EQ(!mac.server->paths().empty(), c.installer_ran);
    if (std::string(c.start_calls) == "launchctl") {
      EXPECT_TRUE(read_text(mac.calls).starts_with("launchctl unload ")) << read_text(mac.calls);
    } else {
      EXPECT_EQ(read_text(mac.calls), c.start_calls);
    }
  }
}

}  // namespace
}  // namespace qz
