#include "core/commands/dispatch.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/commands/command_inputs.h"
#include "core/commands/command_table.h"
#include "core/runtime/runtime.h"

namespace qz {
namespace {

// Guards the panic that tests inject.
std::mutex injected_panic_mutex;
std::optional<std::string>& injected_panic() {
  static std::optional<std::string>* message = new std::optional<std::string>;
  return *message;
}

void throw_injected_panic() {
  std::optional<std::string> message;
  {
    std::lock_guard lock(injected_panic_mutex);
    message = injected_panic();
  }
  if (message) throw std::runtime_error(*message);
}

// The command's inputs from the call, or the error text of the first that fails.
Result<Inputs> inputs_of(const Command& command, const CommandCall& call) {
  return read_inputs(command.name, command.inputs, call.args_json, call.page_url);
}

// Compact JSON; a text that is not UTF-8 cannot be written and answers the
// serialiser's description instead.
void reply_with(const CommandCall& call, const Answer& answer) {
  if (!call.reply) return;
  if (!answer) {
    call.reply(false, answer.error());
    return;
  }
  std::string text;
  try {
    text = answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    call.reply(false, e.what());
    return;
  }
  call.reply(true, std::move(text));
}

Answer run_body(const Command& command, const Inputs& in) {
  if (command.body == nullptr)
    return make_error(fmt::format("Command {} is not available in this build", command.name));
  return command.body(in);
}

// The failure text of a task command, whose work has no join texts of its
// own: "Command {name} failed: {what}".
std::string task_failure(const Command& command, std::string_view what) {
  return fmt::format("Command {} failed: {}", command.name, what);
}

// A task command's work; one that throws still answers, so that no call is
// left waiting. `pooled`: the work runs as a blocking job, which the test
// seam's panic reaches too.
Answer run_as_task(const Command& command, const Inputs& in, bool pooled) {
  try {
    if (pooled) throw_injected_panic();
    return run_body(command, in);
  } catch (...) {
    const std::optional<std::string> message = runtime::panic_message(std::current_exception());
    return make_error(task_failure(command, message.value_or("unknown error")));
  }
}

void run_task(const Command& command, const CommandCall& call) {
  Result<Inputs> inputs = inputs_of(command, call);
  if (!inputs) {
    call.reply(false, inputs.error());
    return;
  }
  if (command.runs == Runs::task || command.body == nullptr) {
    reply_with(call, run_as_task(command, *inputs, false));
    return;
  }
  // The answer needs only the reply, not another copy of the arguments
  // text, which may hold a file of many megabytes.
  CommandCall answering;
  answering.reply = call.reply;
  if (command.runs == Runs::task_on_pool) {
    // Off the task workers, but failing in the words of the task command it
    // is: the job answers its own failure, so only a cancelled job (the
    // runtime shutting down) reaches the completion as one.
    runtime::app_runtime().spawn_blocking(
        [&command, in = std::move(*inputs)]() -> Answer { return run_as_task(command, in, true); },
        [&command, call = std::move(answering)](Result<Answer> joined) {
          if (!joined) {
            call.reply(false, task_failure(command, joined.error()));
            return;
          }
          reply_with(call, *joined);
        });
    return;
  }
  // The job owns copies of everything it uses; the task only waits for it.
  runtime::app_runtime().spawn_blocking(
      [&command, in = std::move(*inputs)]() -> Answer {
        throw_injected_panic();
        return command.body(in);
      },
      [&command, call = std::move(answering)](Result<Answer> joined) {
        if (!joined) {
          const std::string_view format =
              runtime::describes_cancellation(joined.error()) ? command.join_cancelled : command.join_panicked;
          call.reply(false, fmt::format(fmt::runtime(format), joined.error()));
          return;
        }
        reply_with(call, *joined);
      });
}

// The reply wrapped so that only its first call counts, whoever calls it.
CommandCall with_single_reply(CommandCall call) {
  if (!call.reply) {
    call.reply = [](bool, std::string) {};
    return call;
  }
  auto once = std::make_shared<std::once_flag>();
  call.reply = [once, reply = std::move(call.reply)](bool ok, std::string text) {
    std::call_once(*once, [&] { reply(ok, std::move(text)); });
  };
  return call;
}

}  // namespace

bool handles_command(std::string_view name) { return find_command(name) != nullptr; }

void dispatch_command(CommandCall call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) {
    if (call.reply) call.reply(false, "Command " + call.name + " not found");
    return;
  }
  call = with_single_reply(std::move(call));
  if (command->runs == Runs::inline_main) {
    Result<Inputs> inputs = inputs_of(*command, call);
    if (!inputs) {
      call.reply(false, inputs.error());
      return;
    }
    reply_with(call, run_body(*command, *inputs));
    return;
  }
  runtime::app_runtime().spawn([command, call = std::move(call)] { run_task(*command, call); });
}

void set_job_panic_for_testing(std::optional<std::string> message) {
  std::lock_guard lock(injected_panic_mutex);
  injected_panic() = std::move(message);
}

}  // namespace qz
