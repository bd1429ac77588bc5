/*
 * Turns a dialog request from another thread into a GTK window on the main loop and carries the
 * answer back out. The request and its callback move into a task for the main thread, which builds
 * the window and connects one response handler. That handler translates GTK's response code,
 * starts a detached thread for the callback if there is one, and destroys the window. The testing
 * entry sends a response through the same handler, so it takes the path of a real click.
 */
#include "shell/services/dialogs.h"

#include <thread>
#include <utility>

#include <gtk/gtk.h>

#include "shell/services/main_thread.h"

namespace qz::shell {

namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Any code other than the two buttons' counts as closed, including GTK_RESPONSE_DELETE_EVENT,
// which GTK sends for Escape or the window's close.
DialogAnswer answer_of(gint response) {
  if (response == GTK_RESPONSE_OK) return DialogAnswer::ok;
  if (response == GTK_RESPONSE_CANCEL) return DialogAnswer::cancel;
  return DialogAnswer::closed;
}

// Inverse of answer_of: cancel becomes GTK_RESPONSE_CANCEL, which answer_of turns back into
// cancel.
gint response_of(DialogAnswer answer) {
  switch (answer) {
    case DialogAnswer::ok:
      return GTK_RESPONSE_OK;
    case DialogAnswer::cancel:
      return GTK_RESPONSE_CANCEL;
    case DialogAnswer::closed:
      break;
  }
  return GTK_RESPONSE_DELETE_EVENT;
}

void open_on_main_thread(const MessageDialog& spec, std::function<void(DialogAnswer)> on_answer) {
  // The message goes through "%s" so that a percent sign in it, as in "50% done", is shown and not
  // read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(spec.kind),
                                             GTK_BUTTONS_NONE, "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  if (spec.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
  // Return presses the OK button, as the system's own dialogs do: GTK would
  // otherwise focus the first button, Cancel, and Return would press that.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_grab_focus(ok);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // On the heap because the handler runs after this function has returned; the closure's destroy
  // notifier frees it once the handler is gone.
  auto* callback = new std::function<void(DialogAnswer)>(std::move(on_answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* answer_to = static_cast<std::function<void(DialogAnswer)>*>(data);
        const DialogAnswer answer = answer_of(response);
        // The callback may block (a confirmation starts work): never on the main loop.
        if (*answer_to) std::thread([f = std::move(*answer_to), answer] { f(answer); }).detach();
        *answer_to = nullptr;
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(DialogAnswer)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void show_message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) {
  run_on_main_thread([dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
    open_on_main_thread(dialog, std::move(on_answer));
  });
}

bool answer_dialog_for_testing(const std::string& title, DialogAnswer answer) {
  GList* windows = gtk_window_list_toplevels();
  bool answered = false;
  for (GList* it = windows; it != nullptr && !answered; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    const char* window_title = gtk_window_get_title(window);
    if (GTK_IS_MESSAGE_DIALOG(window) && window_title != nullptr && title == window_title &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      // Runs the response handler before returning, which destroys the window, so it must not be
      // touched afterwards. The loop then ends: of two dialogs with the same title, one is
      // answered.
      gtk_dialog_response(GTK_DIALOG(window), response_of(answer));
      answered = true;
    }
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  return answered;
}

}  // namespace qz::shell
