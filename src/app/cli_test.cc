/*
 * Checks the command line on two levels: the mode choice and the usage text by direct calls, and
 * the built program by running it and comparing its output bytes and exit status. The runs use
 * help and version alone, modes that print and return, so they need neither a display nor Docker.
 * A last test lists the libraries the program is linked with.
 */
#include "app/cli.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/process.h"
#include "core/util/text.h"

namespace qz {
namespace {

TEST(CliMode, FirstMatchingTestWinsWhateverTheOrder) {
  using V = std::vector<std::string>;
  // Only whole arguments in the exact case count: -v, --help=1 and --HELP fall through to desktop,
  // as a pairing link does. Where two modes are named, the winner stands last, so a rule that took
  // the first argument would fail.
  const struct {
    V args;
    CliMode mode;
  } cases[] = {
      {{}, CliMode::desktop},
      {{"--version", "--help"}, CliMode::help},
      {{"-h"}, CliMode::help},
      {{"-V"}, CliMode::version},
      {{"-v"}, CliMode::desktop},
      {{"--help=1"}, CliMode::desktop},
      {{"--HELP"}, CliMode::desktop},
      {{"qzhub://pair?code=1"}, CliMode::desktop},
      {{"--check", "update"}, CliMode::update},
      {{"--detached", "update"}, CliMode::update},
      {{"--detached", "--update-listener"}, CliMode::update_listener},
      {{"--detached"}, CliMode::detached},
      {{"x", "--detached", "-V"}, CliMode::version},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(select_cli_mode(c.args), c.mode) << joined;
  }
  EXPECT_TRUE(has_check_flag({"--check", "update"}));
  EXPECT_FALSE(has_check_flag({"update", "--check=1"}));
}

TEST(CliUsage, TwentyTwoLinesWithAlignedColumns) {
  // Written out in full instead of built with columns(), so a wrong column shows. The version is
  // part of it: a new release number has to be entered here and in VersionLine.
  EXPECT_EQ(usage_text(),
            "Quorvel Hub v0.3.9 \u2014 desktop app + headless launcher for the Tarvex Hub\n"
            "\n"
            "USAGE:\n"
            "  quorvel-hub                     Launch the desktop app (requires a graphical session)\n"
            "  quorvel-hub --detached          Start the Hub stack headless (no display needed) and exit\n"
            "  quorvel-hub update [--check]    Install (or just check for) desktop + stack updates\n"
            "  quorvel-hub --help | -h         Show this help\n"
            "  quorvel-hub --version | -V      Show the version\n"
            "\n"
            "NO GRAPHICAL SESSION? (SSH, servers, CI, agents)\n"
            "  The Hub itself runs in Docker and does not need a display.\n"
            "    quorvel-hub --detached        one-shot headless start of the Hub stack\n"
            "    qzhub --help                  full CLI: lifecycle, status, logs, pairing,\n"
            "                                  models, and app management\n"
            "  `qzhub` ships with this package and is also available via `npm install -g qz-hub`.\n"
            "\n"
            "ENVIRONMENT (developer stack override):\n"
            "  QZ_HUB_STACK_DEV=1                  Attach to an externally managed compose stack\n"
            "  QZ_HUB_STACK_DEV_COMPOSE_PATH=<path>     Compose file of that stack\n"
            "  QZ_HUB_STACK_DEV_ENV_PATH=<path>         Env file of that stack\n"
            "\n"
            "Docs: https://docs.quorvel.dev/hub/cli\n");
}

// The executable itself: exact bytes on standard output and the exit status.
class CliProcess : public ::testing::Test {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a run that did not start fails
  // the EXPECT and yields an empty output, which the caller can still compare.
  ProcessOutput run(std::vector<std::string> args) {
    auto out = run_process(QZ_HUB_BINARY, args);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : ProcessOutput{};
  }
};

TEST_F(CliProcess, HelpWinsOverVersion) {
  const ProcessOutput out = run({"--version", "--help"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, usage_text());
  EXPECT_EQ(out.stderr_bytes, "");
}

TEST_F(CliProcess, VersionLine) {
  const ProcessOutput out = run({"-V"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, "quorvel-hub v0.3.9\n");
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// Every start pays for the libraries loaded with the program; the HTTP
// library and its thirty dependencies are opened only when first used.
TEST(CliStartup, HttpLibraryIsNotLoadedAtStart) {
  // ldd lists the libraries loaded with the program, indirect ones too; one opened at run time
  // does not appear.
  auto out = run_process("/usr/bin/ldd", {QZ_HUB_BINARY});
  // Checked first, because the empty output of a failed ldd would pass both searches below.
  ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->stderr_text() : out.error());
  EXPECT_EQ(out->stdout_text().find("libcurl"), std::string::npos) << out->stdout_text();
  EXPECT_EQ(out->stdout_text().find("libcrypto"), std::string::npos) << out->stdout_text();
}

}  // namespace
}  // namespace qz
