#include "core/updater/relaunch.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/app_binary.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Relaunch, ArgumentsAndShellScript) {
  EXPECT_EQ(relaunch_args(false), std::vector<std::string>{"--relaunch-after-update"});
  EXPECT_EQ(relaunch_args(true), (std::vector<std::string>{"--relaunch-after-update", "--detached"}));

  const fs::path odd = "/Applications/Quorvel \"Hub\" $(rm -rf ~)'s.app/quorvel-hub";
  const struct {
    std::uint64_t delay;
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {2, relaunch_args(false), {"-c", "sleep 2; exec \"$0\" \"$@\"", odd.string(), "--relaunch-after-update"}},
      {0,
       relaunch_args(true),
       {"-c", "sleep 0; exec \"$0\" \"$@\"", odd.string(), "--relaunch-after-update", "--detached"}},
      {18446744073709551615u, {}, {"-c", "sleep 18446744073709551615; exec \"$0\" \"$@\"", odd.string()}},
  };
  for (const auto& c : cases) EXPECT_EQ(relaunch_shell_args(odd, c.args, c.delay), c.want) << c.delay;
}

TEST(Relaunch, LocatesTheRunningProgramOrItsPackedImage) {
  Sandbox sb;
  sb.set_env("APPIMAGE", std::nullopt);
  sb.set_env("APPDIR", std::nullopt);
  const Result<fs::path> plain = locate_app_program();
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, *running_executable_path());

  // Inside a packed image the image file is what gets relaunched.
  sb.set_env("APPIMAGE", "/opt/Quorvel Hub.AppImage");
  sb.set_env("APPDIR", plain->parent_path().string());
  EXPECT_EQ(locate_app_program()->string(), "/opt/Quorvel Hub.AppImage");
  sb.set_env("APPDIR", (sb.root() / "elsewhere").string());
  EXPECT_EQ(*locate_app_program(), *plain);
}

// The relaunched program outlives us in a session of its own, with nothing
// of our terminal: standard streams on /dev/null, its own session, our
// environment and folder, its path and arguments exactly as given.
TEST(Relaunch, ProgramRunsDetachedWithNullStreamsAndExactArguments) {
  Sandbox sb;
  const fs::path report = sb.root() / "report";
  const fs::path program = sb.root() / "it's \"odd\" $(touch pwned) dir" / "quorvel-hub";
  sb.set_env("QZ_RELAUNCH_PROBE", "inherited");
  // The streams are read in a command substitution, whose own output is a
  // pipe: $$ is still the program's process there. Its name has no blank,
  // so the session is the sixth field of its stat line.
  test::write_text(program,
                   "#!/bin/sh\n"
                   "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                   "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                   "{\n"
                   "  echo \"$0\"\n"
                   "  printf '%s\\n' \"$@\"\n"
                   "  echo \"$streams\"\n"
                   "  echo \"pid=$$\"\n"
                   "  echo \"sid=$sid\"\n"
                   "  echo \"env=$QZ_RELAUNCH_PROBE\"\n"
                   "  pwd\n"
                   "} > '" +
                       report.string() +
                       ".tmp'\n"
                       "mv '" +
                       report.string() + ".tmp' '" + report.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  const std::vector<std::string> args = {"--relaunch-after-update", "--detached"};
  const Status started = relaunch_app(program, args, 0);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(report); })) << "the program never ran";

  const std::vector<std::string> got = lines_of(read_text(report));
  ASSERT_EQ(got.size(), 10u) << read_text(report);
  EXPECT_EQ(got[0], program.string());
  EXPECT_EQ(got[1], "--relaunch-after-update");
  EXPECT_EQ(got[2], "--detached");
  EXPECT_EQ(got[3], "/dev/null");
  EXPECT_EQ(got[4], "/dev/null");
  EXPECT_EQ(got[5], "/dev/null");
  ASSERT_TRUE(got[6].starts_with("pid="));
  const std::string pid = got[6].substr(4);
  // The shell led a new session and the program replaced it in place.
  EXPECT_EQ(got[7], "sid=" + pid);
  EXPECT_NE(got[7], "sid=" + std::to_string(::getsid(0)));
  EXPECT_EQ(got[8], "env=inherited");
  EXPECT_EQ(got[9], fs::current_path().string());
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(program.parent_path() / "pwned"));
}

TEST(Relaunch, ShellThatCannotStartIsAnErrorAndRunsNothing) {
  Sandbox sb;
  // One argument beyond the system's limit for a single argument: the exec
  // of the shell itself fails.
  const fs::path huge = sb.root() / std::string(200000, 'a');
  const Status started = relaunch_app(huge, relaunch_args(false), 0);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Failed to relaunch: Argument list too long (os error 7)");
}

}  // namespace
}  // namespace qz
