#include "tests/support/sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/commands/dispatch.h"
#include "core/commands/managed_state.h"
#include "core/commands/sign_in_wait.h"
#include "core/commands/startup_progress.h"
#include "core/docker/docker_access.h"
#include "core/docker/docker_engine.h"
#include "core/docker/docker_program.h"
#include "core/error_reporting/consent.h"
#include "core/error_reporting/init.h"
#include "core/host/host_probe/linux_facts.h"
#include "core/host/runtime_env.h"
#include "core/hub_manager/hub_status.h"
#include "core/hub_manager/own_hub.h"
#include "core/hub_manager/start_state.h"
#include "core/log/log_tail.h"
#include "core/platform/deep_links.h"
#include "core/platform/host_platform.h"
#include "core/platform/on_disk_version.h"
#include "core/platform/paths.h"
#include "core/updater/host_update_guard.h"
#include "core/updater/update_progress.h"
#include "core/util/files.h"
#include "core/util/timing.h"

namespace qz::test {

void reset_process_state() {
  clear_docker_engine_selection();
  reset_docker_info_cache_for_testing();
  reset_hub_live_cache_for_testing();
  reset_own_hub_record_for_testing();
  reset_private_vpn_cache_for_testing();
  reset_error_reporting_for_testing();
  reset_consent_for_testing();
  START_IN_PROGRESS.store(false);
  CONFIG_CHANGE_APPLYING.store(false);
  IMAGE_PULL_PHASE.store(false);
  HOST_UPDATE_IN_PROGRESS.store(false);
  reset_update_progress_for_testing();
  reset_managed_state_for_testing();
  reset_pending_deep_links_for_testing();
  set_start_sequence_for_testing({});
  set_job_panic_for_testing(std::nullopt);
  reset_ollama_probe_cache_for_testing();
  reset_on_disk_version_cache_for_testing();
  reset_sign_in_wait_outcome_for_testing();
  reset_docker_program_lookup_for_testing();
  set_log_tail_read_hook_for_testing({});
  set_atomic_write_hook_for_testing(nullptr);
  set_named_temp_files_for_testing(false);
  set_append_open_hook_for_testing(nullptr);
  // ReportingTest installs a clock that captures the fixture itself, so it has to be dropped
  // before the fixture's memory is gone.
  set_steady_clock_for_testing({});
  set_host_platform_for_testing(std::nullopt);
  set_cpuinfo_path_for_testing(std::nullopt);
  waits() = Waits{};
}

Sandbox::Sandbox() {
  reset_process_state();
  std::string templ = (fs::temp_directory_path() / "qz-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so templ needs a writable buffer and holds the real
  // path afterwards. A throw here skips the destructor, but no variable has been changed yet.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  home_ = root_ / "home";
  bin_ = root_ / "bin";
  fs::create_directories(home_);
  fs::create_directories(bin_);
  set_env("HOME", home_.string());
  set_env("XDG_DATA_HOME", (home_ / ".local/share").string());
  set_env("XDG_CONFIG_HOME", (home_ / ".config").string());
  set_env("TZ", "UTC");
  set_env("QZ_HUB_STACK_DEV", std::nullopt);
  set_env("DOCKER_HOST", std::nullopt);
  set_env("QZ_HUB_DOCKER_HOST", std::nullopt);
  // The machine's own engine stays out of sight unless a test asks for it.
  set_env("QZ_TEST_SYSTEM_DOCKER_SOCKET", (root_ / "run" / "docker.sock").string());
  // No test leaves an update listener behind unless it asks for one.
  set_env("QZ_TEST_NO_UPDATE_LISTENER", "1");
  // Stand-ins first; the system folders after, without /usr/local/bin, where
  // this machine keeps a real docker client.
  set_env("PATH", bin_.string() + ":/usr/bin:/bin:/usr/sbin:/sbin");
}

Sandbox::~Sandbox() {
  reset_process_state();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  // Tests may leave folders without permissions; give them back first.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second test a link could change the permissions
    // of a folder outside the sandbox. The change comes before the increment, which is what opens
    // the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

fs::path Sandbox::data_dir() const { return hub_data_dir(); }

void Sandbox::set_env(const std::string& name, std::optional<std::string> value) {
  // Only the first call for a name saves the old value. If DOCKER_HOST was "a", the constructor
  // unsets it and a test sets "b", "a" is still what comes back. A variable that was unset is
  // saved as nullopt, so it is unset again rather than left empty.
  if (!saved_env_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  // The C library keeps the zone it has read, so a changed TZ is loaded explicitly.
  if (name == "TZ") ::tzset();
}

fs::path Sandbox::add_program(const std::string& name, const std::string& script) {
  const fs::path path = bin_ / name;
  write_text(path, script);
  // Replaces the mode with 0750, since a newly written file is not executable.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

void write_text(const fs::path& path, const std::string& text) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned mode_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return 0;
  }
  // Drops the file type bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

// ScriptedTool::calls() relies on the empty result for a missing file: a program never run has no
// record.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qz::test
