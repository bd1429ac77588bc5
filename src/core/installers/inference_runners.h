// Inference runner setup: the body of the page's
// install_and_start_inference_runners_command. From the requested backends it
// settles the runners to set up ("ollama", "omlx", "vllm"), disables the
// login services of the unselected runner ids dspark and mtplx, sets up each
// selected runner in turn and records the outcomes so far in
// state/inference-runners.json after each one.
//
// Blocks its thread (the blocking pool) for as long as installers and
// readiness waits take. It never fails: every problem is one runner's
// "failed" record or a log entry through log_runner_event. Nothing it starts
// is stopped here.
//
// parse_runner_selection, runner_results_json and runner_state_file_text are
// public for its tests alone; no other file of the program calls them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/installers/runner_support.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Each name trimmed and lower-cased (ASCII); only "ollama", "omlx" and
// "vllm" kept, each once, in the order of first request.
std::vector<std::string> parse_runner_selection(const std::vector<std::string>& requested);

// The whole setup; an empty `backends` asks for ollama, omlx and vllm.
std::vector<RunnerResult> install_inference_runners_blocking(const fs::path& data_dir,
                                                             const std::vector<std::string>& backends);

// The state file's bytes: a pretty JSON array, two-space steps, UTF-8 kept
// as it is, no line feed after the closing "]".
std::string runner_state_file_text(const std::vector<RunnerResult>& results);

// The answer to the page: the compact JSON array.
std::string runner_results_json(const std::vector<RunnerResult>& results);

// Installs Ollama with administrator rights and starts it: its success text,
// or the failure text the user sees. Tests replace it; null restores it.
using OllamaInstaller = Result<std::string> (*)();
void set_ollama_installer_for_testing(OllamaInstaller installer);

}  // namespace qz
