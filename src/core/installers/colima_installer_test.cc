#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/installers/engine_installers.h"
#include "core/platform/build_settings.h"
#include "core/platform/host_platform.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "tests/support/osascript_stand_in.h"
#include "tests/support/private_mounts.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::write_text;

constexpr const char* kColimaCompleted =
    R"({"state":"completed","detail":"Colima installed and the Docker Engine is running (context \"colima\")."})";

// sha256sum prints the digest, blanks and the file name; a SHA-256 digest is 64 hex digits, so the
// first 64 characters are all that is needed. A failed run is recorded as a test failure and gives
// an empty string.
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
  // Declared first because the path members below are initialised from its root, in order of
  // declaration.
  test::Sandbox sb;
  std::unique_ptr<test::ReleaseServer> server;
  fs::path files = sb.root() / "files";
  fs::path engine_up = sb.root() / "engine-up";
  fs::path calls = sb.root() / "calls";
  fs::path sleeps = sb.root() / "sleeps";
  fs::path osascript_log = sb.root() / "osascript.log";
  // The private /usr/local is out of reach once the install returns, so the tests look at this
  // copy instead.
  fs::path after = sb.root() / "usr-local-after";

  ColimaMac() {
    set_host_platform_for_testing(HostPlatform::macos);
    EXPECT_TRUE(test::ensure_release_test_certificates());
    // Started only after the certificates have been made, as it serves them.
    server = test::ReleaseServer::on_build_port();
    sb.set_env("CURL_CA_BUNDLE", std::string(RELEASE_CA_BUNDLE));
    fs::create_directories(sb.root() / "tmp");
    // A temporary folder of its own lets the tests check that the installer leaves nothing behind,
    // on success and on failure.
    sb.set_env("TMPDIR", (sb.root() / "tmp").string());
    sb.set_env("QZ_OSASCRIPT_LOG", osascript_log.string());
    for (const char* tool :
         {"bash",    "curl", "mktemp", "mount", "grep", "rm",   "mkdir", "cat", "cp",    "uname", "awk", "shasum",
          "install", "sed",  "head",   "tar",   "gzip", "sort", "tail",  "seq", "touch", "chmod", "ln"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        const fs::path real = fs::path(dir) / tool;
        // The second condition keeps a name that is already in the sandbox; creating a link over
        // it would throw.
        if (fs::exists(real) && !fs::exists(sb.bin() / tool)) {
          fs::create_symlink(real, sb.bin() / tool);
          break;
        }
      }
    }
    sb.set_env("PATH", sb.bin().string());
    test::add_osascript_stand_in(sb);
    // `info` succeeds exactly while the engine-up marker exists. Any other subcommand exits with
    // 97, so an unexpected use of docker shows up as a failure.
    const std::string docker = "#!/bin/bash\n[[ $1 == info ]] || exit 97\n[[ -e " + quoted(engine_up) + " ]]\n";
    sb.add_program("docker", docker);
    // Returns at once after writing one line, which lets a test go through the whole wait for the
    // engine without spending the time.
    sb.add_program("sleep", "#!/bin/bash\necho \"$*\" >>" + quoted(sleeps) + "\n");
    // QZ_TEST_LOAD_OUT / QZ_TEST_LOAD_ERR: files a failing `load` prints.
    sb.add_program("launchctl", "#!/bin/bash\necho \"launchctl $*\" >>" + quoted(calls) +
                                    "\nif [[ $1 == load && -n ${QZ_TEST_LOAD_OUT:-} ]]; then\n"
                                    "  cat \"$QZ_TEST_LOAD_OUT\"; cat \"$QZ_TEST_LOAD_ERR\" >&2; exit 1\nfi\n"
                                    "[[ $1 != load || -z ${QZ_TEST_ENGINE_STARTS:-} ]] || touch " +
                                    quoted(engine_up) + "\n");
    // By default `launchctl load` brings the engine up; the timeout case removes this variable.
    sb.set_env("QZ_TEST_ENGINE_STARTS", "1");

    const std::string arch = "x86_64";
    write_text(files / "colima", "colima program\n");
    server->set_answer("/colima/latest/colima-Darwin-" + arch, {.body = read_text(files / "colima")});
    server->set_answer("/colima/latest/colima-Darwin-" + arch + ".sha256sum",
                       {.body = sha256_of(files / "colima") + "  colima-Darwin-" + arch + "\n"});
    // The tag keeps its "v" in the download path but loses it in the archive's name: v1.2.3 leads
    // to /lima/download/v1.2.3/lima-1.2.3-Darwin-x86_64.tar.gz. The record is spread over lines
    // with other keys around the tag, so the right field has to be picked out.
    server->set_answer("/lima/api/latest",
                       {.body = "{\n  \"url\": \"x\",\n  \"tag_name\": \"v1.2.3\",\n  \"name\": \"y\"\n}"});
    write_text(files / "lima/bin/limactl", "limactl\n");
    write_text(files / "lima/share/lima/agent", "agent\n");
    // Packed from inside the folder, so bin and share are at the top of the archive and can be
    // unpacked straight into /usr/local.
    EXPECT_TRUE(run_process("tar", {"-czf", (files / "lima.tgz").string(), "-C", (files / "lima").string(), "."}));
    const std::string lima_asset = "lima-1.2.3-Darwin-" + arch + ".tar.gz";
    server->set_answer("/lima/download/v1.2.3/" + lima_asset, {.body_file = files / "lima.tgz"});
    // The Linux line comes first with a digest that cannot match, so the installer has to choose
    // the line of its own archive and not simply the first.
    server->set_answer(
        "/lima/download/v1.2.3/SHA256SUMS",
        {.body = "0000  lima-1.2.3-Linux-x86_64.tar.gz\n" + sha256_of(files / "lima.tgz") + "  " + lima_asset + "\n"});
    // The delivered client is the same script as the docker on PATH, so the engine check gives the
    // same result whichever of the two is run.
    write_text(files / "client/docker/docker", docker);
    EXPECT_TRUE(
        run_process("tar", {"-czf", (files / "docker.tgz").string(), "-C", (files / "client").string(), "docker"}));
    // The newest version must be found by number: as text, 27.9.0 sorts after 27.10.1. The
    // rootless extras carry the higher number 28.0.0 but are another package. Only
    // docker-27.10.1.tgz has an answer on the server, so a wrong choice fails the download.
    server->set_answer("/docker-static/x86_64/", {.body = "<a href=\"docker-27.9.0.tgz\">docker-27.9.0.tgz</a>\n"
                                                          "<a href=\"docker-27.10.1.tgz\">docker-27.10.1.tgz</a>\n"
                                                          "<a href=\"docker-rootless-extras-28.0.0.tgz\">x</a>\n"});
    server->set_answer("/docker-static/x86_64/docker-27.10.1.tgz", {.body_file = files / "docker.tgz"});
  }

  // Runs the body in a private root whose /usr/local and /opt are empty
  // (the machine's own docker and any Homebrew stay out of sight); `prepare`
  // runs there first. /usr/local as the body left it is copied to `after`.
  std::string install(const std::string& prepare = "") {
    // The lambda's string is the result of the whole call, so failures inside the private root are
    // reported as text too, "prepare failed" among them.
    return test::run_with_private_mounts(sb.root() / "root", {"/usr/local", "/opt"}, [&]() -> std::string {
      ::mkdir("/usr/local/bin", 0755);
      Result<ProcessOutput> prepared = run_process("/bin/bash", {"-c", prepare.empty() ? "true" : prepare});
      if (!prepared || !prepared->success()) return "prepare failed";
      Result<InstallResult> result = install_colima_blocking();
      (void)run_process("/bin/cp", {"-a", "/usr/local", after.string()});
      return result ? install_result_json(*result) : "error: " + result.error();
    });
  }

  std::size_t sleep_count() const {
    const std::string s = read_text(sleeps);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }
};

