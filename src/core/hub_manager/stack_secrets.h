// The secrets of the stack's environment files: which keys hold them, the
// value Docker Compose gives a key, and the removal of every secret from the
// texts that child processes print.
//
// Compose, the Docker client and the programs run in containers quote what
// they were given in their own errors (a value Compose cannot read comes back
// whole in "Invalid template: …"). Every text of a child that the hub manager
// logs or returns is made by child_output_summary, which redacts first; a
// start's failure text is redacted once more before it is kept or shown.
//
// Nothing here logs or runs a program. The functions read the environment
// files on every call (no cache) and may be called from any thread.
//
// is_secret_env_key and redact_secret_values are this module's own steps,
// declared here only so that its tests reach them alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/env_file.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view REDACTED = "[redacted]";

// The one rule for which keys hold secrets: a name (ASCII case ignored) that
// contains PASSWORD, PASSWD, SECRET, TOKEN, AUTHKEY, CREDENTIAL or DSN, or
// ends in "_KEY" (API, pre-auth and private keys).
bool is_secret_env_key(std::string_view key);

// The value Compose gives `key` from these entries of its environment file:
// the process environment first (Compose lets it win), then the file's value
// with Compose's rules for one line. Single quotes keep their text as is;
// double quotes know the escapes \\ \" \n \r \t \$ and interpolate; unquoted
// text ends at " #" and interpolates. "$$" is "$"; "$NAME", "${NAME}",
// "${NAME-x}", "${NAME:-x}", "${NAME+x}" and "${NAME:+x}" take NAME from the
// process environment, unset when it is not there.
//
// The reason instead, when one line does not decide the value: the key is
// set in the process environment, or the value names a key of the file
// itself (Compose's answer then hangs on the order of the lines), uses a form
// not listed above, or has a quote that does not close on its line. Nothing
// when the file has no value for the key.
struct ComposeValue {
  std::optional<std::string> value{};
  std::string undecided_because{};  // set when !value
};
std::optional<ComposeValue> compose_env_value(const EnvMap& env, std::string_view key);

// `text` with every secret replaced by REDACTED, in each form a child may
// print it: as written, as Compose reads it, escaped inside a double-quoted
// (JSON or Go) string, with "$" doubled, and as shell and SQL quoting carry
// it. Longer secrets go first, so that no part of one is left behind.
std::string redact_secret_values(std::string text, const std::vector<std::string>& secrets);

// redact_secret_values with the secrets of the Hub data folder's ".env" and
// ".env.dev", and of `env_file` too when it is another file.
std::string redact_stack_secrets(std::string text, const std::optional<fs::path>& env_file = std::nullopt);

// The one way a child's output becomes a text of the hub manager: each
// stream redacted (redact_stack_secrets), then summarize_output, so that
// cutting a long output never leaves part of a secret behind.
std::string child_output_summary(std::string_view out, std::string_view err);

}  // namespace qz
