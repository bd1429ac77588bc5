// The application's native commands, called by name from the pages of the
// window. The window shell admits a call (permission table) and hands it
// here; the answer goes back through the call's reply.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// Whether `name` is one of the application's commands.
bool handles_command(std::string_view name);

// Runs a call whose name handles_command() accepts; returns at once, the
// answer comes through the call's reply.
void dispatch_command(CommandCall call);

}  // namespace qz
