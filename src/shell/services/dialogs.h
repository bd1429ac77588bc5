// Message dialogs that never block their caller: information, warning and
// error, with a title, a message and either the default OK button or custom
// OK and Cancel labels. A dialog may be opened from any thread; it is built
// on GTK's main loop (main_thread.h) and the user's answer is handed to the
// callback on a thread of its own, so the callback may block. Nothing here
// logs. Needs gtk_init and a running main loop.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qz::shell {

enum class DialogKind { info, warning, error };

enum class DialogAnswer {
  ok,      // the OK button (or its custom label)
  cancel,  // the Cancel button
  closed,  // closed without a button: Escape, the window's close
};

struct MessageDialog {
  DialogKind kind = DialogKind::info;
  std::string title;
  std::string message;
  std::optional<std::string> ok_label;      // "OK" when absent
  std::optional<std::string> cancel_label;  // no Cancel button when absent
};

void show_message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer = {});

// Answers the open dialog with this title as if the user had; false when
// none is open. Call on the main loop's thread (tests).
bool answer_dialog_for_testing(const std::string& title, DialogAnswer answer);

}  // namespace qz::shell
