// The configuration hash: a fingerprint of the compose file and the stack's
// environment file, stored in ".config-hash" of the Hub data folder after
// every start whose main compose call succeeded. A start, and the auto-start
// decision, compare it with a fresh one to tell whether the stack must be
// pulled and recreated.
#pragma once

#include <filesystem>
#include <string>

namespace qz {

namespace fs = std::filesystem;

// SHA-256 of the compose file's bytes immediately followed by the environment
// file's bytes, as 64 lower-case hexadecimal digits. A file that cannot be
// read contributes no bytes. Never fails.
std::string compute_config_hash(const fs::path& compose_file, const fs::path& env_file);

// Stores compute_config_hash in "<data_dir>/.config-hash": exactly the 64
// digits, no line end, replaced atomically so that a concurrent reader sees
// the old or the new hash. A failure is logged under "hub.start" and
// otherwise ignored.
void write_config_hash(const fs::path& data_dir, const fs::path& compose_file, const fs::path& env_file);

// True unless ".config-hash" holds, byte for byte and untrimmed, the hash of
// the files as they are now. A missing or unreadable file counts as changed.
bool config_changed_since_last_start(const fs::path& data_dir, const fs::path& compose_file, const fs::path& env_file);

}  // namespace qz
