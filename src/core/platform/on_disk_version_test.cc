#include "core/platform/on_disk_version.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/util/timing.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;

std::string describe(const OnDiskVersionState& s) {
  return "(" + s.expected + ", " + s.on_disk.value_or("absent") + ", " + (s.differs ? "differs" : "same") + ")";
}

// Processes whose parent is this one.
int children_of_this_process() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold blanks, so read after
    // its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid()) ++count;
  }
  ::closedir(proc);
  return count;
}

// A stand-in for the running executable: a script that counts its runs and
// prints what a row gives. The process "started" from its first version.
struct AppFile {
  Sandbox sb;
  fs::path path = sb.root() / "app dir" / "quorvel-hub";
  fs::path runs = sb.root() / "runs";
  std::optional<StartedBinary> started;

  AppFile() {
    reset_on_disk_version_cache_for_testing();
    install("echo 'quorvel-hub v0.3.9'");
    started = StartedBinary{path, file_stamp(path)};
  }
  ~AppFile() { reset_on_disk_version_cache_for_testing(); }

  // Replaces the file as an installer does: a new file renamed over it.
  void install(const std::string& body) {
    const fs::path fresh = sb.root() / "fresh";
    test::write_text(fresh, "#!/bin/sh\necho run >> '" + runs.string() + "'\n" + body + "\n");
    fs::permissions(fresh, fs::perms::owner_all);
    fs::create_directories(path.parent_path());
    fs::rename(fresh, path);
  }
  std::size_t run_count() const {
    const std::string text = read_text(runs);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  OnDiskVersionState ask(std::string_view expected = "0.3.9") const {
    return on_disk_version_state_of(started, expected);
  }
};

TEST(OnDiskVersion, ReplacedExecutableIsRunOnceAndItsAnswerKeptForItsStamp) {
  const struct {
    const char* why;
    std::string body;  // the replacement's script after its run count
    std::string want;
  } cases[] = {
      {"a newer build", "echo 'quorvel-hub v0.4.0'", "(0.3.9, 0.4.0, differs)"},
      {"the same version, new file", "echo 'quorvel-hub v0.3.9'", "(0.3.9, 0.3.9, same)"},
      {"the whole last word, suffixes and all", "printf 'quorvel-hub 0.4.0-beta.1+b7\\r\\n'",
       "(0.3.9, 0.4.0-beta.1+b7, differs)"},
      {"every leading v goes", "echo 'quorvel-hub vv1.2'", "(0.3.9, 1.2, differs)"},
      {"words split at any white space", "printf 'quorvel-hub\\t0.5.0  \\n'", "(0.3.9, 0.5.0, differs)"},
      {"only the program name", "echo 'quorvel-hub'", "(0.3.9, absent, differs)"},
      {"a version word without a dot", "echo 'quorvel-hub v4'", "(0.3.9, absent, differs)"},
      {"a word that does not begin with a digit", "echo 'quorvel-hub v.4.0'", "(0.3.9, absent, differs)"},
      {"a failing run, whatever it printed", "echo 'quorvel-hub v0.4.0'; exit 1", "(0.3.9, absent, differs)"},
      {"only the first line counts", "echo 'quorvel-hub'; echo 'quorvel-hub v0.4.0'", "(0.3.9, absent, differs)"},
      {"output that is not UTF-8", "printf 'quorvel-hub\\377 v0.4.0\\n'", "(0.3.9, absent, differs)"},
      {"no output at all", "true", "(0.3.9, absent, differs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AppFile app;
    app.install(c.body);
    EXPECT_EQ(describe(app.ask()), c.want);
    EXPECT_EQ(describe(app.ask()), c.want);
    EXPECT_EQ(app.run_count(), 1u) << "the second call must reuse the answer for the unchanged file";
  }
}

TEST(OnDiskVersion, UnchangedOrVanishedFileRunsNothing) {
  {
    AppFile app;
    EXPECT_EQ(describe(app.ask()), "(0.3.9, absent, same)");
    EXPECT_EQ(describe(app.ask("vv0.3.9")), "(0.3.9, absent, same)");
    fs::remove(app.path);
    EXPECT_EQ(describe(app.ask()), "(0.3.9, absent, same)");
    EXPECT_EQ(app.run_count(), 0u);
  }
  {
    AppFile app;
    app.started.reset();  // the executable's path was never known
    app.install("echo 'quorvel-hub v0.4.0'");
    EXPECT_EQ(describe(app.ask("v0.3.9")), "(0.3.9, absent, same)");
    EXPECT_EQ(app.run_count(), 0u);
  }
  {
    // The running build is what this test binary was built as, and its file
    // has not changed since it started.
    Sandbox sb;
    EXPECT_EQ(describe(on_disk_version_state(build_version())), "(" + build_version() + ", absent, same)");
  }
}

TEST(OnDiskVersion, ComparesWithTheCallersVersionAndFollowsEachNewStamp) {
  AppFile app;
  app.install("echo 'quorvel-hub v0.4.0'");
  EXPECT_EQ(describe(app.ask("vv0.4.0")), "(0.4.0, 0.4.0, same)");
  EXPECT_EQ(describe(app.ask("0.4")), "(0.4, 0.4.0, differs)") << "compared byte for byte, no ordering";
  EXPECT_EQ(app.run_count(), 1u);

  // A file that started without a readable stamp counts as changed once
  // one can be read.
  app.started->stamp.reset();
  EXPECT_EQ(describe(app.ask()), "(0.3.9, 0.4.0, differs)");
  EXPECT_EQ(app.run_count(), 1u);

  app.install("echo 'quorvel-hub v0.5.0'");
  EXPECT_EQ(describe(app.ask()), "(0.3.9, 0.5.0, differs)");
  EXPECT_EQ(app.run_count(), 2u);
  // Back to the very bytes of the start, but a new file: still run.
  app.install("echo 'quorvel-hub v0.3.9'");
  EXPECT_EQ(describe(app.ask()), "(0.3.9, 0.3.9, same)");
  EXPECT_EQ(app.run_count(), 3u);
}

TEST(OnDiskVersion, HungReplacementIsKilledAndReaped) {
  AppFile app;
  // Whatever the limit, this child never answers; a short one keeps the
  // test short.
  waits().on_disk_version_limit = Millis{300};
  const fs::path pid_file = app.sb.root() / "pid";
  app.install("echo $$ > '" + pid_file.string() + "'; echo 'quorvel-hub v0.4.0'; exec sleep 600");

  EXPECT_EQ(describe(app.ask()), "(0.3.9, absent, differs)");
  EXPECT_EQ(children_of_this_process(), 0) << "the hung child was left running or unreaped";
  if (fs::exists(pid_file)) {
    const pid_t pid = std::stoi(read_text(pid_file));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
  // The failure is remembered for this file: it is not run again.
  EXPECT_EQ(describe(app.ask()), "(0.3.9, absent, differs)");
  EXPECT_LE(app.run_count(), 1u);
}

}  // namespace
}  // namespace qz
