/*
 * Exercises the client lookup, the child's environment and the engine override against throwaway
 * sandboxes, where a scripted `which` and a fake `docker` answer in place of real ones. The lookup
 * result is kept for the whole process, so a case sets up PATH, `which` and the install folders
 * before its first call, and table-driven cases build a new sandbox per row. Results are read from
 * return values, from the fake client's recorded calls, or from a file that the scripted `which`
 * appends to.
 */
#include "core/docker/docker_program.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using test::write_text;

// PATH of a sandbox without the system folders, where `which` (a shell
// script of the system) is reachable only when linked in.
void isolate_path(DockerSandbox& t, bool with_which) {
  t.sb.set_env("PATH", t.sb.bin().string());
  // Without the link `which` cannot be started at all, which run_which_docker treats like a
  // `which` that found nothing.
  if (with_which) fs::create_symlink("/usr/bin/which", t.sb.bin() / "which");
}

TEST(DockerProgram, LocateFollowsWhichThenFixedLocationsThenBareName) {
  // The fixed-location setups leave the earlier folders empty, so the loop in locate_docker has to
  // step past a failed stat before it finds the client.
  enum class Setup { stand_in_on_path, only_second_fixed, only_third_fixed, nowhere };
  const struct {
    Setup setup;
    bool with_which;  // false: `which` itself cannot be started
    int expect_dir;   // -1: the stand-in in bin, -2: "docker", else that fixed folder
  } cases[] = {
      {Setup::stand_in_on_path, true, -1},  {Setup::only_second_fixed, true, 1},  // `which` runs and finds nothing
      {Setup::only_second_fixed, false, 1}, {Setup::only_third_fixed, false, 2},
      {Setup::nowhere, true, -2},           {Setup::nowhere, false, -2},
  };
  for (const auto& c : cases) {
    DockerSandbox t;
    isolate_path(t, c.with_which);
    if (c.setup != Setup::stand_in_on_path) fs::remove(t.sb.bin() / "docker");
    if (c.setup == Setup::only_second_fixed) t.docker.install_as(t.docker.install_dirs()[1]);
    if (c.setup == Setup::only_third_fixed) t.docker.install_as(t.docker.install_dirs()[2]);
    const std::string expected = c.expect_dir == -1   ? (t.sb.bin() / "docker").string()
                                 : c.expect_dir == -2 ? "docker"
                                                      : (t.docker.install_dirs()[c.expect_dir] / "docker").string();
    EXPECT_EQ(locate_docker(), expected) << static_cast<int>(c.setup) << " which=" << c.with_which;
  }
}

TEST(DockerProgram, WhichOutputTakesFirstNonBlankLine) {
  const struct {
    const char* printed;
    int status;
    bool falls_through;
  } cases[] = {
      {"\n  /x/first/docker  \n/x/second/docker\n", 0, false},
      {"\n \t\n", 0, true},
      {"/x/first/docker\n", 1, true},  // a failing `which` is not believed
  };
  for (const auto& c : cases) {
    DockerSandbox t;
    // The text lands inside single quotes as printf's format, so a new case must not contain a
    // quote, a percent sign or a backslash; the newlines in it are real ones.
    t.sb.add_program("which", fmt::format("#!/bin/sh\nprintf '{}'\nexit {}\n", c.printed, c.status));
    // A client in the first fixed folder makes a rejected `which` answer visible: locate_docker
    // then returns this path, not the bare name.
    t.docker.install_as(t.docker.install_dirs()[0]);
    const std::string fixed = (t.docker.install_dirs()[0] / "docker").string();
    EXPECT_EQ(locate_docker(), c.falls_through ? fixed : "/x/first/docker") << c.printed;
    // The engine-bound form never tries the fixed locations.
    EXPECT_EQ(docker_cli_for_host(std::nullopt).program, c.falls_through ? "docker" : "/x/first/docker");
  }
}

