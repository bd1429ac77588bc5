// Reading the stack's environment file: KEY=VALUE lines that docker compose
// reads through its environment-file option and that the Hub reads for its
// own settings (API port, passwords, host path of the data folder).
//
// Files are read lossily: bytes that are not UTF-8 become U+FFFD, so a bad
// byte spoils at most the line it is on. The plain readers are total: a file
// that is missing, unreadable or a folder reads as empty, and malformed lines
// are skipped silently. The readers "for a rewrite" instead fail on a file
// that exists but cannot be read, for callers that would otherwise write
// fresh secrets over it. Nothing is cached; each call reads the file again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Key to value, both trimmed of Unicode white space and otherwise exactly as
// written: quotes, "$" references and backslashes are kept.
using EnvMap = std::unordered_map<std::string, std::string>;

// The entries of one file. Lines are split at line feeds (a carriage return
// before the line feed is part of the line end) and trimmed; empty lines,
// lines whose first character is "#" and lines without "=" are skipped. The
// key is the text before the first "=", the value everything after it, so
// "export A=1" has the key "export A" and "A=1 # note" the value "1 # note".
// When a key repeats, the last line wins.
EnvMap parse_env_file(const fs::path& path);

// The entries of "<data_dir>/.env" overlaid by those of `env_file`. The
// ".env" file is skipped when it is `env_file` itself, compared as paths
// component by component without consulting the file system.
EnvMap load_env_file(const fs::path& data_dir, const fs::path& env_file);

// The trimmed value, or nothing when the key is missing or its value blank.
std::optional<std::string> env_get(const EnvMap& map, std::string_view key);

// The value trimmed, then without one pair of surrounding double quotes or,
// failing that, single quotes. The text inside is not trimmed again, and a
// lone quote character comes back unchanged.
std::string strip_quotes(std::string_view value);

// The Hub API's loopback port from the first line that begins with exactly
// "API_PORT=" (lines are not trimmed, so an indented line is not seen). Its
// value, trimmed, must be a decimal number 0..65535 of ASCII digits with at
// most one leading "+"; otherwise, and when there is no such line, 5002.
//
// This is deliberately not parse_env_file's view: the port resolver reads
// and rewrites this same first line, and the two must agree.
std::uint16_t read_api_port(const fs::path& env_file);

// ROOT_FOLDER_HOST of this one file (no ".env" overlay), as env_get sees it.
std::optional<fs::path> read_root_folder_host(const fs::path& env_file);

// The bytes of an environment file about to be rewritten, as they are (not
// decoded); empty when the file does not exist. Fails when it exists but
// cannot be read (no permission, a folder, over 64 MiB, an I/O error):
// "Cannot read {path}: {why}. It holds the Hub's passwords and keys, so the
// Hub will not start rather than replace them. Repair the file or restore it
// from a backup, then start the Hub again."
Result<std::string> read_env_file_for_rewrite(const fs::path& path);

// load_env_file for a rewrite of `env_file`: fails as
// read_env_file_for_rewrite does when either file exists but cannot be read,
// and with the same text when the line that gives one of `intact_keys` its
// value is not valid UTF-8 (why: "the {key} line is not valid UTF-8 text"),
// since a lossy copy of such a value would replace it. The error never holds
// a value.
Result<EnvMap> load_env_file_for_rewrite(const fs::path& data_dir, const fs::path& env_file,
                                         std::span<const std::string_view> intact_keys);

}  // namespace qz
