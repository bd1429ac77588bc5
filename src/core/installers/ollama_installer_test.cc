#include "core/installers/ollama_installer.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/build_settings.h"
#include "core/platform/host_platform.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "tests/support/eventually.h"
#include "tests/support/osascript_stand_in.h"
#include "tests/support/private_mounts.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::Sandbox;
using test::write_text;

// Answers in place of the script as QZ_ANSWER says, without running it (the
// script would write /Applications).
constexpr const char* kAnswerInstead = R"SH(#!/bin/bash
case "$QZ_ANSWER" in
ok) echo "installed" ;;
fail) echo "curl: (22) The requested URL returned error: 404" >&2; exit 1 ;;
blank) printf '  \n'; exit 1 ;;
signal) kill -s KILL $$ ;;
esac
)SH";

// Written out in full instead of taken from the installer, so a change to the script has to be
// made here too. The braces of cleanup are single because the installer's copy is a format
// template, in which {{ and }} come out as { and }.
const std::string kScript = std::string(R"SH(#!/bin/bash
set -euo pipefail
workdir="$(mktemp -d)"
cleanup() {
  rm -rf "$workdir"
}
trap cleanup EXIT

zip="$workdir/Ollama-darwin.zip"
curl -L --fail -o "$zip" ")SH") +
                            std::string(OLLAMA_ARCHIVE_URL) + R"SH("
ditto -x -k "$zip" "$workdir/extracted"
app="$workdir/extracted/Ollama.app"
test -d "$app"
codesign --verify --deep --strict --verbose=2 "$app"
spctl --assess --type execute --verbose=2 "$app"
pkill -x Ollama 2>/dev/null || true
rm -rf /Applications/Ollama.app
ditto "$app" /Applications/Ollama.app
mkdir -p /usr/local/bin
ln -sf /Applications/Ollama.app/Contents/Resources/ollama /usr/local/bin/ollama
)SH";

