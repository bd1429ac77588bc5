// The Ollama installer: a built-in bash script, run with administrator rights
// through `osascript`, downloads the Ollama application's macOS archive
// (OLLAMA_ARCHIVE_URL), checks its signature and assessment, replaces
// /Applications/Ollama.app and links /usr/local/bin/ollama; then the
// application is started hidden with `open`.
//
// Blocks its thread (the blocking pool) for the whole elevated run, without a
// time limit. Writes no log entry and keeps no state; the script file is gone
// when it returns.
#pragma once

#include <string>

#include "core/util/result.h"

namespace qz {

// "Ollama installed. The API is available at http://127.0.0.1:11434.", or
// the failure text the user sees ("Authorization was cancelled or denied.",
// "Ollama installation failed: {}", …).
Result<std::string> install_ollama();

}  // namespace qz
