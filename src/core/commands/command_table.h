// The table of the application's 35 commands: for each name, where its work
// runs, the inputs it takes (command_inputs.h), its body and, for a blocking
// job, the texts its failures to join are answered with. The frame
// (dispatch.cc) is the table's one reader.
//
// A body turns the inputs into the command's answer by calling the module
// that does the work; it never logs beyond what that module logs and never
// answers the call itself. Bodies run on the thread the row names and may
// block there; the table itself is constant and read from any thread.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/commands/command_inputs.h"
#include "core/util/result.h"

namespace qz {

enum class Runs {
  inline_main,   // on the calling (main) thread, inside dispatch_command
  task,          // in a runtime task, on its worker
  task_on_pool,  // a task command whose work waits on a peer: on the blocking
                 // pool, answered as a task command (no join texts of its own)
  blocking,      // a runtime task that hands the work to the blocking pool
};

// A command's answer: its result as JSON, or the error text.
using Answer = Result<nlohmann::ordered_json>;
using Body = Answer (*)(const Inputs&);

struct Command {
  std::string_view name;
  Runs runs;
  std::array<Input, 2> inputs;
  Body body;  // null: the command comes in a later build
  // A blocking job's join failures, "{}" holding the runtime's description.
  std::string_view join_cancelled{};
  std::string_view join_panicked{};
};

// The row of `name`, matched whole and byte for byte; null when none.
const Command* find_command(std::string_view name);

}  // namespace qz