TEST(OllamaInstaller, Outcomes) {
  const struct {
    std::string answer;  // QZ_ANSWER; "cancel": the shared stand-in's cancelled dialog
    // "ok " or "error " followed by the text. "blank" prints only spaces and "signal" dies before
    // printing, so both have an empty summary and get the sentence without a colon; "fail" carries
    // its stderr line after the colon.
    std::string want;
    bool opened;
  } cases[] = {
      {"ok", "ok Ollama installed. The API is available at http://127.0.0.1:11434.", true},
      {"fail", "error Ollama installation failed: curl: (22) The requested URL returned error: 404", false},
      {"blank", "error Ollama installation failed.", false},
      {"signal", "error Ollama installation failed.", false},
      {"cancel", "error Authorization was cancelled or denied.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Sandbox sb;
    // Must come before install_ollama, which on another system returns before it launches
    // anything.
    set_host_platform_for_testing(HostPlatform::macos);
    const fs::path tmp = sb.root() / "tmp";
    fs::create_directories(tmp);
    // A temporary folder of its own, so whatever the installer puts there or leaves there can be
    // seen.
    sb.set_env("TMPDIR", tmp.string());
    sb.set_env("QZ_ANSWER", c.answer);
    const fs::path open_log = sb.root() / "open.log";
    sb.add_program("open", "#!/bin/sh\necho \"$*\" >>'" + open_log.string() + "'\n");
    test::add_osascript_stand_in(sb);
    // kAnswerInstead has no branch for this answer and would exit 0, so the row would come out as
    // "ok" if the dialog were not cancelled first.
    if (c.answer == "cancel") sb.set_env("QZ_OSASCRIPT_ANSWER", "cancel");
    sb.set_env("QZ_OSASCRIPT_INSTEAD", sb.add_program("answer", kAnswerInstead).string());
    sb.set_env("QZ_OSASCRIPT_SEEN", (sb.root() / "seen").string());
    // The value is a shell command, hence the quoting of the path it writes to.
    sb.set_env("QZ_OSASCRIPT_DURING_PROMPT", "ls -A \"$TMPDIR\" >" + shell_quote((sb.root() / "during").string()));

    const Result<std::string> got = install_ollama();
    EXPECT_EQ(got ? "ok " + *got : "error " + got.error(), c.want);
    // The administrator's credentials cover exactly this text, which is on
    // no disk while the dialog is shown.
    EXPECT_EQ(read_text(sb.root() / "seen"), kScript);
    EXPECT_EQ(read_text(sb.root() / "during"), "");
    EXPECT_TRUE(fs::is_empty(tmp));
    if (c.opened) {
      EXPECT_TRUE(test::eventually([&] { return read_text(open_log) == "-a Ollama --args hidden\n"; }));
    } else {
      // Needs no waiting: the failure paths return without starting anything.
      EXPECT_FALSE(fs::exists(open_log));
    }
  }
}

// Ends the installer's answer (which may span lines) in what the private
// root reports.
constexpr char kEndOfAnswer = '\x1e';

// A Mac as the Ollama installer sees it, for the real script: `curl`
// fetches the archive from the loopback release server, the stand-in
// `osascript` runs the script file, `ditto` unpacks with unzip and copies
// with cp, and `codesign`, `spctl`, `pkill` and `open` only log their calls.
// An earlier Ollama is installed first, with a file the new one lacks.
struct OllamaMac {
  // Has to stay the first member: the paths below are built from it, and as members are destroyed
  // in reverse order the server goes before the sandbox.
  Sandbox sb;
  std::unique_ptr<test::ReleaseServer> server;
  fs::path tmp = sb.root() / "tmp";
  fs::path calls = sb.root() / "calls";
  fs::path files = sb.root() / "files";

  OllamaMac() {
    set_host_platform_for_testing(HostPlatform::macos);
    EXPECT_TRUE(test::ensure_release_test_certificates());
    server = test::ReleaseServer::on_build_port();
    // The real curl reads this variable, so it accepts the test server's certificate with the
    // script unchanged.
    sb.set_env("CURL_CA_BUNDLE", std::string(RELEASE_CA_BUNDLE));
    fs::create_directories(tmp);
    sb.set_env("TMPDIR", tmp.string());
    for (const char* tool : {"bash", "curl", "mktemp", "rm", "mkdir", "ln", "cp", "unzip"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        // Where both folders hold the tool the first one wins; without the second check, creating
        // the same link again would throw.
        if (fs::exists(fs::path(dir) / tool) && !fs::exists(sb.bin() / tool)) {
          fs::create_symlink(fs::path(dir) / tool, sb.bin() / tool);
        }
      }
    }
    // From here on a program that is neither linked above nor added below is not found, instead of
    // being taken from the host.
    sb.set_env("PATH", sb.bin().string());
    sb.set_env("QZ_TEST_CALLS", calls.string());
    test::add_osascript_stand_in(sb);
    // The copy form insists that the target does not exist. cp -R into an existing folder would
    // nest the new bundle inside the old one, so a script that skipped its rm would fail here with
    // 97.
    sb.add_program("ditto", R"SH(#!/bin/bash
if [[ $# -eq 4 && $1 == -x && $2 == -k ]]; then
  echo "ditto -x -k" >>"$QZ_TEST_CALLS"
  exec unzip -q "$3" -d "$4"
fi
[[ $# -eq 2 && -d $1 && ! -e $2 ]] || { echo "ditto: unexpected call: $*" >&2; exit 97; }
echo "ditto $2" >>"$QZ_TEST_CALLS"
exec cp -R "$1" "$2"
)SH");
    // Logs the first four arguments only. The fifth is the bundle's path, which contains the
    // random name from mktemp and would make the expected log unpredictable.
    sb.add_program("codesign", R"SH(#!/bin/bash
echo "codesign ${@:1:4}" >>"$QZ_TEST_CALLS"
[[ -z ${QZ_TEST_UNSIGNED:-} ]] || { echo "$5: a sealed resource is missing or invalid" >&2; exit 1; }
)SH");
    sb.add_program("spctl", "#!/bin/bash\necho \"spctl ${@:1:4}\" >>\"$QZ_TEST_CALLS\"\n");
    // Exits 1, as pkill does when no process matches, so the script gets past this step only
    // through its "|| true" under set -e.
    sb.add_program("pkill", "#!/bin/bash\necho \"pkill $*\" >>\"$QZ_TEST_CALLS\"\nexit 1\n");
    sb.add_program("open", "#!/bin/bash\necho \"open $*\" >>\"$QZ_TEST_CALLS\"\n");
  }

  // Serves a zip of the folder `top` (relative to `files`) at the archive's
  // address.
  void serve_archive(const std::string& top) {
    const fs::path zip = files / "Ollama-darwin.zip";
    // zip adds to an archive that already exists. Without this, a second call with "Ollama" would
    // still serve the Ollama.app packed by the first.
    fs::remove(zip);
    ProcessOptions in_files;
    // Entry names are relative to this folder, which puts `top` at the top of the archive.
    in_files.cwd = files;
    const Result<ProcessOutput> zipped = run_process("/usr/bin/zip", {"-qr", zip.string(), top}, in_files);
    EXPECT_TRUE(zipped && zipped->success());
    server->set_answer(archive_path(), {.body_file = zip});
  }

  static std::string archive_path() {
    const std::string_view url = OLLAMA_ARCHIVE_URL;
    return std::string(url.substr(url.find('/', url.find("//") + 2)));
  }

  // Runs install_ollama with empty /Applications and /usr/local holding the
  // earlier Ollama; answers its outcome, the installed program's text and
  // where the link points.
  std::string install() {
    return test::run_with_private_mounts(sb.root() / "root", {"/Applications", "/usr/local"}, [] {
      const std::string app = "/Applications/Ollama.app/Contents/Resources";
      const Result<ProcessOutput> earlier = run_process(
          "/bin/bash", {"-c", "mkdir -p " + app + " /usr/local/bin && echo earlier >" + app + "/ollama && echo x >" +
                                  app + "/only-earlier && ln -s " + app + "/ollama /usr/local/bin/ollama"});
      // Carries no end mark, so the caller takes the whole string as the answer and the installed
      // part as empty.
      if (!earlier || !earlier->success()) return std::string("prepare failed");
      const Result<std::string> got = install_ollama();
      std::error_code ec;
      // The file only-earlier tells replacing from copying over: a bundle merged into the old one
      // would keep it. With the error code, a missing link reads as an empty path instead of
      // throwing.
      return (got ? "ok " + *got : "error " + got.error()) + kEndOfAnswer + read_text(app + "/ollama") +
             (fs::exists(app + "/only-earlier") ? "only-earlier kept\n" : "") +
             fs::read_symlink("/usr/local/bin/ollama", ec).string();
    });
  }
};

TEST(OllamaInstaller, TheBuiltInScriptEndToEnd) {
  QZ_REQUIRE_PRIVATE_MOUNTS();
  const std::string link = "/Applications/Ollama.app/Contents/Resources/ollama";
  // What install() reports when nothing was replaced. The failing rows share it, because none of
  // them gets as far as the script's rm.
  const std::string earlier = "earlier\nonly-earlier kept\n" + link;
  const std::string checks = "ditto -x -k\ncodesign --verify --deep --strict --verbose=2\n";
  const struct {
    const char* why;
    // Runs after the good archive is served, so a row can replace the answer or add a setting.
    std::function<void(OllamaMac&)> arrange;
    std::string want_answer;  // a prefix when it ends in ": "
    std::string want_installed;
    // curl leaves no entry here, so an empty log means ditto was not reached. In the 404 row,
    // --fail turns the status into an error and set -e ends the script.
    std::string want_calls;
    // Searched for in the answer; an empty string is found in any text, so such rows check nothing
    // more.
    std::string want_in_detail;
  } cases[] = {
      {"a signed archive replaces the earlier Ollama and opens it hidden", [](OllamaMac&) {},
       "ok Ollama installed. The API is available at http://127.0.0.1:11434.", "new\n" + link,
       checks + "spctl --assess --type execute --verbose=2\npkill -x Ollama\nditto /Applications/Ollama.app\n"
                "open -a Ollama --args hidden\n",
       ""},
      {"the user cancels the credentials dialog", [](OllamaMac& m) { m.sb.set_env("QZ_OSASCRIPT_ANSWER", "cancel"); },
       "error Authorization was cancelled or denied.", earlier, "", ""},
      {"an archive without Ollama.app at its top", [](OllamaMac& m) { m.serve_archive("Ollama"); },
       "error Ollama installation failed: ", earlier, "ditto -x -k\n", ""},
      {"a bundle whose signature fails", [](OllamaMac& m) { m.sb.set_env("QZ_TEST_UNSIGNED", "1"); },
       "error Ollama installation failed: ", earlier, checks, "Ollama.app: a sealed resource is missing or invalid"},
      {"no archive at the address",
       [](OllamaMac& m) { m.server->set_answer(OllamaMac::archive_path(), {.status = 404}); },
       "error Ollama installation failed: ", earlier, "", "curl: (22) The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh one for each row, so logged calls, settings and server answers do not carry over.
    OllamaMac mac;
    write_text(mac.files / "Ollama.app/Contents/Resources/ollama", "new\n");
    write_text(mac.files / "Ollama.app/Contents/Info.plist", "<plist/>\n");
    // The same program under a top folder of the wrong name, served only by the row without
    // Ollama.app.
    write_text(mac.files / "Ollama/Contents/Resources/ollama", "new\n");
    mac.serve_archive("Ollama.app");
    c.arrange(mac);

    const std::string got = mac.install();
    const std::size_t end = got.find(kEndOfAnswer);
    const std::string answer = got.substr(0, end);
    if (c.want_answer.ends_with(": ")) {
      // A prefix alone is not enough: some detail has to follow the colon.
      EXPECT_TRUE(answer.starts_with(c.want_answer) && answer.size() > c.want_answer.size()) << got;
    } else {
      EXPECT_EQ(answer, c.want_answer) << got;
    }
    EXPECT_NE(answer.find(c.want_in_detail), std::string::npos) << got;
    EXPECT_EQ(end == std::string::npos ? "" : got.substr(end + 1), c.want_installed);
    // An exact comparison, so it also fixes the order: both checks come before pkill and before
    // the copy.
    EXPECT_EQ(read_text(mac.calls), c.want_calls);
    // Holds for the failing rows too, since the script's EXIT trap removes its folder however it
    // ends.
    EXPECT_TRUE(fs::is_empty(mac.tmp)) << "the script file or its working folder stays behind";
  }
}

// Without osascript on a Mac the launch fails; a build for Linux answers
// what to do there and starts nothing.
TEST(OllamaInstaller, NoOsascriptOrAnotherSystem) {
  const struct {
    HostPlatform system;
    const char* want;
  } rows[] = {
      {HostPlatform::macos, "Failed to launch elevated Ollama installer: No such file or directory (os error 2)"},
      {HostPlatform::linux_host,
       "Quorvel Hub installs Ollama only on macOS. On Linux, install Ollama with its Linux installer or your "
       "distribution's packages and start it; the Hub finds it at http://127.0.0.1:11434."},
  };
  for (const auto& row : rows) {
    Sandbox sb;
    // No osascript is added to this folder, so the macOS row fails at the launch. The Linux row
    // gets its text before any launch is tried.
    sb.set_env("PATH", sb.bin().string());
    set_host_platform_for_testing(row.system);
    const Result<std::string> got = install_ollama();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.want);
  }
}

}  // namespace
}  // namespace qz
