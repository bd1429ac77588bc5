// The vLLM runner: makes a local vLLM server available to the Hub's
// containers. It reuses a server that already answers, else chooses a free
// port from 8002 to 8065, requires a working NVIDIA GPU, keeps a private
// Python environment with the `vllm` package in the Hub data folder
// (runners/vllm/venv), starts the server in the background with its output
// appended to logs/inference/vllm.log, records its process id and port under
// state/inference-runners/, and waits a bounded time for its API.
//
// Blocks its thread for as long as the programs it runs take (the blocking
// pool). Logs only through log_runner_event under "vllm". The server it
// starts is left running and is reaped by a thread of ours once it ends.
//
// vllm_port_path is public for its tests alone; no other file of the program
// calls it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/installers/runner_support.h"

namespace qz {

namespace fs = std::filesystem;

// The first probe's port and the first candidate; the last candidate.
inline constexpr std::uint16_t VLLM_FIRST_PORT = 8002;
inline constexpr std::uint16_t VLLM_LAST_PORT = 8065;

// Every outcome is a result for "vllm"; the call itself never fails.
RunnerResult setup_vllm_runner(const fs::path& data_dir);

// <data_dir>/state/inference-runners/vllm.port: the started server's port as
// decimal digits, kept beside the pid file so that a later setup waits for a
// live earlier server where it listens.
fs::path vllm_port_path(const fs::path& data_dir);

}  // namespace qz
