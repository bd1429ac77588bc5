// The application's native commands, called by name from the pages of the
// window: one table of the 35 names, and the frame every call runs in. The
// window shell admits a call (permission table) and hands it here; the
// answer goes back through the call's reply.
//
// The frame: a name is matched byte for byte; seven short commands run at
// once on the calling (main) thread, every other call moves whole into a task
// of the application's runtime (runtime.h) and dispatch_command returns
// without waiting. The task takes the command's inputs in the table's order
// (page arguments by key and kind, registered state, managed_state.h); the
// first that fails answers the call with the frame's error text and nothing
// runs. Work that blocks runs as one job on the runtime's blocking pool; a job
// that panicked or was cancelled is answered with the command's own text
// around the runtime's description. A task command's work that throws is
// answered "Command {name} failed: {message}"; the task commands whose work
// waits on a peer (check_hub_status, the sign-in wait, the Docker install)
// run it on the blocking pool and keep that answer. Every call is answered
// exactly once: success as compact JSON, failure as the error text.
//
// Nothing here logs; the commands log what their own modules log. No GTK or
// WebKit: tests call dispatch_command directly. The table and its bodies are
// command_table.h, the reading of a call's inputs command_inputs.h; this
// file's own part is the frame.
//
// handles_command is public for its tests alone; no other file of the program
// calls it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/hub_manager/hub_start.h"

namespace qz {

// One call of a command as the page sent it.
struct CommandCall {
  std::string name;
  // The JSON object of named arguments, as text ("{}" when none was given).
  std::string args_json = "{}";
  // The address of the calling document as the shell saw it when the call
  // arrived (never one the page reports).
  std::string page_url;
  // The one answer: `ok` with the result as JSON text, or not `ok` with the
  // error text (plain text; the page receives it as a string). Any thread
  // may call it; only the first call counts.
  std::function<void(bool ok, std::string text)> reply;
};

// Whether `name` is one of the application's commands (whole and
// case-sensitive; no aliases or prefixes). Allocates nothing.
bool handles_command(std::string_view name);

// Runs a call whose name handles_command() accepts; returns at once for a
// task command, the answer comes through the call's reply. A name it does
// not handle is answered "Command {name} not found".
void dispatch_command(CommandCall call);

// The body the start and restart commands run once a start holds its slot
// (start_hub_with); compose_up when none is set (tests replace it).
void set_start_sequence_for_testing(StartSequence sequence);

// While set, every blocking job throws this message before its work, so
// that tests see each command's answer to a panicked job.
void set_job_panic_for_testing(std::optional<std::string> message);

}  // namespace qz
