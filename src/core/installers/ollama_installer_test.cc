#include "core/installers/ollama_installer.h"

#include <string>

#include <gtest/gtest.h>

#include "core/platform/build_settings.h"
#include "tests/support/eventually.h"
#include "tests/support/osascript_stand_in.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::Sandbox;

// Keeps a copy of the script it is asked to run and answers as QZ_ANSWER
// says, without running it (the script would write /Applications).
constexpr const char* kRecordingOsascript = R"SH(#!/bin/bash
prefix='do shell script quoted form of POSIX path of "'
suffix='" with administrator privileges'
path=${2#"$prefix"}
path=${path%"$suffix"}
cp "$path" "$QZ_SEEN_SCRIPT"
stat -c %a "$path" >"$QZ_SEEN_SCRIPT.mode"
case "$QZ_ANSWER" in
ok) echo "installed" ;;
fail) echo "curl: (22) The requested URL returned error: 404" >&2; exit 1 ;;
blank) printf '  \n'; exit 1 ;;
signal) kill -s KILL $$ ;;
esac
)SH";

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
    const fs::path tmp = sb.root() / "tmp";
    fs::create_directories(tmp);
    sb.set_env("TMPDIR", tmp.string());
    sb.set_env("QZ_ANSWER", c.answer);
    sb.set_env("QZ_SEEN_SCRIPT", (sb.root() / "seen").string());
    const fs::path open_log = sb.root() / "open.log";
    sb.add_program("open", "#!/bin/sh\necho \"$*\" >>'" + open_log.string() + "'\n");
    if (c.answer == "cancel") {
      test::add_osascript_stand_in(sb);
      sb.set_env("QZ_OSASCRIPT_ANSWER", "cancel");
    } else {
      sb.add_program("osascript", kRecordingOsascript);
    }

    const Result<std::string> got = install_ollama();
    EXPECT_EQ(got ? "ok " + *got : "error " + got.error(), c.want);
    if (c.answer != "cancel") {
      EXPECT_EQ(read_text(sb.root() / "seen"), kScript);
      EXPECT_EQ(read_text(sb.root() / "seen.mode"), "700\n");
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << "the script file stays behind";
    if (c.opened) {
      EXPECT_TRUE(test::eventually([&] { return read_text(open_log) == "-a Ollama --args hidden\n"; }));
    } else {
      EXPECT_FALSE(fs::exists(open_log));
    }
  }
}

TEST(OllamaInstaller, NoOsascript) {
  Sandbox sb;
  sb.set_env("PATH", sb.bin().string());
  const Result<std::string> got = install_ollama();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to launch elevated Ollama installer: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qz
