// The one way the program starts another program. Arguments are passed as an
// argument vector, never through a shell. Every child starts with default
// signal handling and an empty signal mask, sees no descriptor of ours beyond
// standard input, output and error, and is always reaped.
//
// All functions may be called from many threads at once. They read the
// process environment, so they race with a concurrent setenv() like any other
// reader of it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "core/util/timing.h"

namespace qz {

namespace fs = std::filesystem;

// Changes to the environment a child starts with, applied in order: a value
// sets the variable, nullopt removes it.
using EnvEdits = std::vector<std::pair<std::string, std::optional<std::string>>>;

// PATH searched for a bare program name when the child's environment has none.
inline constexpr std::string_view DEFAULT_SEARCH_PATH = "/usr/bin:/bin";

// How long output is still read after the child has exited. A grandchild that
// outlives it may hold the pipes open for ever; its output past this point is
// dropped rather than hanging the caller.
inline constexpr Millis DRAIN_AFTER_EXIT{500};

struct ProcessOptions {
  // Start from an empty environment instead of a copy of ours.
  bool clear_env = false;
  EnvEdits env{};
  // The child's working directory; ours when unset. A relative program path
  // or PATH entry is taken relative to it.
  std::optional<fs::path> cwd{};
  // When it passes, the child's whole process group is killed with SIGKILL,
  // the child is reaped and whatever output arrived so far is returned with
  // `timed_out` set.
  std::optional<Millis> time_limit{};
  // Asked while the child runs, at least every 50 ms: once it answers true,
  // the child's whole process group is killed as for the time limit, and
  // the output so far is returned with `cancelled` set. For work that a
  // later decision makes pointless (a start once a stop has begun).
  std::function<bool()> cancel{};
};

struct ProcessOutput {
  // The exit status when the child exited, or the signal number when a
  // signal ended it (a child killed for the time limit normally reports
  // SIGKILL). Neither is set only when something else in this process reaped
  // the child first, e.g. with waitpid(-1, ...).
  std::optional<int> exit_code;
  std::optional<int> signal;
  // The signal left a core file.
  bool core_dumped = false;
  bool timed_out = false;
  // Killed because ProcessOptions::cancel answered true.
  bool cancelled = false;

  std::string stdout_bytes;
  std::string stderr_bytes;

  // The output decoded as UTF-8, invalid bytes replaced by U+FFFD.
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Exited with status 0 within the time limit, not cancelled.
  bool success() const { return !timed_out && !cancelled && exit_code == 0; }
};

// How the child ended, for messages: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)"; "unknown exit status" when neither is
// known.
std::string exit_status_text(const ProcessOutput& output);

// Runs `program` with `args` (argv[0] is `program` as given) and waits for it.
// Standard input is /dev/null; standard output and error are captured
// separately. The child leads a new process group.
//
// A name without "/" is looked up in the PATH of the child's environment
// (after `options.env`, or DEFAULT_SEARCH_PATH when that has none); only
// regular files with execute permission match. A name with "/" is used as is.
//
// An error means no child ran (or it could not be exec'd), and its text is
// the system's, e.g. "No such file or directory (os error 2)" for a program
// that is not found, "Permission denied (os error 13)" for a file that is not
// executable. A program that ran and failed is a success here: look at
// exit_code / signal.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Starts `program` in a new session with standard input, output and error on
// /dev/null, and returns without waiting. The program is found as for
// run_process. A detached thread waits for the child so that it never lingers
// as a zombie. Errors are those of run_process.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args, const EnvEdits& env = {});

// Starts `program` as part of this program: our environment, working
// directory, standard input, output and error, session and process group.
// Returns its process id without waiting; a detached thread reaps it. Found
// and failing as for run_process.
Result<int> spawn_attached(const std::string& program, const std::vector<std::string>& args);

// Starts `program` in our own session and process group, standard input on
// /dev/null and standard output and error on the given descriptors, and
// returns its process id without waiting. A detached thread reaps it when it
// ends, so an ended child leaves no zombie and its id stops naming a process.
// The caller still owns (and closes) the two descriptors. Errors are those of
// run_process.
Result<pid_t> start_background(const std::string& program, const std::vector<std::string>& args, int stdout_fd,
                               int stderr_fd);

// How a child of start_watched stood when the wait ended: its exit status or
// signal when it ended within the wait, else `still_running`.
struct BriefRun {
  std::optional<int> exit_code{};
  std::optional<int> signal{};
  bool still_running = false;
};

// What a watcher of start_watched is told: how the child stood when the
// wait ended, and how it ended once it has.
struct ChildWatch {
  // Once: when the child ended within the wait (its status), or when the
  // wait passed with it still running (`still_running`).
  std::function<void(const BriefRun& settled)> settled{};
  // Once, after `settled`: how it ended (never, for one that runs for ever).
  std::function<void(const BriefRun& ended)> ended{};
};

// Starts `program` as spawn_detached does and returns as soon as it runs,
// never waiting for it: a thread of ours waits for it instead, tells
// `watch` on that thread and reaps the child. For hand-over programs whose
// callers must not be held while the program stays with what it opened.
// Errors are those of run_process (and then nothing is told).
Status start_watched(const std::string& program, const std::vector<std::string>& args, Millis wait, ChildWatch watch);

}  // namespace qz
