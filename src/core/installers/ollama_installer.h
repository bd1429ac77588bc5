// The Ollama installer: a built-in bash script, run with administrator rights
// through `osascript`, downloads the Ollama application's macOS archive
// (OLLAMA_ARCHIVE_URL), checks its signature and assessment, replaces
// /Applications/Ollama.app and links /usr/local/bin/ollama; then the
// application is started hidden with `open`. On a build for Linux it answers
// at once with what to do there instead (installer_platform.h).
//
// Blocks its thread (the blocking pool) for the whole elevated run, without a
// time limit. Writes no log entry, keeps no state and writes no script file.
#pragma once

#include <string>

#include "core/util/result.h"

namespace qz {

// "Ollama installed. The API is available at http://127.0.0.1:11434.", or
// the failure text the user sees ("Authorization was cancelled or denied.",
// "Ollama installation failed: {}", the text for another system, …).
Result<std::string> install_ollama();

}  // namespace qz
