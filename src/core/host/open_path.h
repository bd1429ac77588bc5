// Opening a folder of this computer in the user's file browser: the Hub's
// log folder (the tray's View Logs, the page's logs command) or a folder the
// Hub's web interface names. Only an existing absolute folder is opened.
//
// The system's opener is run through the process runner with the path as its
// one argument, never through a shell: `xdg-open <path>`, and when that fails
// the file browser is asked over the session bus to show the folder selected
// in its parent (`dbus-send … org.freedesktop.FileManager1.ShowItems`). Each
// waits at most waits().opener_wait for the program to report; one still
// running then has accepted the request.
//
// Every refusal and failure is logged under "open_folder" in the log of the
// Hub data folder and returned; nothing is shown from here. Runs on the
// caller's thread and may hold it for both waits, so it is never called on
// the window's thread (the tray and the page's commands call it on the
// blocking pool); callable from any thread.
#pragma once

#include <string_view>

#include "core/util/result.h"

namespace qz {

// When `create_if_missing` is set, an absolute path's folder is first created
// with its parents (a failure to create is left to the checks). Refusals,
// returned as the error text: "Path is empty", "Path is not absolute: {}",
// "Path does not exist: {}", "Cannot access path: {} ({})" (with the system's
// error, or "the path holds a NUL byte": such a path is neither created nor
// opened), "Path is not a directory: {}", the path as the caller wrote it (a
// NUL shown as "\0").
// When neither the opener nor the file browser can show it: the last
// failure's text.
Status open_path_checked(std::string_view path, bool create_if_missing);

// The "logs" folder of the Hub data folder, created when missing.
Status open_logs_dir();

}  // namespace qz
