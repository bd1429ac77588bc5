// Runs a test body where an installer script may write the Mac's system
// folders (/Applications, /usr/local, /opt) without touching this machine.
// The body runs in a forked child with its own mount namespace, whose root is
// a tmpfs holding bind mounts of every entry of the real root, each named
// folder an empty tmpfs of its own. Files the test reads afterwards belong in
// the Sandbox (its folder is the real one, seen through the binds); whatever
// lands in the named folders is gone with the child, so the body reports it
// in its answer.
//
// The machine's own programs in those folders (a real docker in
// /usr/local/bin) stay out of the body's sight. Needs root or a user
// namespace that allows mounts: check can_make_private_mounts() first.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qz::test {

namespace fs = std::filesystem;

// Whether this process may make the private root (checked once).
bool can_make_private_mounts();

// Runs `body` in the private root made under `scratch` (an empty folder of
// the Sandbox), with `empty_folders` (absolute paths) as fresh empty tmpfs
// folders, and returns what it answered. A failure to make the root, a body
// that throws or a child that dies answers a text starting "private mounts: ".
std::string run_with_private_mounts(const fs::path& scratch, const std::vector<std::string>& empty_folders,
                                    const std::function<std::string()>& body);

// Runs `body` in a forked child with its own mount namespace where the file
// `target` (absolute; it must exist) reads `content`, the rest of the
// machine as it is: a system file (/etc/hosts) as another distribution ships
// it. Answers as run_with_private_mounts does. The body starts its own
// threads (servers) itself: the child has only the forking one.
std::string run_with_file_replaced(const fs::path& scratch, const fs::path& target, const std::string& content,
                                   const std::function<std::string()>& body);

}  // namespace qz::test

#define QZ_REQUIRE_PRIVATE_MOUNTS() \
  if (!::qz::test::can_make_private_mounts()) GTEST_SKIP() << "no private mount namespace with tmpfs here"
