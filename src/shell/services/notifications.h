// Desktop notifications through libnotify (the freedesktop notification
// service on the session bus). Without a notification service, or without a
// session bus, a call fails at once with a text saying so; it never waits
// longer than the bus's own call timeout. Nothing here logs. Callable from
// any thread (calls are serialised); needs no GTK main loop.
#pragma once

#include <string>

#include "core/util/result.h"

namespace qz::shell {

struct Notification {
  std::string title;
  std::string body;
  std::string icon;  // an icon name or a file path; none when empty
};

// Shows the notification, or fails with "cannot show the notification: "
// followed by the bus's reason.
Status show_notification(const Notification& notification);

}  // namespace qz::shell
