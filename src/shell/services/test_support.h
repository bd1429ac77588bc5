// What the services' tests share: a private folder per test, environment
// changes undone at the end of the test, and copies of the test binary
// started in a named child mode (a second launch, a writer to kill, a
// desktop session under Xvfb). The shell's tests stand apart from the core's
// test support, which links the whole core: the shell stands on util alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qz::shell::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) environment variables until it is gone.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
class ScopedEnv {
 public:
  explicit ScopedEnv(EnvChanges changes);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A copy of this test binary running `mode` (registered with
// QZ_CHILD_MODE), its standard output on a pipe.
// A child still running when its Child is gone (a failed assertion returned
// early) is killed and reaped, so that no test leaves a process behind.
struct Child {
  pid_t pid = -1;
  int out = -1;
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();
  // One line of its output without the line feed; nullopt at its end.
  std::optional<std::string> read_line();
  // Everything it still writes, until it closes its output.
  std::string read_rest();
  // Waits for it; its exit status, or 128 + the signal that ended it.
  int wait();
  void kill_hard();

 private:
  std::string buffer_;
};

Child start_child(const std::string& mode, const std::vector<std::string>& args,
                  const std::vector<std::string>& wrapper = {}, const std::string& cwd = {});

// Runs a program to its end with argv only; its exit status and output.
struct Run {
  int status = -1;
  std::string out;
};
Run run_program(const std::vector<std::string>& argv);

// Waits up to `limit` for the condition; true when it became true. The limit
// only stops a broken test from hanging; a correct one never reaches it.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text, unsigned mode = 0644);
void write_program(const fs::path& path, const std::string& script);

// Whether a program is found on PATH.
bool program_found(const std::string& name);

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

using ChildMain = int (*)(const std::vector<std::string>& args);
std::map<std::string, ChildMain>& child_modes();
struct RegisterChild {
  RegisterChild(const char* name, ChildMain main) { child_modes()[name] = main; }
};

}  // namespace qz::shell::test

// int NAME_child(args): the body of a child mode named NAME.
#define QZ_CHILD_MODE(name)                                                      \
  int name##_child(const std::vector<std::string>& args);                        \
  static ::qz::shell::test::RegisterChild register_##name(#name, &name##_child); \
  int name##_child(const std::vector<std::string>& args)

// Skips the test when a tool it needs is missing, or fails it under CI
// (CI=true), where the set-up installs every tool.
#define QZ_REQUIRE_TOOL(available, what)                                     \
  do {                                                                       \
    if (!(available)) {                                                      \
      if (::qz::shell::test::under_ci()) FAIL() << "CI=true but " << (what); \
      GTEST_SKIP() << (what);                                                \
    }                                                                        \
  } while (false)
