#include "core/installers/engine_installers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/installers/installer_platform.h"
#include "core/platform/build_settings.h"
#include "core/platform/host_platform.h"
#include "core/util/text.h"
#include "tests/support/eventually.h"
#include "tests/support/osascript_stand_in.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::write_text;

// Folds success and failure into one string, so a single comparison checks both which kind of
// answer came back and its whole text.
std::string describe(const Result<InstallResult>& result) {
  if (!result) return "error: " + result.error();
  return install_result_json(*result);
}

// Compared byte for byte with the record from install_result_json, so key order and spacing count
// as well as the wording.
constexpr const char* kDockerCompleted =
    R"({"state":"completed","detail":"Docker Desktop installation completed. Waiting for Docker to become ready."})";

// Whether a child of this process has ended and not been reaped.
bool has_zombie_child() {
  // Entries that are not processes, and processes that vanish during the walk, have no readable
  // stat line and are skipped by the getline check below.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The program name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one. In "42 (a) b) Z 7 1" the state is two characters after it and the
    // parent id starts four after it.
    const std::size_t close = stat.rfind(')');
    // Keeps both reads below inside the string: with close + 4 at most the size, close + 2 is a
    // real character and strtol starts no later than the terminating zero.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (state == 'Z' && ppid == static_cast<long>(::getpid())) return true;
  }
  return false;
}

// The programs the installer script may use besides the stand-ins; the search
// path holds nothing else, so no real `open` or `docker` is ever reached.
void link_real_tools(test::Sandbox& sb) {
  for (const char* tool : {"bash", "curl", "mktemp", "mount", "grep", "rm", "mkdir", "cat", "cp", "printf"}) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      const fs::path real = fs::path(dir) / tool;
      if (fs::exists(real) && !fs::exists(sb.bin() / tool)) {
        fs::create_symlink(real, sb.bin() / tool);
        break;
      }
    }
  }
  sb.set_env("PATH", sb.bin().string());
}

// A Mac as far as the Docker Desktop installer sees it: the disk image on the
// loopback release server, a volume that `hdiutil attach` copies into the
// mount point, an installer in it that records its arguments, assessments
// that pass and an `open` that records its call. The temporary folder's name
// holds a double quote and a backslash.
struct DockerMac {
  // Must stay the first member: the paths below are initialised from sb.root(), and members are
  // destroyed in reverse order, so the sandbox outlives the server.
  test::Sandbox sb;
  std::unique_ptr<test::ReleaseServer> server;
  // Quote and backslash are special to both the shell and AppleScript, so a path that is not
  // quoted for each layer breaks every test that gets as far as the script.
  fs::path tmp = sb.root() / "t\"m\\p";
  // Written by the fake installer alone, so its absence shows that the installer was never
  // started.
  fs::path installer_args = sb.root() / "installer-args";
  fs::path open_args = sb.root() / "open-args";

  DockerMac() {
    // Without this a build for Linux would answer at once with its own text and none of the steps
    // below would be reached.
    set_host_platform_for_testing(HostPlatform::macos);
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(test::ensure_release_test_certificates());
    server = test::ReleaseServer::on_build_port();
    server->set_answer("/mac/main/amd64/Docker.dmg", {.body = "disk image"});
    // curl reads its trusted certificates from this variable, which lets the download from the
    // local server pass certificate checks that stay switched on.
    sb.set_env("CURL_CA_BUNDLE", std::string(RELEASE_CA_BUNDLE));
    fs::create_directories(tmp);
    // mktemp creates its files under TMPDIR, which is what gives tmp_is_empty its meaning.
    sb.set_env("TMPDIR", tmp.string());
    link_real_tools(sb);
    test::add_osascript_stand_in(sb);
    // The shell repeats the printf format for each argument, so the file holds every argument
    // followed by a zero byte and spaces or quotes inside one stay distinguishable. With none of
    // the QZ_TEST_INSTALL variables set, the script prints two blank lines and succeeds.
    write_text(sb.root() / "volume/Docker.app/Contents/MacOS/install",
               "#!/bin/bash\nprintf '%s\\0' \"$@\" >" + shell_quote(installer_args.string()) +
                   "\necho \"${QZ_TEST_INSTALL_OUT:-}\"\necho \"${QZ_TEST_INSTALL_ERR:-}\" >&2\n"
                   "exit \"${QZ_TEST_INSTALL_STATUS:-0}\"\n");
    fs::permissions(sb.root() / "volume/Docker.app/Contents/MacOS/install", fs::perms::owner_all);
    // The image is read from the second argument and the mount point from the fourth, so
    // reordering the options in the installer's script breaks this. Comparing the image's content
    // proves that the download arrived intact, and status 97 marks a subcommand nobody expected.
    sb.add_program("hdiutil",
                   "#!/bin/bash\ncase $1 in\n  attach)\n    [[ $(cat \"$2\") == 'disk image' ]] || exit 1\n"
                   "    cp -R " +
                       shell_quote((sb.root() / "volume").string()) +
                       "/. \"$4\" ;;\n  detach) ;;\n  *) exit 97 ;;\nesac\n");
    sb.add_program("spctl", "#!/bin/bash\n[[ $1 == --assess ]]\n");
    sb.add_program("codesign", "#!/bin/bash\n[[ $1 == --verify ]]\n");
    sb.add_program("open", "#!/bin/bash\nprintf '%s\\0' \"$@\" >" + shell_quote(open_args.string()) + "\n");
    // Called only when USER is not usable.
    sb.add_program("id", "#!/bin/bash\n[[ $* == -un ]] && echo ' from-id '\n");
  }