TEST(ColimaInstaller, WithoutHomebrewInstallsAllThreeProgramsAndLoadsTheLoginAgent) {
  QZ_REQUIRE_PRIVATE_MOUNTS();
  ColimaMac mac;
  EXPECT_EQ(mac.install(), kColimaCompleted);
  EXPECT_EQ(read_text(mac.after / "bin/colima"), "colima program\n");
  EXPECT_EQ(test::mode_of(mac.after / "bin/colima") & 0777, 0755u);
  EXPECT_EQ(read_text(mac.after / "bin/limactl"), "limactl\n");
  EXPECT_EQ(read_text(mac.after / "share/lima/agent"), "agent\n");
  EXPECT_EQ(test::mode_of(mac.after / "bin/docker") & 0777, 0755u);
  const fs::path plist = mac.sb.home() / "Library/LaunchAgents/com.quorvelhub.colima.plist";
  // The unload comes first, even on a first install, so that an agent loaded earlier is replaced
  // by the new file. The comparison of the full text also rules out further launchctl calls.
  EXPECT_EQ(read_text(mac.calls), "launchctl unload " + plist.string() + "\nlaunchctl load " + plist.string() + "\n");
  const std::string agent = read_text(plist);
  std::size_t at = 0;
  for (const char* key : {"<key>Label</key>\n  <string>com.quorvelhub.colima</string>",
                          "<key>ProgramArguments</key>\n  <array>\n    <string>/usr/local/bin/colima</string>\n"
                          "    <string>start</string>\n    <string>--foreground</string>\n  </array>",
                          "<key>EnvironmentVariables</key>\n  <dict>\n    <key>PATH</key>\n"
                          "    <string>/usr/local/bin:/usr/bin:/bin</string>\n  </dict>",
                          "<key>RunAtLoad</key>\n  <true/>", "<key>KeepAlive</key>\n  <true/>"}) {
    // Each search starts where the last key was found, so the entries must appear in this order; a
    // missing one is reported and does not move the position.
    const std::size_t found = agent.find(key, at);
    EXPECT_NE(found, std::string::npos) << key;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(agent.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist")) << agent;
  // The load has already made the marker, so the first check of the engine succeeds; a sleep here
  // would mean waiting before asking.
  EXPECT_EQ(mac.sleep_count(), 0u);
  EXPECT_TRUE(fs::is_empty(mac.sb.root() / "tmp"));
}

TEST(ColimaInstaller, FailuresOfEitherStageAnswerTheirOwnTexts) {
  QZ_REQUIRE_PRIVATE_MOUNTS();
  // `start_ran` tells the stages apart: false for failures before the engine start, true for the
  // one that gets as far as launchctl.
  const struct {
    const char* what;
    std::function<void(ColimaMac&)> arrange;
    const char* want_prefix;
    bool start_ran;
  } cases[] = {
      {"a digest that does not match",
       [](ColimaMac& m) {
         // Has the length and form of a real digest, so it is the comparison that fails and not
         // the reading of the line.
         m.server->set_answer("/colima/latest/colima-Darwin-x86_64.sha256sum",
                              {.body = std::string(64, 'a') + "  colima-Darwin-x86_64\n"});
       },
       "error: Colima binary installation failed: ", false},
      {"a Lima archive that does not match its digest",
       [](ColimaMac& m) {
         // The colima digest is still right, so the expected text shows "colima: OK" before the
         // failed archive: the installer passes on the output of the check.
         m.server->set_answer("/lima/download/v1.2.3/SHA256SUMS",
                              {.body = std::string(64, 'b') + "  lima-1.2.3-Darwin-x86_64.tar.gz\n"});
       },
       "error: Colima binary installation failed: stdout: colima: OK\nlima.tar.gz: FAILED | stderr: ", false},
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
    // Runs after the constructor has set the working answers, so a row needs to replace only the
    // one it wants broken.
    c.arrange(mac);
    const std::string answer = mac.install();
    EXPECT_TRUE(answer.starts_with(c.want_prefix)) << answer;
    EXPECT_EQ(fs::exists(mac.calls), c.start_ran);
    // No Lima is installed from an archive that failed its check.
    EXPECT_EQ(fs::exists(mac.after / "bin/limactl"), c.start_ran);
    EXPECT_TRUE(fs::is_empty(mac.sb.root() / "tmp"));
    if (c.start_ran) {
      // The timeout text is complete, so here the prefix must be the whole answer.
      EXPECT_EQ(answer, c.want_prefix);
      // The wait ends after 120 sleeps; a change to the number of attempts in the installer has to
      // be made here as well.
      EXPECT_EQ(mac.sleep_count(), 120u);
    }
  }
}

// The start script's output reaches the answer through summarize_output:
// each stream trimmed and cut after 50,000 characters (not bytes), with the
// count of those cut.
TEST(ColimaInstaller, LongOutputIsCutAtFiftyThousandCharacters) {
  QZ_REQUIRE_PRIVATE_MOUNTS();
  // One short of the limit, so each row decides with its last one or two characters which side it
  // falls on.
  const std::string x49999(49999, 'x');
  const std::string note = "\u2026 [truncated 1 chars]";
  // Trimming comes before counting: 49,999 x, one more x and blanks make 50,000 characters and get
  // no note. In the é and ü row, é is character 50,000 and stays, ü is number 50,001 and becomes
  // "1 chars". A single stream is given bare; with two, each is labelled and has its own limit and
  // note.
  const struct {
    const char* why;
    std::string out, err;
    std::string want_detail;
  } cases[] = {
      {"49,999 characters", "", x49999, x49999},
      {"50,000 characters, blanks after them", "", x49999 + "x\n \n", x49999 + "x"},
      {"50,001 characters", "", x49999 + "xy", x49999 + "x" + note},
      // A cut by bytes would split the two-byte character at 50,000.
      {"a two-byte character at the cut", "", x49999 + "\u00e9\u00fc", x49999 + "\u00e9" + note},
      {"a four-byte character after the cut", "", x49999 + "\u00e9\U0001F600", x49999 + "\u00e9" + note},
      {"both streams, each cut on its own", x49999 + "ab", x49999 + "cd",
       "stdout: " + x49999 + "a" + note + " | stderr: " + x49999 + "c" + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ColimaMac mac;
    write_text(mac.files / "load.out", c.out);
    write_text(mac.files / "load.err", c.err);
    // With this variable set, `load` prints both files to their streams and exits with 1 before it
    // could make the engine-up marker.
    mac.sb.set_env("QZ_TEST_LOAD_OUT", (mac.files / "load.out").string());
    mac.sb.set_env("QZ_TEST_LOAD_ERR", (mac.files / "load.err").string());
    EXPECT_EQ(mac.install(), "error: Colima installation failed: " + c.want_detail);
  }
}

TEST(ColimaInstaller, HomebrewDecidesBothStages) {
  QZ_REQUIRE_PRIVATE_MOUNTS();
  // The two stages judge brew differently. A brew file that exists but may not run is enough to
  // skip the downloads, yet the start falls back to launchctl. A link to nothing counts as no
  // Homebrew in both stages.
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
    // The brew script in the table is fixed text and cannot contain this sandbox's paths, so it
    // takes them from these two variables when it runs.
    mac.sb.set_env("QZ_TEST_CALLS", mac.calls.string());
    mac.sb.set_env("QZ_TEST_ENGINE_UP", mac.engine_up.string());
    EXPECT_EQ(mac.install(c.prepare), kColimaCompleted);
    EXPECT_EQ(fs::exists(mac.osascript_log), c.installer_ran);
    // The downloads and the authorization dialog go together: with a brew present the release
    // server must not have been asked for anything.
    EXPECT_EQ(!mac.server->paths().empty(), c.installer_ran);
    if (std::string(c.start_calls) == "launchctl") {
      // Only the beginning is compared, enough to show which tool started the engine and that brew
      // was not called before it.
      EXPECT_TRUE(read_text(mac.calls).starts_with("launchctl unload ")) << read_text(mac.calls);
    } else {
      EXPECT_EQ(read_text(mac.calls), c.start_calls);
    }
  }
}

}  // namespace
}  // namespace qz
