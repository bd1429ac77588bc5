#include "core/commands/dispatch.h"

#include <utility>

namespace qz {

// No command is built yet: every name is the shell's "not found".
bool handles_command(std::string_view) { return false; }

void dispatch_command(CommandCall call) {
  if (call.reply) call.reply(false, "Command " + call.name + " not found");
}

}  // namespace qz
