// One running copy per user. The first process claims a lock file and
// listens on a unix socket in a folder only the user can enter
// (`$XDG_RUNTIME_DIR` when it is private, else a private 0700 folder in
// `$TMPDIR` or /tmp). A later launch finds the lock taken, hands its
// arguments and working folder to the first over the socket and is told to
// exit 0. The socket answers only processes of the same user (the peer's uid
// is checked on every connection), and a launch hands over only to a process
// of its own user. A socket left by a killed process is replaced: the lock
// dies with its process, the socket file does not.
//
// Nothing here logs; problems of the listening side go to `report`. The
// claim may be called from any thread; `on_second_instance` runs on the
// listener's own thread, one launch at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace qz::shell {

struct SecondLaunch {
  std::vector<std::string> args;  // the launch's whole argv, its program first
  std::string cwd;
};

struct InstanceOptions {
  // Names the lock and socket files; the application's bundle identifier.
  std::string identifier = "zorvane.app.hub";
  // How long a later launch keeps trying while the first one is still
  // starting (lock taken, socket not yet listening) before it gives up.
  std::chrono::milliseconds wait_for_first{10000};
  std::function<void(const std::string&)> report;
};

// The listening side of the first process; destroying it stops listening
// and releases the claim.
class PrimaryInstance {
 public:
  virtual ~PrimaryInstance() = default;
  virtual const std::filesystem::path& socket_path() const = 0;
};

struct InstanceClaim {
  // Empty when the launch was handed to the running process: exit 0 then.
  std::unique_ptr<PrimaryInstance> primary;
};

// Claims the single instance, or hands `args` and `cwd` to the process that
// holds it. Fails (with a text saying why) when the folder is not private,
// when the running process belongs to another user or never answers.
Result<InstanceClaim> claim_single_instance(const std::vector<std::string>& args, const std::string& cwd,
                                            std::function<void(SecondLaunch)> on_second_instance,
                                            InstanceOptions options = {});

// The folder of the lock and the socket, created 0700 when it is the
// fallback; fails when the folder found is not the user's alone.
Result<std::filesystem::path> instance_folder(const std::string& identifier);

}  // namespace qz::shell
