// Repairs between the attempts of a failed `docker compose up` of the Hub
// stack: recognising the recurring failures from the compose output, the
// clean-up before every start, releasing host ports held by the stack's own
// stale containers, and the whole repair after a port conflict.
//
// Only the stack's own containers (OWN_CONTAINER_NAMES of port_manager.h,
// compared exactly, ignoring ASCII case) are ever removed; a foreign
// container with a similar name is left alone. All repairs are best effort.
// A stack of the same names that another data folder made (stack_origin.h)
// is not the stack's own: the clean-up asks first and skips it, and the
// other repairs run only inside a start, which has refused beside such a
// stack before it gets to them.
//
// is_stack_container_name, remove_non_running_container and ports_to_release
// are this module's own steps, declared here only so that its tests reach them
// alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/port_manager.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// Tests on the text of a failed command (normally its output summary),
// lower-cased: a container name left over from an earlier run; a host port
// held by something else; a broken container runtime; Docker's client
// configuration mount created as a folder.
bool is_name_conflict_error(std::string_view text);
bool is_port_conflict_error(std::string_view text);
bool is_oci_runtime_error(std::string_view text);
bool is_docker_config_mount_error(std::string_view text);

// The first line of `output` that, trimmed, is one of the names Node
// reports as process.arch ("arm", "arm64", "ia32", "loong64", "mips",
// "mipsel", "mips64el", "ppc", "ppc64", "riscv64", "s390", "s390x", "x64").
std::optional<std::string> node_arch_line(std::string_view output);

// One of the stack's own container names, ignoring ASCII case.
bool is_stack_container_name(std::string_view name);

// `compose down --remove-orphans`, logged under "hub.cleanup". Fails only
// when the client cannot be started ("Failed to run cleanup compose down:
// …"); a non-zero exit is logged as non-fatal. Outside stack-dev mode a
// stack on the engine made from another data folder is left as it is, with
// one line in the log naming that folder ("Stale container cleanup
// skipped. …"), and the clean-up succeeds.
Status cleanup_stale_containers(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir);

// Removes the stack's containers that publish host `port` and are not up,
// and with `include_running_traefik` also a running router. Logged under
// "hub.start". Fails only when the containers cannot be listed ("Failed to
// list containers publishing host port {}: …"); a listing that exits
// non-zero removes nothing.
Status remove_port_publishers(std::uint16_t port, const fs::path& data_dir, bool include_running_traefik);

// Removes the container `name` unless it is running or restarting; a
// container that does not exist is fine. `ports_text` only names the ports
// in the log line.
Status remove_non_running_container(const fs::path& data_dir, std::string_view name, std::string_view ports_text);

// The host ports a port-conflict error asks to release: the port of the
// first "0.0.0.0:<n>" or "[::]:<n>" piece, else 80 or 443 when the text
// names one of them, else both.
std::vector<std::uint16_t> ports_to_release(std::string_view error_text);

// The repair after a compose run failed for a port conflict: releases the
// ports, removes a stopped router and non-running database and queue
// containers, runs the clean-up and re-resolves the host ports of
// `env_file` (through `probe`, the real port probe when empty), logging the
// outcome. Every step's failure is absorbed.
void handle_port_conflict(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir,
                          std::string_view error_text, const PortProbe& probe = {});

}  // namespace qz
