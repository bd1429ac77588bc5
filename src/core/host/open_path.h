// Opening a folder of this computer in the user's file browser: the Hub's
// log folder (the tray's View Logs, the page's logs command) or a folder the
// Hub's web interface names. Only an existing absolute folder is opened.
//
// The system's opener is run through the program's one way to start openers
// (core/util/openers.h) with the path as its one argument, never through a
// shell: `xdg-open <path>`, and when that fails the file browser is asked
// over the session bus to show the folder selected in its parent
// (`dbus-send … org.freedesktop.FileManager1.ShowItems`). Neither holds the
// caller: the opening is answered once the opener runs, and the process
// runner's thread that waits for it (waits().opener_wait at most; one still
// running then has accepted the request) falls back and reports. The
// openings count against the one bound of running openers, shared with the
// browser's.
//
// Every refusal and failure is logged under "open_folder" in the log of the
// Hub data folder: one found before the answer is returned, one found after
// it is told to the caller's FolderFailure. Nothing is shown from here.
// Brief on any thread (it creates, looks up and starts, never waits).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

// Told once, on a thread of the process runner's, when the folder could not
// be shown after the opening had been answered with success: the failure's
// text, in the words a returned failure has.
using FolderFailure = std::function<void(const std::string& error)>;

// When `create_if_missing` is set, an absolute path's folder is first created
// with its parents (a failure to create is left to the checks). Refusals,
// returned as the error text: "Path is empty", "Path is not absolute: {}",
// "Path does not exist: {}", "Cannot access path: {} ({})" (with the system's
// error, or "the path holds a NUL byte": such a path is neither created nor
// opened), "Path is not a directory: {}", the path as the caller wrote it (a
// NUL shown as "\0").
// Success once xdg-open runs with the path, or once the file browser is
// asked when xdg-open cannot be started. When neither can be started (not
// installed, or the bound of running openers reached): the last failure's
// text ("cannot run dbus-send: {reason}", or openers_refusal()). An opener
// that ends with a failure within its wait ("xdg-open exited with status
// 4", "dbus-send was ended by signal 9") leads to the fallback, and the
// fallback's failure to `failed_later`.
Status open_path_checked(std::string_view path, bool create_if_missing, FolderFailure failed_later = {});

// The "logs" folder of the Hub data folder, created when missing.
Status open_logs_dir(FolderFailure failed_later = {});

}  // namespace qz