  // Holds only if a run has removed whatever it created under TMPDIR, whether it succeeded or
  // failed.
  bool tmp_is_empty() const { return fs::is_empty(tmp); }
};

// A usable USER is trimmed and reaches the installer unchanged otherwise; an unset, empty, blank
// or non-UTF-8 one falls back to `id -un`, whose output is trimmed too. The odd names would be
// altered, or run as a command, by a shell that saw them unquoted.
TEST(DockerDesktopInstaller, InstallsForTheUserThatUserOrIdNames) {
  const struct {
    std::optional<std::string> user;
    const char* name;
  } cases[] = {
      {"  alice \t", "alice"},
      {"a b\"$`c'd", "a b\"$`c'd"},
      {"back\\slash $(touch pwned)", "back\\slash $(touch pwned)"},
      {std::nullopt, "from-id"},
      {"", "from-id"},
      {"   ", "from-id"},
      {"\xff\xfe", "from-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("<unset>"));
    // A new machine for each case, so files and server requests of the case before cannot satisfy
    // the checks.
    DockerMac mac;
    mac.sb.set_env("USER", c.user);
    const std::string answer = describe(install_docker_desktop());
    EXPECT_EQ(answer, kDockerCompleted);
    // The length is given because a plain C string would end at the first zero byte: 16 characters
    // of --accept-license, the zero and 7 of --user= make 24. For alice the file ends in
    // "--user=alice" and a zero.
    EXPECT_EQ(read_text(mac.installer_args), std::string("--accept-license\0--user=", 24) + c.name + '\0');
    // `open` runs detached: wait for it only where it was started (its file
    // exists, empty, before its arguments are in it).
    const std::string open_args("-a\0Docker\0", 10);
    if (answer == kDockerCompleted) {
      // Waits for the size only; the exact comparison that follows then reports wrong content at
      // once instead of as a timeout.
      EXPECT_TRUE(test::eventually([&] { return read_text(mac.open_args).size() >= open_args.size(); }));
    }
    EXPECT_EQ(read_text(mac.open_args), open_args);
    EXPECT_TRUE(mac.tmp_is_empty());
    EXPECT_FALSE(fs::exists(mac.sb.root() / "pwned"));
    // The whole list is compared, so a second download or a request for another path fails as
    // well.
    EXPECT_EQ(mac.server->paths(), std::vector<std::string>{"/mac/main/amd64/Docker.dmg"});
    // The detached `open` is reaped too.
    EXPECT_TRUE(test::eventually([] { return !has_zombie_child(); }));
  }
}

// Opening Docker Desktop after the installation is best effort: the same missing program is an
// error when launch_docker_desktop is called directly, yet leaves the installer's answer
// unchanged.
TEST(DockerDesktopInstaller, AnOpenThatCannotStartLeavesTheInstallCompleted) {
  DockerMac mac;
  fs::remove(mac.sb.bin() / "open");
  EXPECT_EQ(launch_docker_desktop().error(), "Failed to launch Docker Desktop: No such file or directory (os error 2)");
  EXPECT_EQ(describe(install_docker_desktop()), kDockerCompleted);
  EXPECT_TRUE(mac.tmp_is_empty());
}

// A failing id gives its trimmed error output after the colon, which stays even when that output
// is empty. An id that succeeds but prints only a blank line gives the sentence with a full stop
// instead.
TEST(DockerDesktopInstaller, UserNameFailuresComeFromId) {
  const struct {
    const char* id_script;
    const char* want;
  } cases[] = {
      {"#!/bin/bash\nexit 1\n", "error: Failed to resolve current username: "},
      {"#!/bin/bash\necho ' no such user ' >&2\nexit 1\n", "error: Failed to resolve current username: no such user"},
      {"#!/bin/bash\necho\n", "error: Failed to resolve current username."},
      {nullptr, "error: Failed to resolve current username: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    DockerMac mac;
    mac.sb.set_env("USER", std::nullopt);
    // Removed for every case, so that the one with a null script runs with no id at all.
    fs::remove(mac.sb.bin() / "id");
    if (c.id_script != nullptr) mac.sb.add_program("id", c.id_script);
    EXPECT_EQ(describe(install_docker_desktop()), c.want);
    // The name is settled before anything is fetched, so a failure here costs no download.
    EXPECT_TRUE(mac.server->paths().empty());
    EXPECT_TRUE(mac.tmp_is_empty());
  }
}

// A cancelled prompt is recognised in either stream and in any of the letter cases shown, but the
// word "cancelled" alone is not enough. Other failures give the trimmed error output first, then
// the trimmed standard output on its own line; if both are blank the text ends in a full stop.
TEST(DockerDesktopInstaller, FailedRunsAnswerFromBothStreams) {
  const struct {
    const char* out;
    const char* err;
    const char* want;
  } cases[] = {
      {"", "execution error: USER CANCELED. (-128)", "error: Authorization was cancelled or denied."},
      {"the user pressed Cancel", "", "error: Authorization was cancelled or denied."},
      {"", "  operation cancelled  ", "error: Docker Desktop installation failed: operation cancelled"},
      {" out text ", " err text ", "error: Docker Desktop installation failed: err text\nout text"},
      {" \n ", "\t", "error: Docker Desktop installation failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    DockerMac mac;
    mac.sb.set_env("USER", "alice");
    write_text(mac.sb.root() / "out", c.out);
    write_text(mac.sb.root() / "err", c.err);
    // An osascript that fails with exactly these streams.
    mac.sb.add_program("osascript", "#!/bin/bash\ncat " + shell_quote((mac.sb.root() / "out").string()) + "\ncat " +
                                        shell_quote((mac.sb.root() / "err").string()) + " >&2\nexit 1\n");
    EXPECT_EQ(describe(install_docker_desktop()), c.want);
    // Docker Desktop is opened only after an installation that succeeded.
    EXPECT_FALSE(fs::exists(mac.open_args));
    EXPECT_TRUE(mac.tmp_is_empty());
  }
}

// Three runs share one DockerMac, each failing at a different step. The installer never starts in
// any of them, so its argument file must stay absent throughout.
TEST(DockerDesktopInstaller, ScriptStepFailuresEndTheRunAndCleanUp) {
  DockerMac mac;
  mac.sb.set_env("USER", "alice");
  mac.server->set_answer("/mac/main/amd64/Docker.dmg", {.status = 404, .body = "gone"});
  Result<InstallResult> result = install_docker_desktop();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Docker Desktop installation failed: ")) << result.error();
  // Only the status number is looked for, since the words around it are curl's own. The body
  // "gone" does not contain it, so it cannot come from there.
  EXPECT_NE(result.error().find("404"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(mac.installer_args));
  EXPECT_TRUE(mac.tmp_is_empty());

  // The good image is back, so that the refused prompt is the only thing left to stop the second
  // run.
  mac.server->set_answer("/mac/main/amd64/Docker.dmg", {.body = "disk image"});
  mac.sb.set_env("QZ_OSASCRIPT_ANSWER", "cancel");
  EXPECT_EQ(describe(install_docker_desktop()), "error: Authorization was cancelled or denied.");
  EXPECT_FALSE(fs::exists(mac.installer_args));

  mac.sb.set_env("QZ_OSASCRIPT_ANSWER", std::nullopt);
  // A missing osascript has its own text, distinct from that of a script which started and then
  // failed.
  fs::remove(mac.sb.bin() / "osascript");
  EXPECT_EQ(describe(install_docker_desktop()),
            "error: Failed to launch elevated Docker Desktop installer: No such file or directory (os error 2)");
  EXPECT_TRUE(mac.tmp_is_empty());
}

// An absent detail becomes null while an empty one stays "". Control characters below 0x20 are
// escaped, but 0x7f and valid UTF-8 pass through. Each invalid byte turns into U+FFFD: \xff and
// the \xc3 cut off by a space give two of them.
TEST(InstallResultJson, WritesCompactRecordsWithEveryStringEscaped) {
  const struct {
    InstallResult result;
    const char* want;
  } cases[] = {
      {{InstallState::needs_restart, std::nullopt}, R"({"state":"needs_restart","detail":null})"},
      {{InstallState::completed, ""}, R"({"state":"completed","detail":""})"},
      {{InstallState::completed, "Colima installed and the Docker Engine is running (context \"colima\")."},
       R"({"state":"completed","detail":"Colima installed and the Docker Engine is running (context \"colima\")."})"},
      {{InstallState::completed, "a\nb\tc\x1f\b\f\r\\d/\x7f\xc3\xa9"},
       "{\"state\":\"completed\",\"detail\":\"a\\nb\\tc\\u001f\\b\\f\\r\\\\d/\x7f\xc3\xa9\"}"},
      // An installer's output that is not UTF-8 still makes a record the
      // dispatcher can parse.
      {{InstallState::completed, "bad \xff\xc3 end"},
       "{\"state\":\"completed\",\"detail\":\"bad \xef\xbf\xbd\xef\xbf\xbd end\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_result_json(c.result), c.want);

  // The ROCm records follow the same rules for null and for escaping, with state names of their
  // own.
  EXPECT_EQ(rocm_result_json({RocmState::reboot_required, "x"}), R"({"state":"reboot_required","detail":"x"})");
  EXPECT_EQ(rocm_result_json({RocmState::completed, std::nullopt}), R"({"state":"completed","detail":null})");
  EXPECT_EQ(rocm_result_json({RocmState::failed, "\x01"}), R"({"state":"failed","detail":"\u0001"})");
}

// Each system answers at once, in its own words, for what it does not
// install, and runs no program for it.
TEST(PlatformLimitedInstallers, AnswerTheirOwnTextsAndStartNothing) {
  // The shared tail of both Docker answers on Linux; each row puts its own first sentence in
  // front.
  const std::string linux_docker =
      "On Linux, Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later. Where your distribution's own "
      "packages are older (as on Debian 12 and current Ubuntu LTS releases), install Docker Engine and its Compose "
      "plugin from Docker's own packages for your distribution, as Docker's install guide for it describes. Then "
      "start Docker with: sudo systemctl start docker";
  // "<runs>" stands for an installer that this system does run, where installer_unavailable_here
  // gives no text.
  const struct {
    HostPlatform system;
    std::string docker, colima, ollama, rocm_install, rocm_verify;
  } rows[] = {
      {HostPlatform::macos, "<runs>", "<runs>", "<runs>", "ROCm auto-install is only supported on Linux.",
       "ROCm verification is only supported on Linux."},
      {HostPlatform::linux_host, "Quorvel Hub installs Docker Desktop only on macOS. " + linux_docker,
       "Quorvel Hub installs Colima only on macOS. " + linux_docker,
       "Quorvel Hub installs Ollama only on macOS. On Linux, install Ollama with its Linux installer or your "
       "distribution's packages and start it; the Hub finds it at http://127.0.0.1:11434.",
       "Quorvel Hub does not install ROCm. Install it with AMD's packages for your distribution.",
       "Quorvel Hub does not check ROCm. Run rocminfo to check an installation."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.system));
    test::Sandbox sb;
    // No program at all: an installer that tried to run one would say so.
    sb.set_env("PATH", sb.bin().string());
    set_host_platform_for_testing(row.system);
    const auto answer = [](std::optional<std::string> text) { return text.value_or("<runs>"); };
    EXPECT_EQ(answer(installer_unavailable_here(HostInstaller::docker_desktop)), row.docker);
    EXPECT_EQ(answer(installer_unavailable_here(HostInstaller::colima)), row.colima);
    EXPECT_EQ(answer(installer_unavailable_here(HostInstaller::ollama)), row.ollama);
    // On macOS these two calls would begin a real installation attempt, so there only the lookup
    // above is checked.
    if (row.system == HostPlatform::linux_host) {
      EXPECT_EQ(describe(install_docker_desktop()), "error: " + row.docker);
      EXPECT_EQ(describe(install_colima_blocking()), "error: " + row.colima);
    }
    // The same text is expected on both systems, which is why it is not a column of the table.
    EXPECT_EQ(start_wsl_engine_blocking(sb.data_dir()).error(),
              "Only a Windows Hub runs on the Docker engine inside WSL.");
    EXPECT_EQ(install_rocm_blocking().error(), row.rocm_install);
    EXPECT_EQ(verify_rocm_blocking().error(), row.rocm_verify);
  }
}

#ifdef __linux__
// A build for this machine's system is a build for Linux.
TEST(PlatformLimitedInstallers, ThisBuildIsForLinux) {
  // No platform is set in this test, so an override to macOS still in force from an earlier test
  // would make it fail.
  test::Sandbox sb;
  EXPECT_EQ(host_platform(), HostPlatform::linux_host);
}
#endif

}  // namespace
}  // namespace qz
