// The device identity the Hub registers under, written as DEVICE_ID into the
// stack's environment file and used as a tag of error reports. It must stay
// the same across rebuilds of the file, upgrades and hand edits, and
// placeholder values such as firmware defaults never count as an identity.
//
// Sources, first usable one wins: the identity the Hub registered with
// (<data>/state/registered-device-id, read and never written here), then the
// environment file's DEVICE_ID, then, on macOS only (core/platform/
// host_platform.h), the Mac's hardware: the platform UUID from `ioreg`, else
// the serial number from `system_profiler`, both run by name through the
// search path, each for at most waits().host_tool_limit. Off macOS no tool
// is run and the identity is the registered one, the file's, or none.
//
// registered_device_id_path, is_usable_device_value, is_usable_device_id and
// mask_tail are this module's own steps, declared here only so that its tests
// reach them alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/host/env_file.h"

namespace qz {

namespace fs = std::filesystem;

fs::path registered_device_id_path(const fs::path& data_dir);

// The identity to write, or nothing (the environment file then has no
// DEVICE_ID line). When the registered identity replaces a different usable
// value of the file, one "hub.start" entry in data_dir's log says so, with
// both values masked.
std::optional<std::string> resolve_device_id(const fs::path& data_dir, const EnvMap& env);

// False for empty text and firmware placeholders ("Not Specified", "To Be
// Filled By O.E.M.", "Default string", "System Serial Number", "Chassis
// Serial Number", "None", "NA", "N/A", "0", the all-zero UUID), compared
// trimmed and without regard to case.
bool is_usable_device_value(std::string_view value);

// is_usable_device_value, and not the all-f UUID that some Macs report in
// place of a platform UUID.
bool is_usable_device_id(std::string_view value);

// A short form for logs that shows only the end of an identity: "…" followed
// by the last third of its characters, at most six ("…" alone for two
// characters or fewer).
std::string mask_tail(std::string_view value);

}  // namespace qz
