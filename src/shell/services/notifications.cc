/*
 * Each call builds one libnotify object, shows it synchronously and drops it, holding a single
 * mutex throughout so that the library's lazy start and the exchange with the service never
 * overlap between threads.
 */
#include "shell/services/notifications.h"

#include <mutex>

#include <libnotify/notify.h>

namespace qz::shell {

namespace {

// libnotify keeps one process-wide connection and name; it is not thread-safe.
std::mutex notify_mu;

}  // namespace

Status show_notification(const Notification& notification) {
  std::lock_guard lock(notify_mu);
  // Nothing here stops the library again, so once started it serves all later calls.
  if (!notify_is_initted() && !notify_init("Quorvel Hub")) {
    return make_error("cannot show the notification: the notification library did not start");
  }
  NotifyNotification* shown = notify_notification_new(notification.title.c_str(), notification.body.c_str(),
                                                      notification.icon.empty() ? nullptr : notification.icon.c_str());
  GError* error = nullptr;
  const gboolean ok = notify_notification_show(shown, &error);
  g_object_unref(shown);
  if (ok) return ok_status();
  // The text is copied before g_error_free releases the error that holds it.
  std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return make_error("cannot show the notification: " + reason);
}

}  // namespace qz::shell
