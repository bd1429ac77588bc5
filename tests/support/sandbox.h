// Test sandbox: a fresh temporary folder used as HOME, XDG_DATA_HOME and
// XDG_CONFIG_HOME, TZ=UTC, and a folder of stand-in programs first on PATH.
// Every test that touches the file system or runs programs uses one, and
// with it starts from fresh process-wide state (reset_process_state).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qz::test {

namespace fs = std::filesystem;

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }
  // Folder first on PATH; put stand-in programs here.
  const fs::path& bin() const { return bin_; }
  // The Hub data folder inside the sandbox.
  fs::path data_dir() const;

  // Sets an environment variable for the life of the sandbox (restored on
  // destruction); nullopt unsets it.
  void set_env(const std::string& name, std::optional<std::string> value);

  // Writes an executable script into bin().
  fs::path add_program(const std::string& name, const std::string& script);

 private:
  fs::path root_;
  fs::path home_;
  fs::path bin_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// Puts every process-wide cache and test knob back to its first state: the
// Docker engine choice and `info` cache, the Hub liveness and private-VPN
// caches, consent and error reporting (client, capture hook, captured
// events), the start flags, the steady clock, the waits, and the system the
// installers and the host probes take this for. Every Sandbox
// calls it when it is made and when it goes, so a test starts from nothing
// and leaves nothing behind; a test calls it itself only between the rows of
// a table.
void reset_process_state();

// Writes a file, creating its folders.
void write_text(const fs::path& path, const std::string& text);
// Reads a file; empty when missing.
std::string read_text(const fs::path& path);
// The permission bits (with the set-id and sticky bits) of a file, links
// followed; a failed test when its status cannot be read.
unsigned mode_of(const fs::path& path);

}  // namespace qz::test