// With no client anywhere, every Docker run of a start would ask `which`
// again; it is asked once per run, from any number of threads, until the
// process-wide state is reset.
TEST(DockerProgram, LooksTheProgramUpOncePerRun) {
  DockerSandbox t;
  isolate_path(t, false);  // the machine's own clients out of reach
  fs::remove(t.sb.bin() / "docker");
  const fs::path asked = t.sb.root() / "which-runs";
  // Each run appends its arguments as one line, so counting newlines counts runs. Exit status 1
  // makes "not found" the answer that must be remembered.
  t.sb.add_program("which", fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nexit 1\n", asked.string()));
  auto runs = [&] {
    const std::string text = test::read_text(asked);
    return std::count(text.begin(), text.end(), '\n');
  };

  // Four threads make three calls each, twelve requests for the program in all. lookup_mutex is
  // held while `which` runs, so late callers wait for the first answer and do not start their own.
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([] {
      EXPECT_EQ(locate_docker(), "docker");
      EXPECT_EQ(docker_cli_for_host("unix:///x.sock").program, "docker");
      EXPECT_EQ(command_stdout(std::nullopt, {"info"}), std::nullopt);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(test::read_text(asked), "docker\n");

  // A client found is remembered the same way.
  test::reset_process_state();
  t.docker.install_as(t.docker.install_dirs()[1]);
  EXPECT_EQ(locate_docker(), (t.docker.install_dirs()[1] / "docker").string());
  EXPECT_EQ(locate_docker(), (t.docker.install_dirs()[1] / "docker").string());
  // The two remembered answers are separate: `located` now holds the fixed path, while `which`
  // still holds "not found", and this form reads only the latter.
  EXPECT_EQ(docker_cli_for_host(std::nullopt).program, "docker");
  // One run before the reset and one after it.
  EXPECT_EQ(runs(), 2);
}

TEST(DockerProgram, ChildPathPutsDockerFoldersFirst) {
  DockerSandbox t;
  // Brings back the built-in folders so that the literal below can be compared; only strings are
  // checked here, and no client is started.
  set_docker_install_dirs_for_testing(std::nullopt);
  t.sb.set_env("PATH", "/usr/bin:/bin");
  const std::optional<std::string> path = widened_search_path();
  EXPECT_EQ(path, "/usr/local/bin:/opt/homebrew/bin:/Applications/Docker.app/Contents/Resources/bin:/usr/bin:/bin");

  const DockerCommand with_host = docker_cli_for_host("unix:///x.sock");
  EXPECT_EQ(with_host.env, (EnvEdits{{"PATH", *path}, {"DOCKER_HOST", "unix:///x.sock"}}));
  EXPECT_EQ(docker_cli_for_host(std::nullopt).env, (EnvEdits{{"PATH", *path}}));

  // With no usable PATH there is no edit at all. Passing the prefix alone would replace what the
  // child inherits.
  t.sb.set_env("PATH", std::nullopt);
  EXPECT_EQ(widened_search_path(), std::nullopt);
  EXPECT_EQ(docker_cli_for_host(std::nullopt).env, EnvEdits{});
  // The byte 0xff never occurs in valid UTF-8, so this PATH counts as unusable even though its
  // first folder is fine.
  t.sb.set_env("PATH", "/usr/bin:\xff");
  EXPECT_EQ(widened_search_path(), std::nullopt);
}

TEST(DockerProgram, ChildSeesWidenedPathAndHost) {
  DockerSandbox t;
  t.docker.set_compose_version("2.40.3");
  const std::string inherited = t.sb.bin().string() + ":/usr/bin:/bin";
  t.sb.set_env("PATH", inherited);
  // The first call must override this value, and the second, given no host, must let it through to
  // the child.
  t.sb.set_env("DOCKER_HOST", "unix:///inherited.sock");
  ASSERT_TRUE(command_stdout("tcp://10.0.0.1:2375", {"compose", "version", "--short"}));
  ASSERT_TRUE(command_stdout(std::nullopt, {"compose", "version", "--short"}));
  const auto calls = t.docker.calls();
  // Must stop the test on a mismatch, since both entries are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  std::string prefix;
  for (const fs::path& d : t.docker.install_dirs()) prefix += d.string() + ":";
  EXPECT_EQ(calls[0].path, prefix + inherited);
  EXPECT_EQ(calls[0].docker_host, "tcp://10.0.0.1:2375");
  EXPECT_EQ(calls[1].docker_host, "unix:///inherited.sock");
}

TEST(DockerProgram, CommandStdoutOnlyForSuccessAndUntrimmed) {
  DockerSandbox t;
  t.docker.add_engine("unix:///e.sock");
  // The two answers are used in turn for the same arguments: the first run succeeds, the second
  // prints text but exits with 1, and that text must be dropped.
  t.docker.answer({"info", "--format", "{{.ServerVersion}}"},
                  {{.stdout_text = " 28.1.1 \n"}, {.stdout_text = "printed anyway\n", .exit = 1}});
  EXPECT_EQ(command_stdout("unix:///e.sock", {"info", "--format", "{{.ServerVersion}}"}), " 28.1.1 \n");
  EXPECT_EQ(command_stdout("unix:///e.sock", {"info", "--format", "{{.ServerVersion}}"}), std::nullopt);
  t.docker.set_engine("unix:///e.sock", {{"hang_seconds", 60}});
  // Read at each call, so the shortened limit applies to the next run and ends the 60-second hang
  // after 200 ms.
  waits().docker_probe_limit = Millis{200};
  EXPECT_EQ(command_stdout("unix:///e.sock", {"version", "--format", "{{.Server.Version}}"}), std::nullopt);
}

TEST(DockerProgram, HostOverridePrefersHubVariableAndIgnoresBlank) {
  const struct {
    std::optional<std::string> hub;
    std::optional<std::string> docker;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"   ", " unix:///var/run/other.sock ", "unix:///var/run/other.sock"},
      {" tcp://a:1 ", "unix:///b.sock", "tcp://a:1"},
      {"", "", std::nullopt},
      {"\xff", "tcp://b:2", "tcp://b:2"},
      {std::nullopt, "\t\n", std::nullopt},
  };
  // For the second row, "   " trims to nothing and the loop moves on to DOCKER_HOST; for the
  // fifth, valid_env already rejects "\xff" before any trimming.
  for (const auto& c : cases) {
    test::Sandbox sb;
    // Both variables are set in every row, absent values included, so nothing from the machine's
    // own environment can decide the result.
    sb.set_env("QZ_HUB_DOCKER_HOST", c.hub);
    sb.set_env("DOCKER_HOST", c.docker);
    EXPECT_EQ(docker_host_override(), c.expected) << c.hub.value_or("<unset>") << " / " << c.docker.value_or("<unset>");
  }
}

}  // namespace
}  // namespace qz
