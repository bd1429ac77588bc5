// The installers' way of running a bash script compiled into the program,
// either with administrator rights through `osascript` (the system asks for
// an administrator's credentials first) or as the user.
//
// An elevated script never touches the disk: its text goes inside the
// AppleScript request itself, so the credentials the user gives run exactly
// that text. A script file in the temporary folder would stay writable by
// every process of the user while the dialog is shown, and whatever it held
// when the dialog closed would run as root. A script run as the user (no
// privilege to win) is written to a fresh owner-only file that is removed
// before the caller answers.
//
// Every function may run on any thread; nothing here keeps state.
//
// applescript_literal and elevation_request are public for its tests alone; no
// other file of the program calls them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/process.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// The answer when the credentials dialog was cancelled or refused.
inline constexpr std::string_view AUTHORIZATION_CANCELLED = "Authorization was cancelled or denied.";

// Each installer's own failure texts for the file steps; "{}" takes the
// system's description of the error.
struct ScriptFileTexts {
  std::string_view create_failed;
  std::string_view write_failed;
  std::string_view mode_failed;
};

// A script to run as the user, written to a new file in the temporary folder
// (TMPDIR when set, else /tmp), created exclusively under a random name with
// the mode 0700.
// The file is deleted when the object goes; a failure to delete is ignored.
class ScriptFile {
 public:
  static Result<ScriptFile> create(std::string_view script, const ScriptFileTexts& texts);

  ScriptFile(ScriptFile&& other) noexcept;
  ScriptFile& operator=(ScriptFile&&) = delete;
  ScriptFile(const ScriptFile&) = delete;
  ~ScriptFile();

  const fs::path& path() const { return path_; }

 private:
  explicit ScriptFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The text as the inside of an AppleScript string literal: a backslash before
// every backslash and double quote, and line feeds, returns and tabs written
// as \n, \r and \t, so that the request stays one line.
std::string applescript_literal(std::string_view text);

// The AppleScript that runs the script's text with administrator rights:
// `do shell script "/bin/bash -c " & quoted form of "<text>" with
// administrator privileges`. The text is one argument of a child, so it must
// stay well under the system's limit for one argument (128 KiB here).
std::string elevation_request(std::string_view script);

// Runs `osascript -e <elevation_request>` and waits without a time limit.
// An error means osascript could not be started; its text is `launch_failed`
// with the system's description in "{}". A script that ran and failed is a
// success here: look at the output.
Result<ProcessOutput> run_elevated(std::string_view script, std::string_view launch_failed);

// Whether a failed run's detail tells of a cancelled or refused credentials
// dialog: it holds both "cancel" and "user", in any case.
bool is_authorization_cancelled(std::string_view detail);

}  // namespace qz
